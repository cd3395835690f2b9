// The event log writer, the general writer and the run-time fault record.
//
// A record is built whole (line feeds turned into CR LF, which is what the
// Windows text mode produced) before the log file lock is taken; under the
// lock it gets its stamp and goes out with one write, so a record is never
// split by another thread's and the stamps in one file follow the order of
// its records. The event loops write traces, so the time under the lock is
// kept short: the stamp is formatted once a second, and the record goes out
// with one write to a file that stays open (append mode). Only the files of
// the current day are held, at most kMaxOpenFiles of them: the first record
// of a new day, or of another directory, closes them all. An event loop
// writes its traces in batches: the records of one pass are kept by its
// thread and appended, file by file, when the pass ends, so the loops do
// not queue at the lock once per record.
#include "log/event_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/text_1252.h"

namespace {

constexpr std::size_t kStampBufferSize = 128;
constexpr char kLineEnd[] = "\r\n";
constexpr std::size_t kMaxOpenFiles = 16;

// Formats the local time t with fmt; empty when either step fails.
void FormatLocalTime(std::time_t t, const char* fmt, char* out, std::size_t size) {
    out[0] = '\0';
    std::tm local {};
    if (localtime_r(&t, &local) == nullptr) return;
    if (std::strftime(out, size, fmt, &local) == 0) out[0] = '\0';
}

// text with every "\n" turned into CR LF, and the record's own CR LF.
std::string Translated(const char* text) {
    std::string out;
    out.reserve(std::strlen(text) + 8);
    while (const char* lf = std::strchr(text, '\n')) {
        out.append(text, static_cast<std::size_t>(lf - text));
        out += kLineEnd;
        text = lf + 1;
    }
    out += text;
    out += kLineEnd;
    return out;
}

void WriteAll(int fd, const iovec* parts, int count) {
    iovec left[3];
    std::memcpy(left, parts, sizeof(iovec) * static_cast<std::size_t>(count));
    iovec* next = left;
    while (count > 0) {
        ssize_t n = writev(fd, next, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        while (count > 0 && static_cast<std::size_t>(n) >= next->iov_len) {
            n -= static_cast<ssize_t>(next->iov_len);
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + n;
            next->iov_len -= static_cast<std::size_t>(n);
        }
    }
}

// The run-time hands over wide texts, or none at all.
std::string FaultText(const wchar_t* text) {
    if (text == nullptr) return "(null)";
    return platform::ToWindows1252(text);
}

}  // namespace

// Constant initialisation puts these objects in place before any dynamic
// initialiser of any file runs, so no writer, in whatever file and however
// early, can meet an unconstructed log or lock. The compiler still registers
// their destruction with the dynamic initialisers of this file, which would
// make the order of destruction depend on the link order; the earliest user
// priority registers it before every ordinary static object is built, so the
// log and its locks are destroyed after the runtime object, whose lines may
// still write traces while they go.
#define QORVEX_BEFORE_ALL_STATICS __attribute__((init_priority(101)))
constinit CEventosFile g_EventosFile QORVEX_BEFORE_ALL_STATICS;
constinit std::mutex g_LogFileLock QORVEX_BEFORE_ALL_STATICS;
constinit std::mutex g_SessionTableLock QORVEX_BEFORE_ALL_STATICS;
#undef QORVEX_BEFORE_ALL_STATICS

std::string LogFilePath(const std::string& directory, const std::string& date, int index) {
    std::string path = directory + "/" + date;
    if (index >= 0) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%02d", index);
        path += suffix;
    }
    return path + ".TXT";
}

bool SecondStamp::Update(std::time_t now) {
    if (now == second) return false;
    char text[kStampBufferSize];
    FormatLocalTime(now, "%x %X", text, sizeof text);
    stamp = std::string(text) + " ";
    FormatLocalTime(now, "%y%m%d", text, sizeof text);
    date = text;
    second = now;
    return true;
}

namespace {

// The records a thread writes inside a batch (an event loop's pass): per
// file, stamped, in order, appended with one write each when the batch ends.
struct TraceBatch {
    bool active = false;
    std::size_t bytes = 0;
    std::vector<std::pair<int, std::string>> files;
    SecondStamp now;
};
constexpr std::size_t kBatchFlushBytes = 64 * 1024;
thread_local TraceBatch t_Batch;

}  // namespace

