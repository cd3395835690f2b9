#include "tests/support/test_env.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/event_log.h"

namespace test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorvex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string DayLogName(int index) {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%y%m%d", &tm);
    char name[64];
    if (index < 0)
        std::snprintf(name, sizeof name, "%s.TXT", date);
    else
        std::snprintf(name, sizeof name, "%s_%02d.TXT", date, index);
    return name;
}

std::vector<std::string> ReadRecords(const std::string& path) {
    std::string all = ReadFile(path);
    std::vector<std::string> records;
    std::size_t start = 0;
    while (true) {
        std::size_t end = all.find("\r\n", start);
        if (end == std::string::npos) break;
        records.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    return records;
}

std::vector<std::string> ReadMessages(const std::string& path) {
    // The stamp is "%x %X": two blank-separated fields in the C and most
    // locales, so the message begins after the second blank. Empty records
    // (a message that ended in a line feed) stay empty.
    std::vector<std::string> messages;
    for (const std::string& record : ReadRecords(path)) {
        std::size_t first = record.find(' ');
        std::size_t second = first == std::string::npos ? first : record.find(' ', first + 1);
        messages.push_back(second == std::string::npos ? record : record.substr(second + 1));
    }
    return messages;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int OpenDescriptorCount() {
    // The log holds the day's files open between records; they are not what
    // a test that counts descriptors is after. They are counted closed, with
    // the log's lock held so that another thread's record cannot open them
    // again between the close and the count.
    int count = 0;
    g_EventosFile.CloseFiles([&count] {
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.') ++count;
            closedir(dir);
            --count;  // the directory's own descriptor
        }
    });
    return count;
}

namespace {
platform::LoopEngine g_LoopEngine = platform::LoopEngine::epoll;
}  // namespace

platform::LoopEngine LoopEngine() {
    return g_LoopEngine;
}

std::string AutomaticEngineName() {
    platform::EventLoop probe(platform::LoopEngine::automatic);
    if (!probe.Start()) return "epoll";
    return platform::LoopEngineName(probe.Engine());
}

void SetLoopEngine(platform::LoopEngine engine) {
    g_LoopEngine = engine;
}

}  // namespace test
