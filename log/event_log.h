// The event log: daily text files in one directory.
//
// One main file per day ("YYMMDD.TXT", index -1) and one file per day for each
// line ("YYMMDD_NN.TXT", index n of the line's section). Every record is the
// local time stamp "%x %X", a space and the message, written with one
// append under the log file lock, so records of different threads never
// interleave. The current day's files are held open between records (see
// CloseFiles), and a file that was moved or deleted is noticed within a
// second: the next record goes to a new file of the right name. A log file
// is only ever a regular file opened without following a link, so a link or
// a pipe planted under a day's name never receives the relay's records.
// Line ends are CR LF, as the Windows text mode wrote them, so the files
// stay byte-compatible with existing readers. Texts are 8-bit
// Windows-1252, written as formatted.
// Writing never fails its caller: a record that cannot be written is lost,
// counted (LogWriteFailures) and, once per episode of failures of its file,
// written to standard error with the reason; the first record that reaches
// the file again ends the episode with one note there.
#pragma once

#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The local time of one second as the records show it, formatted once for
// every record of that second: formatting the local time costs more than
// the write itself.
struct SecondStamp {
    std::time_t second = -1;
    std::string stamp;  // "%x %X" and the blank after it
    std::string date;   // "%y%m%d", the day part of the file names
    // Formats the second of now if it is another one; true when it was.
    bool Update(std::time_t now);
};

class CEventosFile {
  public:
    constexpr CEventosFile() = default;
    virtual ~CEventosFile();

    // Appends one record to the file selected by index (negative: the main
    // file; 0 or more: that line's file).
    void Write(const char* text, int index);
    // Closes the files held open; the next record opens its file again.
    // Tests that count descriptors call it, with what to do while no record
    // can open them again (another thread's record waits until it is done).
    void CloseFiles(const std::function<void()>& meanwhile = {});
    // Between these two calls the records written by the calling thread are
    // kept and appended together at EndBatch (or when they grow large). An
    // event loop brackets each pass with them.
    static void BeginBatch();
    void EndBatch();
    // Appends what the calling thread's batch holds now.
    void FlushBatch();

    // Set by start-up, before the first record.
    std::string m_Directorio;

  private:
    struct OpenFile {
        int index;
        int fd;
        std::string path;
        std::time_t checked;  // the second its path was last compared
    };
    void CloseAll();
    void Refresh();
    int FileFor(int index, std::string& reason);
    bool StillAtPath(const OpenFile& file) const;
    void Append(int index, const iovec* parts, int partCount, std::size_t count,
                std::string_view firstText);
    void NoteSuccess(int index);

    // The second last written, under the log file lock.
    SecondStamp m_Now;
    std::string m_OpenDirectory;
    std::vector<OpenFile> m_Open;
    std::vector<int> m_Failing;  // the indexes whose files are in a failure episode
    int m_Reserve = -1;          // /dev/null, given up to open a file when none is left
};

// The process-wide objects of the log, constructed before main in this order
// (constant initialisation, so they exist before any dynamic initialiser runs
// and outlive the runtime object, whose lines may still write traces while
// they are destroyed). Lock order, where nested: session table lock, then
// log file lock; nothing takes them in another order.
extern CEventosFile g_EventosFile;
extern std::mutex g_LogFileLock;       // one record's (or batch's) append; the open files
extern std::mutex g_SessionTableLock;  // every listener's session table

inline constexpr int kMainLogIndex = -1;
inline constexpr std::size_t kLogEventoBufferSize = 2048;

// The general writer: formats into 2048 bytes (longer output is cut at 2047
// characters) and writes to the file of index.
void LogEvento(CEventosFile& log, int index, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the arguments already taken (for callers that are
// variadic themselves).
void LogEventoV(CEventosFile& log, int index, const char* format, va_list args);
// A main-log record for whoever asked for something by a signal (a refused
// reload): also written to standard error where the main log is not copied
// there anyway (the window).
void LogEventoSeen(CEventosFile& log, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The run-time fault record, for the platform's invalid-parameter hook.
void CrtInvalidParameterHandler(const wchar_t* expression, const wchar_t* function,
                                const wchar_t* file, unsigned int line, std::uintptr_t reserved);

// Builds a log file path; exposed for tests. date is "%y%m%d".
std::string LogFilePath(const std::string& directory, const std::string& date, int index);

// The records that could not be written to their files since the start of
// the process (a refused or failed open, a failed write).
std::uint64_t LogWriteFailures();

// Standard error as a second reader. copyMainLog: every main-log record is
// also written there (the headless run, where the service manager collects
// it). journal: standard error is the journal's stream, so each line starts
// with its priority ("<3>", "<4>", "<6>"; see JournalPriority). The notes of
// a failure episode go to standard error either way.
void SetStandardErrorUse(bool copyMainLog, bool journal);

inline constexpr int kJournalError = 3;
inline constexpr int kJournalWarning = 4;
inline constexpr int kJournalInfo = 6;
// The priority of a record by its text: an error when it starts with
// "ERROR"; a warning when it starts with one of the texts that say
// something was refused or is running without something ("MAESTRO
// RECHAZADO", "ESCRITURA RECHAZADA", "NO ", "GUARDA DE INSTANCIA", "RECARGA
// RECHAZADA") or that
// warns ("AVISO <CONFIGURACION> ..."); the rest are information.
int JournalPriority(std::string_view text);
