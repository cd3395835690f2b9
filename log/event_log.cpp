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
//
// A held file is compared with its path at most once a second (a stat of
// the path against an fstat of the descriptor), so that a file moved away
// or deleted by an operator or a rotation tool is replaced by a new one of
// the right name within a second, at the cost of two system calls a second.
// Files are opened with O_NOFOLLOW and O_NONBLOCK and kept only when they
// are regular files: the service may run as root in a directory others can
// write to, and a link there must not make it append to another file, nor
// a pipe without a reader block the relay.
#include "log/event_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    std::tm local{};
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

// False with errno set when the write failed (a full file system, an I/O
// error, the file size limit); what was written before stays written.
bool WriteAll(int fd, const iovec* parts, int count) {
    iovec left[3];
    std::memcpy(left, parts, sizeof(iovec) * static_cast<std::size_t>(count));
    iovec* next = left;
    while (count > 0) {
        ssize_t n = writev(fd, next, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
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
    return true;
}

// A log file, opened for appending: a regular file reached without
// following a link. -1 when it cannot be, with the reason in reason.
// O_NONBLOCK keeps the open from waiting for the reader of a pipe; it has no
// effect on a regular file.
int OpenLogFile(const std::string& path, std::string& reason) {
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        reason = "ERROR " + std::to_string(errno) + " <IMPOSIBLE ABRIR REGISTRO " + path + ">";
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        reason = "ERROR <REGISTRO " + path + " NO ES UN FICHERO NORMAL>";
        return -1;
    }
    return fd;
}

std::atomic<std::uint64_t> g_LogWriteFailures{0};
std::atomic<bool> g_CopyMainLogToStderr{false};
std::atomic<bool> g_StderrIsJournal{false};

constexpr char kPlainStderrPrefix[] = "qorvex: ";
constexpr std::string_view kWarningPrefixes[] = {"MAESTRO RECHAZADO", "ESCRITURA RECHAZADA", "NO ",
                                                 "GUARDA DE INSTANCIA", "RECARGA RECHAZADA",
                                                 "AVISO "};

// Writes text (Windows-1252, one record, perhaps of several lines) to
// standard error, one line each, in UTF-8, with the journal's priority or
// the program's name before each line. The journal's stream is a socket:
// it is sent to without waiting, so a journal that falls behind costs
// records on standard error, never a stalled relay. A terminal or a pipe is
// written to as usual.
void WriteStandardError(int priority, std::string_view text) {
    const bool journal = g_StderrIsJournal.load(std::memory_order_relaxed);
    const std::string prefix =
        journal ? "<" + std::to_string(priority) + ">" : std::string(kPlainStderrPrefix);
    std::string out;
    std::size_t pos = 0;
    do {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += prefix;
        out += platform::Windows1252ToUtf8(line);
        out += '\n';
        pos = end + 1;
    } while (pos < text.size());
    const char* data = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t n = journal ? send(STDERR_FILENO, data, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                            : write(STDERR_FILENO, data, left);
        if (n < 0 && errno == ENOTSOCK) n = write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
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
struct BatchFile {
    int index;
    std::string records;
    std::size_t count = 0;
    // Where the text of the first record starts in records, and its length.
    std::size_t firstText = 0;
    std::size_t firstLength = 0;
};
struct TraceBatch {
    bool active = false;
    std::size_t bytes = 0;
    std::vector<BatchFile> files;
    SecondStamp now;
};
constexpr std::size_t kBatchFlushBytes = 64 * 1024;
thread_local TraceBatch t_Batch;

}  // namespace

void CEventosFile::Write(const char* text, int index) {
    if (text == nullptr) text = "";
    if (index < 0 && g_CopyMainLogToStderr.load(std::memory_order_relaxed))
        WriteStandardError(JournalPriority(text), text);
    const std::string body = Translated(text);

    if (t_Batch.active) {
        t_Batch.now.Update(std::time(nullptr));
        BatchFile* file = nullptr;
        for (auto& candidate : t_Batch.files)
            if (candidate.index == index) file = &candidate;
        if (file == nullptr) file = &t_Batch.files.emplace_back(BatchFile{index, {}});
        if (file->count++ == 0) {
            file->firstText = file->records.size() + t_Batch.now.stamp.size();
            file->firstLength = body.size();
        }
        file->records.append(t_Batch.now.stamp).append(body);
        t_Batch.bytes += t_Batch.now.stamp.size() + body.size();
        if (t_Batch.bytes >= kBatchFlushBytes) FlushBatch();
        return;
    }

    std::lock_guard<std::mutex> lock(g_LogFileLock);
    Refresh();
    const iovec parts[] = {{const_cast<char*>(m_Now.stamp.data()), m_Now.stamp.size()},
                           {const_cast<char*>(body.data()), body.size()}};
    Append(index, parts, 2, 1, body);
}

void CEventosFile::BeginBatch() {
    t_Batch.active = true;
}

void CEventosFile::EndBatch() {
    FlushBatch();
    t_Batch.active = false;
}

void CEventosFile::FlushBatch() {
    if (t_Batch.bytes == 0) return;
    {
        std::lock_guard<std::mutex> lock(g_LogFileLock);
        Refresh();
        for (BatchFile& file : t_Batch.files) {
            if (file.count == 0) continue;
            const iovec part = {file.records.data(), file.records.size()};
            Append(file.index, &part, 1, file.count,
                   std::string_view(file.records).substr(file.firstText, file.firstLength));
        }
    }
    for (BatchFile& file : t_Batch.files) {
        file.records.clear();
        file.count = 0;
    }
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

// Under the log file lock: appends the parts, which hold count records
// (firstText the first of them), to the file of index.
void CEventosFile::Append(int index, const iovec* parts, int partCount, std::size_t count,
                          std::string_view firstText) {
    std::string reason;
    const int fd = FileFor(index, reason);
    if (fd >= 0) {
        if (WriteAll(fd, parts, partCount)) {
            if (!m_Failing.empty()) NoteSuccess(index);
            return;
        }
        reason = "ERROR " + std::to_string(errno) + " <IMPOSIBLE ESCRIBIR REGISTRO " +
                 LogFilePath(m_Directorio, m_Now.date, index) + ">";
    }
    g_LogWriteFailures.fetch_add(count, std::memory_order_relaxed);
    if (std::find(m_Failing.begin(), m_Failing.end(), index) != m_Failing.end()) return;
    m_Failing.push_back(index);
    WriteStandardError(kJournalError,
                       reason + ": SE PIERDEN SUS REGISTROS HASTA QUE SE PUEDA ESCRIBIR");
    // The first lost record, unless standard error has it already.
    if (index >= 0 || !g_CopyMainLogToStderr.load(std::memory_order_relaxed)) {
        while (firstText.size() >= 2 && firstText.substr(firstText.size() - 2) == kLineEnd)
            firstText.remove_suffix(2);
        WriteStandardError(JournalPriority(firstText), firstText);
    }
}

void CEventosFile::NoteSuccess(int index) {
    const auto failing = std::find(m_Failing.begin(), m_Failing.end(), index);
    if (failing == m_Failing.end()) return;
    m_Failing.erase(failing);
    WriteStandardError(kJournalInfo,
                       "ESCRITURA REANUDADA EN " + LogFilePath(m_Directorio, m_Now.date, index));
}

// Whether the held file is still the one its path names: not deleted, not
// moved away, not replaced.
bool CEventosFile::StillAtPath(const OpenFile& file) const {
    struct stat held {};
    struct stat named {};
    if (fstat(file.fd, &held) != 0 || held.st_nlink == 0) return false;
    if (stat(file.path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Under the log file lock: the open file of index, opened when needed; -1
// with the reason when it cannot be opened (the record is then lost).
int CEventosFile::FileFor(int index, std::string& reason) {
    for (auto file = m_Open.begin(); file != m_Open.end(); ++file) {
        if (file->index != index) continue;
        if (file->checked == m_Now.second) return file->fd;
        file->checked = m_Now.second;
        if (StillAtPath(*file)) return file->fd;
        close(file->fd);
        m_Open.erase(file);
        break;
    }
    // A descriptor is kept in reserve, so that the record that says the
    // process has run out of descriptors can still be written.
    if (m_Reserve < 0) m_Reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::string path = LogFilePath(m_Directorio, m_Now.date, index);
    int fd = OpenLogFile(path, reason);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && m_Reserve >= 0) {
        close(m_Reserve);
        m_Reserve = -1;
        fd = OpenLogFile(path, reason);
    }
    if (fd < 0) return -1;
    if (m_Open.size() >= kMaxOpenFiles) {
        close(m_Open.front().fd);
        m_Open.erase(m_Open.begin());
    }
    m_Open.push_back({index, fd, std::move(path), m_Now.second});
    return fd;
}

CEventosFile::~CEventosFile() {
    CloseAll();
}

void CEventosFile::CloseFiles(const std::function<void()>& meanwhile) {
    std::lock_guard<std::mutex> lock(g_LogFileLock);
    CloseAll();
    if (meanwhile) meanwhile();
}

void CEventosFile::CloseAll() {
    for (const OpenFile& file : m_Open) close(file.fd);
    m_Open.clear();
    if (m_Reserve >= 0) close(m_Reserve);
    m_Reserve = -1;
}

std::uint64_t LogWriteFailures() {
    return g_LogWriteFailures.load(std::memory_order_relaxed);
}

void SetStandardErrorUse(bool copyMainLog, bool journal) {
    g_StderrIsJournal.store(journal, std::memory_order_relaxed);
    g_CopyMainLogToStderr.store(copyMainLog, std::memory_order_relaxed);
}

int JournalPriority(std::string_view text) {
    if (text.starts_with("ERROR")) return kJournalError;
    for (std::string_view prefix : kWarningPrefixes)
        if (text.starts_with(prefix)) return kJournalWarning;
    return kJournalInfo;
}

void LogEvento(CEventosFile& log, int index, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogEventoV(log, index, format, args);
    va_end(args);
}

void LogEventoV(CEventosFile& log, int index, const char* format, va_list args) {
    char buffer[kLogEventoBufferSize];
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    log.Write(buffer, index);
}

void LogEventoSeen(CEventosFile& log, const char* format, ...) {
    char buffer[kLogEventoBufferSize];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    va_end(args);
    log.Write(buffer, kMainLogIndex);
    if (!g_CopyMainLogToStderr.load(std::memory_order_relaxed))
        WriteStandardError(JournalPriority(buffer), buffer);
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
