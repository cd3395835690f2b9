// The answering switches; see command_line.h.
#include "app/command_line.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/config_check.h"
#include "app/startup.h"
#include "lines/config.h"

namespace {

constexpr char kVersionSwitch[] = "--version";
constexpr char kHelpSwitch[] = "--help";
constexpr char kCheckSwitch[] = "--check";
constexpr char kHeadlessSwitch[] = "--headless";
constexpr char kConfigSwitch[] = "--config";
constexpr char kAutoSwitch[] = "/AUTO";
constexpr int kExitUsage = 2;

// The window toolkit's own command-line options, which it takes out of the
// arguments itself; those marked take the next argument as their value
// (or "-option=value").
struct ToolkitOption {
    std::string_view name;
    bool takesValue;
};
constexpr ToolkitOption kToolkitOptions[] = {
    {"-platform", true},
    {"-platformpluginpath", true},
    {"-platformtheme", true},
    {"-plugin", true},
    {"-qwindowgeometry", true},
    {"-qwindowicon", true},
    {"-qwindowtitle", true},
    {"-reverse", false},
    {"-session", true},
    {"-display", true},
    {"-geometry", true},
    {"-style", true},
    {"-stylesheet", true},
    {"-widgetcount", false},
    {"-name", true},
    {"-title", true},
    {"-visual", true},
    {"-nograb", false},
    {"-dograb", false},
    {"-sync", false},
    {"-qmljsdebugger", true},
};

// The toolkit option that arg is, or nothing.
const ToolkitOption* FindToolkitOption(std::string_view arg) {
    // The toolkit also takes its options with two dashes.
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (const std::size_t equals = arg.find('='); equals != std::string_view::npos)
        arg = arg.substr(0, equals);
    for (const ToolkitOption& option : kToolkitOptions)
        if (option.name == arg) return &option;
    return nullptr;
}

// One screen (under 24 lines of 80 columns), UTF-8 for the terminal: the
// window's executable and then the one without a window, which runs as
// "--headless" does with no switch.
constexpr char kHelpUsage[] =
    "Uso: qorvex [--headless] [--config FICHERO] [/AUTO]\n"
    "     qorvex [--config FICHERO] --check [FICHERO] | --version | --help\n";
constexpr char kHelpUsageWindowless[] =
    "Uso: qorvexd [--config FICHERO] [/AUTO]\n"
    "     qorvexd [--config FICHERO] --check [FICHERO] | --version | --help\n";
constexpr char kHelpRun[] =
    "  (sin opciones)     abre la ventana; se oculta en el área de notificación\n"
    "  --headless         funciona sin ventana (servicio, terminal); el estado\n";
constexpr char kHelpRunWindowless[] =
    "  (sin opciones)     funciona sin ventana (servicio, terminal); el estado\n";
constexpr char kHelpText[] =
    "\n"
    "Pasarela Modbus/TCP: cada línea de QORVEX.INI escucha en una dirección\n"
    "local y pasa cada conexión de un maestro a su equipo de destino.\n"
    "\n"
    "%s"
    "                     sale por la salida estándar; SIGTERM o Ctrl+C lo\n"
    "                     cierra y SIGHUP vuelve a leer QORVEX.INI\n"
    "  --config FICHERO   lee FICHERO en vez de QORVEX.INI; sin ventana hay una\n"
    "                     instancia por fichero (varias plantas, un servidor)\n"
    "  /AUTO              trabaja en el directorio AutoRun de [Settings] en\n"
    "                     ~/.config/VELDAR,S.L./qorvex.conf\n"
    "  --check [FICHERO]  revisa QORVEX.INI (o FICHERO), muestra las líneas que\n"
    "                     se ejecutarían, sus errores y avisos; termina con 0\n"
    "                     sin ninguno, 1 con errores o avisos, 2 si no lo lee\n"
    "  --version          muestra la versión\n"
    "  --help             muestra esta ayuda\n"
    "\n"
    "La configuración se lee de QORVEX.INI, junto al ejecutable, o de --config.\n"
    "Los registros diarios (AAMMDD.TXT, AAMMDD_NN.TXT) van al directorio de\n"
    "trabajo.\n";

void PrintHelp(std::FILE* out, bool windowless) {
    std::fputs(windowless ? kHelpUsageWindowless : kHelpUsage, out);
    std::fprintf(out, kHelpText, windowless ? kHelpRunWindowless : kHelpRun);
}

// The file of "--config FILE" or "--config=FILE" at argv[i], and how many
// arguments it took (0: arg is not --config; value empty: none was given).
int ConfigArgument(int argc, char** argv, int i, std::string& value) {
    const std::string_view arg = argv[i];
    if (arg == kConfigSwitch) {
        value = i + 1 < argc ? argv[i + 1] : "";
        return i + 1 < argc ? 2 : 1;
    }
    if (arg.starts_with(kConfigSwitch) && arg[std::strlen(kConfigSwitch)] == '=') {
        value = arg.substr(std::strlen(kConfigSwitch) + 1);
        return 1;
    }
    return 0;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv, bool alwaysHeadless) {
    CommandLine command;
    command.headless = alwaysHeadless;
    command.windowless = alwaysHeadless;
    // One pass for what the rest depends on: the switch that drops the
    // window, the file to read (also after --check) and "/AUTO", which has
    // always been found anywhere in the arguments joined by spaces, except
    // in a file name given with --config.
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kHeadlessSwitch) == 0) command.headless = true;
        std::string value;
        if (const int taken = ConfigArgument(argc, argv, i, value); taken > 0) {
            command.configPath = value;
            i += taken - 1;
            continue;
        }
        if (!text.empty()) text += ' ';
        text += argv[i];
    }
    command.autoSwitch = text.find(kAutoSwitch) != std::string::npos;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == kVersionSwitch) {
            command.action = CommandAction::Version;
            return command;
        }
        if (arg == kHelpSwitch) {
            command.action = CommandAction::Help;
            return command;
        }
        if (arg == kCheckSwitch) {
            command.action = CommandAction::Check;
            if (i + 1 < argc && argv[i + 1][0] != '-' && std::strcmp(argv[i + 1], kAutoSwitch) != 0)
                command.checkPath = argv[i + 1];
            return command;
        }
        std::string value;
        if (const int taken = ConfigArgument(argc, argv, i, value); taken > 0) {
            if (value.empty()) {
                command.action = CommandAction::Unknown;
                command.unknown = kConfigSwitch;
                return command;
            }
            i += taken - 1;
            continue;
        }
        if (arg == kHeadlessSwitch || !arg.starts_with('-')) continue;
        if (!command.headless) {
            if (const ToolkitOption* option = FindToolkitOption(arg)) {
                if (option->takesValue && arg.find('=') == std::string_view::npos) ++i;
                continue;
            }
        }
        command.action = CommandAction::Unknown;
        command.unknown = arg;
        return command;
    }
    return command;
}

