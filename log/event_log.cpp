// The event log writer, the general writer and the run-time fault record.
//
// A record is built whole (line feeds turned into CR LF, which is what the
// Windows text mode produced) before the log file lock is taken; under the
// lock it gets its stamp and goes out with one write, so a record is never
// split by another thread's and the stamps in one file follow the order of
// its records. The event loops write traces, so the time under the lock is
// kept short: the stamp is formatted once a second, and the record goes out
// with one open, one write and one close (a file is never held open between
// records, so it can be moved or removed at any time).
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

constexpr std::size_t kDateBufferSize = 16;
constexpr std::size_t kStampBufferSize = 128;
constexpr char kLineEnd[] = "\r\n";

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

void CEventosFile::Write(const char* text, int index) {
    if (text == nullptr) text = "";
    const std::string body = Translated(text);

    std::lock_guard<std::mutex> lock(g_LogFileLock);
    const std::time_t now = std::time(nullptr);
    if (now != m_StampSecond) {
        char date[kDateBufferSize];
        char stamp[kStampBufferSize];
        FormatLocalTime(now, "%y%m%d", date, sizeof date);
        FormatLocalTime(now, "%x %X", stamp, sizeof stamp);
        m_StampSecond = now;
        m_Stamp = std::string(stamp) + " ";
        m_Date = date;
    }
    const std::string path = LogFilePath(m_Directorio, m_Date, index);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const iovec parts[] = {{const_cast<char*>(m_Stamp.data()), m_Stamp.size()},
                           {const_cast<char*>(body.data()), body.size()}};
    WriteAll(fd, parts, 2);
    close(fd);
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
