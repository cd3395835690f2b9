// Processes of the binary under test: started with a chosen working
// directory, environment and output files, with the test runner's signal
// dispositions and mask left behind, reaped exactly once, and killed if a
// test leaves one running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

class Child {
public:
    // Runs exe with args in cwd. env is the whole environment, to which the
    // sanitizer options of this process are added; standard input is
    // /dev/null and standard output and error go to outPath and errPath.
    Child(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
          std::vector<std::string> env, const std::string& outPath, const std::string& errPath);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True while the process has not ended; reaps it when it has.
    bool Running();
    bool Signal(int sig);
    // Waits, with a deadline, for the process to end.
    bool WaitExit();
    // The exit status, or 128 + the signal that ended it.
    int ExitStatus() const;

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// A DISPLAY value that no other test process uses, so that the
// single-instance guard (per user and display) never meets another test's
// process or a relay the developer has running.
std::string UniqueDisplay();

}  // namespace test
