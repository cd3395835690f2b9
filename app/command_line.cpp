// The answering switches; see command_line.h.
#include "app/command_line.h"

#include <cstdio>
#include <cstring>

#include "app/config_check.h"
#include "app/startup.h"
#include "lines/config.h"

namespace {

constexpr char kVersionSwitch[] = "--version";
constexpr char kHelpSwitch[] = "--help";
constexpr char kCheckSwitch[] = "--check";

// One screen (under 24 lines of 80 columns), UTF-8 for the terminal.
constexpr char kHelpText[] =
    "Uso: qorvex [--headless] [/AUTO]\n"
    "     qorvex --check [FICHERO] | --version | --help\n"
    "\n"
    "Pasarela Modbus/TCP: cada línea de QORVEX.INI escucha en una dirección\n"
    "local y pasa cada conexión de un maestro a su equipo de destino.\n"
    "\n"
    "  (sin opciones)     abre la ventana; se oculta en el área de notificación\n"
    "  --headless         funciona sin ventana (servicio, terminal); el estado\n"
    "                     sale por la salida estándar; SIGTERM o Ctrl+C lo cierra\n"
    "  /AUTO              trabaja en el directorio AutoRun de [Settings] en\n"
    "                     ~/.config/VELDAR,S.L./qorvex.conf\n"
    "  --check [FICHERO]  revisa QORVEX.INI (o FICHERO), muestra las líneas que\n"
    "                     se ejecutarían, sus errores y avisos; termina con 0\n"
    "                     sin ninguno, 1 con errores o avisos, 2 si no lo lee\n"
    "  --version          muestra la versión\n"
    "  --help             muestra esta ayuda\n"
    "\n"
    "La configuración se lee de QORVEX.INI, junto al ejecutable. Los registros\n"
    "diarios (AAMMDD.TXT, AAMMDD_NN.TXT) se escriben en el directorio de trabajo.\n";

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine command;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kVersionSwitch) == 0) {
            command.action = CommandAction::Version;
            return command;
        }
        if (std::strcmp(argv[i], kHelpSwitch) == 0) {
            command.action = CommandAction::Help;
            return command;
        }
        if (std::strcmp(argv[i], kCheckSwitch) == 0) {
            command.action = CommandAction::Check;
            if (i + 1 < argc && argv[i + 1][0] != '-' && std::strcmp(argv[i + 1], "/AUTO") != 0)
                command.checkPath = argv[i + 1];
            return command;
        }
    }
    return command;
}

int RunCommand(const CommandLine& command) {
    switch (command.action) {
        case CommandAction::Version:
            std::printf("qorvex %s\n", QORVEX_VERSION);
            return 0;
        case CommandAction::Help:
            std::fputs(kHelpText, stdout);
            return 0;
        case CommandAction::Check: {
            const std::string path =
                command.checkPath.empty() ? ProgramDirectory() + kIniFileName : command.checkPath;
            const CheckResult result = CheckConfiguration(path, CurrentCheckEnvironment());
            std::fputs(result.report.c_str(),
                       result.exitCode == kCheckUnreadable ? stderr : stdout);
            return result.exitCode;
        }
        case CommandAction::Run:
            break;
    }
    return 0;
}