void CEventosFile::Write(const char* text, int index) {
    if (text == nullptr) text = "";
    const std::string body = Translated(text);

    if (t_Batch.active) {
        t_Batch.now.Update(std::time(nullptr));
        std::string* records = nullptr;
        for (auto& file : t_Batch.files)
            if (file.first == index) records = &file.second;
        if (records == nullptr) records = &t_Batch.files.emplace_back(index, std::string()).second;
        records->append(t_Batch.now.stamp).append(body);
        t_Batch.bytes += t_Batch.now.stamp.size() + body.size();
        if (t_Batch.bytes >= kBatchFlushBytes) FlushBatch();
        return;
    }

    std::lock_guard<std::mutex> lock(g_LogFileLock);
    Refresh();
    int fd = FileFor(index);
    if (fd < 0) return;
    const iovec parts[] = {{const_cast<char*>(m_Now.stamp.data()), m_Now.stamp.size()},
                           {const_cast<char*>(body.data()), body.size()}};
    WriteAll(fd, parts, 2);
}

void CEventosFile::BeginBatch() { t_Batch.active = true; }

void CEventosFile::EndBatch() {
    FlushBatch();
    t_Batch.active = false;
}

void CEventosFile::FlushBatch() {
    if (t_Batch.bytes == 0) return;
    {
        std::lock_guard<std::mutex> lock(g_LogFileLock);
        Refresh();
        for (auto& [index, records] : t_Batch.files) {
            if (records.empty()) continue;
            int fd = FileFor(index);
            if (fd < 0) continue;
            const iovec part = {records.data(), records.size()};
            WriteAll(fd, &part, 1);
        }
    }
    for (auto& file : t_Batch.files) file.second.clear();
    t_Batch.bytes = 0;
}

// Under the log file lock: the stamp and date of this second, and the files
// of the current day and directory.
void CEventosFile::Refresh() {
    const std::string day = m_Now.date;
    if (m_Now.Update(std::time(nullptr)) && m_Now.date != day) CloseAll();  // a new day: new names
    if (m_Directorio != m_OpenDirectory) {
        CloseAll();
        m_OpenDirectory = m_Directorio;
    }
}

// Under the log file lock: the open file of index, opened when needed; -1
// when it cannot be opened (the record is then lost).
int CEventosFile::FileFor(int index) {
    for (const OpenFile& file : m_Open)
        if (file.index == index) return file.fd;
    // A descriptor is kept in reserve, so that the record that says the
    // process has run out of descriptors can still be written.
    if (m_Reserve < 0) m_Reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string path = LogFilePath(m_Directorio, m_Now.date, index);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && m_Reserve >= 0) {
        close(m_Reserve);
        m_Reserve = -1;
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) return -1;
    if (m_Open.size() >= kMaxOpenFiles) {
        close(m_Open.front().fd);
        m_Open.erase(m_Open.begin());
    }
    m_Open.push_back({index, fd});
    return fd;
}

CEventosFile::~CEventosFile() { CloseAll(); }

void CEventosFile::CloseFiles() {
    std::lock_guard<std::mutex> lock(g_LogFileLock);
    CloseAll();
}

void CEventosFile::CloseAll() {
    for (const OpenFile& file : m_Open) close(file.fd);
    m_Open.clear();
    if (m_Reserve >= 0) close(m_Reserve);
    m_Reserve = -1;
}

void LogEvento(CEventosFile& log, int index, const char* format, ...) {
    char buffer[kLogEventoBufferSize];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    va_end(args);
    log.Write(buffer, index);
}

void CrtInvalidParameterHandler(const wchar_t* expression, const wchar_t* function,
                                const wchar_t* file, unsigned int line, std::uintptr_t) {
    const std::string functionText = FaultText(function);
    const std::string fileText = FaultText(file);
    const std::string expressionText = FaultText(expression);
    LogEvento(g_EventosFile, kMainLogIndex,
              "ERROR CRT capturado en funci\xF3n: %s Fichero: %s Linea: %d Expresi\xF3n: %s",
              functionText.c_str(), fileText.c_str(), static_cast<int>(line),
              expressionText.c_str());
}
