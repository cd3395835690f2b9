// Start-up and exit of the program.
//
// The order of the steps matters: the working directory is settled before
// the single-instance guard, so that a second start that ends quietly has
// touched nothing; the log directory and the fault capture are in place
// before the first record, from which point any thread may write. Paths are
// read into strings that grow as needed, so a working or program directory of
// any length is used whole, never cut.
#include "app/startup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/instance.h"
#include "lines/config.h"
#include "lines/runtime.h"
#include "log/event_log.h"
#include "platform/profile.h"
#include "relay/io/session_loops.h"

CZidoVivuzozuApp theApp;

namespace {

constexpr char kCompanyKey[] = "VELDAR,S.L.";
constexpr char kApplicationName[] = "qorvex";
constexpr char kSettingsSection[] = "Settings";
constexpr char kAutoRunKey[] = "AutoRun";
constexpr char kSelfExecutable[] = "/proc/self/exe";
// What the kernel appends to /proc/self/exe when the binary was replaced
// while running (an upgrade); the directory is still the right one.
constexpr char kDeletedSuffix[] = " (deleted)";
constexpr std::size_t kInitialPathBuffer = 256;
// The settings value is a directory; this leaves room for any path.
constexpr std::size_t kSettingsValueBufferSize = 65536;

// The full path of the running executable, whatever its length.
std::string ExecutablePath() {
    std::vector<char> buffer(kInitialPathBuffer);
    while (true) {
        ssize_t n = readlink(kSelfExecutable, buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            const std::string suffix = kDeletedSuffix;
            if (path.size() > suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                path.resize(path.size() - suffix.size());
            return path;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The working directory, whatever its length. When it cannot be read (it
// was removed under us) the log goes to ".", which then fails quietly,
// instead of to the root directory that an empty text would name.
std::string CurrentDirectory() {
    std::vector<char> buffer(kInitialPathBuffer);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// The directory part of a path, ending in "/". A path without one (no
// /proc) gives "./", the directory that a relative name would use anyway.
std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "./";
    return path.substr(0, slash + 1);
}

// The per-user settings file, where the window toolkit keeps native settings
// on Linux. Both executables are one program to an operator, so both read
// the one file of the application's name, whatever the executable is called.
// A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG base
// directory rules say.
std::string SettingsFilePath() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr)
        base = std::string(home) + "/.config";
    else
        base = ".config";
    return base + "/" + kCompanyKey + "/" + kApplicationName + ".conf";
}

// Many sessions each hold two sockets and an eventfd: take every descriptor
// the hard limit allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::string ProgramDirectory() { return DirectoryOf(ExecutablePath()); }

std::string ConfigurationFile(const RunSetup& setup) {
    return setup.configFile.empty() ? ProgramDirectory() + kIniFileName : setup.configFile;
}

std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return CurrentDirectory() + "/" + path;
}

bool CZidoVivuzozuApp::InitInstance(int& argc, char** argv, const RunSetup& setup,
                                    const MainRun& run) {
    const std::string executable = ExecutablePath();
    // Read before "/AUTO" may move the working directory.
    const std::string configFile = AbsolutePath(ConfigurationFile(setup));

    if (setup.autoSwitch) {
        const std::string autoRun = platform::GetProfileString(
            kSettingsSection, kAutoRunKey, "", kSettingsValueBufferSize, SettingsFilePath());
        // A directory that cannot be entered leaves the inherited one in force.
        if (!autoRun.empty()) (void)chdir(autoRun.c_str());
    }

    if (setup.guardPerFile) {
        // The same file reached by another path (a link, "..") is the same
        // plant: the guard takes the resolved path.
        std::unique_ptr<char, decltype(&std::free)> resolved(realpath(configFile.c_str(), nullptr),
                                                             &std::free);
        m_GuardName = InstanceSocketNameForFile(resolved ? resolved.get() : configFile);
    } else {
        m_GuardName = InstanceSocketName();
    }
    if (!FindRunningInstance(kInstanceMarker, m_GuardName, &m_RunningInstance)) return false;

    std::setlocale(LC_ALL, "");
    RaiseDescriptorLimit();
    // Every send already passes MSG_NOSIGNAL; this also covers writes to a
    // closed standard output in headless runs.
    std::signal(SIGPIPE, SIG_IGN);

    g_Runtime.m_DirectorioTrabajo = CurrentDirectory();
    g_Runtime.m_DirectorioPrograma = DirectoryOf(executable);
    g_Runtime.InstallCrtHandler();
    g_Runtime.m_FicheroIni = configFile;
    g_EventosFile.m_Directorio = g_Runtime.m_DirectorioTrabajo;
    LogEvento(g_EventosFile, kMainLogIndex, "CARGANDO CONFIGURACION DE <%s>",
              g_Runtime.m_FicheroIni.c_str());

    m_ExitCode = run(argc, argv);
    return true;
}

int CZidoVivuzozuApp::ExitInstance() {
    g_Runtime.RestoreCrtHandler();
    // The lines go first, then the event loops are joined here rather than by
    // their static owner: OpenSSL frees a thread's own state when the thread
    // ends, but only until its clean-up at exit, which runs before static
    // destructors of objects made as early as the loops.
    g_Runtime.ReleaseLines();
    SessionLoops::Shutdown();
    // The guard's thread must not outlive the objects its request handler
    // reaches; the run has normally removed the mark already.
    UnmarkInstanceWindow();
    return m_ExitCode;
}
