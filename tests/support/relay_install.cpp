#include "tests/support/relay_install.h"

#include <filesystem>

namespace test {

namespace fs = std::filesystem;

RelayInstall::RelayInstall(const std::string& binary)
    : bin_(Dir("bin")), work_(Dir("work")), home_(Dir("home")), exe_(bin_ + "/qorvex") {
    fs::copy_file(binary, exe_);
}

std::string RelayInstall::Dir(const std::string& name) const {
    fs::create_directories(root_.File(name));
    return fs::canonical(root_.File(name)).string();
}

std::vector<std::string> RelayInstall::Environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home_,
                                 "DISPLAY=" + UniqueDisplay()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::unique_ptr<Child> RelayInstall::Start(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) const {
    return std::make_unique<Child>(exe_, args, work_, env, Out(), Err());
}

}  // namespace test
