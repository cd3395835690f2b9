// The relay installed as a plant installs it, for tests of the real binary:
// a copy of the executable in its own "bin" directory with QORVEX.INI beside
// it, a separate working directory where the logs go, and a home directory,
// all under a temporary directory that goes away with the install.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace test {

class RelayInstall {
  public:
#ifdef QORVEX_BINARY
    // The executable this test was built against.
    RelayInstall() : RelayInstall(QORVEX_BINARY) {}
#endif
    // Copies binary into bin() as "qorvex"; bin, work and home are created.
    explicit RelayInstall(const std::string& binary);
    RelayInstall(const RelayInstall&) = delete;
    RelayInstall& operator=(const RelayInstall&) = delete;

    // A path under the temporary directory, and that directory itself.
    std::string File(const std::string& name) const {
        return root_.File(name);
    }
    const std::string& root() const {
        return root_.path();
    }
    // A directory under the temporary one, created, by its canonical path.
    std::string Dir(const std::string& name) const;

    const std::string& bin() const {
        return bin_;
    }
    const std::string& work() const {
        return work_;
    }
    const std::string& home() const {
        return home_;
    }
    const std::string& exe() const {
        return exe_;
    }
    std::string Ini() const {
        return bin_ + "/QORVEX.INI";
    }
    void WriteIni(const std::string& text) const {
        WriteFile(Ini(), text);
    }

    // Where a started relay's standard output and error go.
    std::string Out() const {
        return root_.File("out");
    }
    std::string Err() const {
        return root_.File("err");
    }

    // PATH, HOME at home() and a DISPLAY of its own, then extra.
    std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;

    // Runs the installed relay in work() with args and the whole environment
    // env, its output to Out() and Err().
    std::unique_ptr<Child> Start(const std::vector<std::string>& args = {"--headless"}) const {
        return Start(args, Environment());
    }
    std::unique_ptr<Child> Start(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) const;

    // Today's main log and line n's log in the working directory.
    std::string MainLog() const {
        return work_ + "/" + DayLogName(-1);
    }
    std::string LineLog(int n) const {
        return work_ + "/" + DayLogName(n);
    }
    // The record a start writes first.
    std::string FirstRecord() const {
        return "CARGANDO CONFIGURACION DE <" + Ini() + ">";
    }

  private:
    TempDir root_;
    std::string bin_, work_, home_, exe_;
};

}  // namespace test
