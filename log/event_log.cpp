// The event log writer, the general writer and the run-time fault record.
//
// Every record opens its file, appends and closes it again under the log
// file lock, so a record is never split by another thread's and a file is
// never held open between records. The file's date is read before the lock
// and the stamp inside it, so the stamps in one file follow the order of its
// records. Files are opened in binary mode and every line feed of the record
// is written as CR LF here, which is what the Windows text mode produced.
#include "log/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/text_1252.h"

namespace {

constexpr std::size_t kDateBufferSize = 16;
constexpr std::size_t kStampBufferSize = 128;
constexpr char kLineEnd[] = "\r\n";

// Formats the local time now with fmt; empty when either step fails.
void FormatLocalTime(const char* fmt, char* out, std::size_t size) {
    out[0] = '\0';
    std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local) == nullptr) return;
    if (std::strftime(out, size, fmt, &local) == 0) out[0] = '\0';
}

// Writes text with every "\n" turned into CR LF.
void WriteTranslated(std::FILE* file, const char* text) {
    while (const char* lf = std::strchr(text, '\n')) {
        std::fwrite(text, 1, static_cast<std::size_t>(lf - text), file);
        std::fwrite(kLineEnd, 1, sizeof kLineEnd - 1, file);
        text = lf + 1;
    }
    std::fputs(text, file);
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
constinit std::mutex g_SessionTraceLock QORVEX_BEFORE_ALL_STATICS;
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
    char date[kDateBufferSize];
    FormatLocalTime("%y%m%d", date, sizeof date);
    const std::string path = LogFilePath(m_Directorio, date, index);

    std::lock_guard<std::mutex> lock(g_LogFileLock);
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return;
    char stamp[kStampBufferSize];
    FormatLocalTime("%x %X", stamp, sizeof stamp);
    std::fputs(stamp, file);
    std::fputc(' ', file);
    WriteTranslated(file, text);
    std::fwrite(kLineEnd, 1, sizeof kLineEnd - 1, file);
    std::fclose(file);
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