RunSetup RunSetupOf(const CommandLine& command) {
    RunSetup setup;
    setup.configFile = AbsolutePath(command.configPath);
    setup.guardPerFile = command.headless;
    setup.autoSwitch = command.autoSwitch;
    return setup;
}

int RunCommand(const CommandLine& command) {
    switch (command.action) {
        case CommandAction::Version:
            std::printf("qorvex %s\n", QORVEX_VERSION);
            return 0;
        case CommandAction::Help:
            PrintHelp(stdout, command.windowless);
            return 0;
        case CommandAction::Unknown:
            if (command.unknown == kConfigSwitch)
                std::fprintf(stderr, "%s: falta el FICHERO de %s\n\n",
                             command.windowless ? "qorvexd" : "qorvex", kConfigSwitch);
            else
                std::fprintf(stderr, "%s: opción desconocida: %s\n\n",
                             command.windowless ? "qorvexd" : "qorvex", command.unknown.c_str());
            PrintHelp(stderr, command.windowless);
            return kExitUsage;
        case CommandAction::Check: {
            const std::string path = !command.checkPath.empty() ? command.checkPath
                                     : !command.configPath.empty()
                                         ? command.configPath
                                         : ProgramDirectory() + kIniFileName;
            return RunCheck(path);
        }
        case CommandAction::Run:
            break;
    }
    return 0;
}
