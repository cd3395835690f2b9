// Small helpers shared by the tests: a temporary directory that removes
// itself, whole-file reads, the day's log file names, and waiting for a
// condition with a deadline (tests never sleep to synchronise).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace test {

// The event loops' engine of this run (engine_main.cpp; epoll by default),
// and its m_Motor word for the INI of a relay the test starts.
platform::LoopEngine LoopEngine();
void SetLoopEngine(platform::LoopEngine engine);
// The engine m_Motor=auto takes on this kernel ("epoll" or "io_uring").
std::string AutomaticEngineName();
inline std::string MotorKey() {
    return std::string("m_Motor=") + platform::LoopEngineName(LoopEngine()) + "\n";
}

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);  // empty when missing
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// Today's log file names: "YYMMDD.TXT" (index < 0) or "YYMMDD_NN.TXT".
std::string DayLogName(int index);
// The records of a log file: each CR LF terminated line without its end.
std::vector<std::string> ReadRecords(const std::string& path);
// The message part of each record (what follows the "%x %X " stamp).
std::vector<std::string> ReadMessages(const std::string& path);

// Polls cond every millisecond until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The number of open file descriptors of this process, once the log has
// closed the files it holds open.
int OpenDescriptorCount();

}  // namespace test
