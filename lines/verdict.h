// The one verdict on the configuration file, for "--check", the start and a
// reload alike.
//
// ReadConfiguration takes one snapshot of the file: the settings come from
// one load of it, and the file is read as bytes before and after that load,
// so that a file that changed meanwhile (a writer rewriting it in place) is
// told apart from a file that is merely short. It then judges what it read,
// in one pass, into findings of three kinds:
//   - errors: what keeps a line from listening, a target from being used or
//     a feature of [Opciones] from running, as the very record a start
//     writes to the main log ("ERROR <CONFIGURACION> Linea 0: m_TLS=yes no
//     valido (0 o 1); la linea no escucha");
//   - warnings: what is read all the same but is likely a mistake (a value
//     of an original key read as something other than what is written, a
//     repeated section, a line without m_ClientPort, a key that the
//     target's kind does not read, no line that runs...);
//   - faults of form: what says that the file is not the one that was meant
//     (it does not end with a line end, a line in a section is not blank, a
//     comment, a section header or key=value, a key that is not known, a
//     file that changed while it was read). The start reads such a file as
//     it always did, and they are warnings there and for --check; a reload
//     refuses it.
// Whatever depends on the machine rather than on the file (a port held by
// another program, the right to bind a low port, a serial port that is not
// there now or cannot be opened) is not judged here: --check adds it.
//
// Every text is in Windows-1252, as the file and the main log are.
#pragma once

#include <string>
#include <vector>

#include "lines/config.h"
#include "relay/line/line_config.h"
#include "relay/line/target_config.h"

enum class FindingKind { error, warning, form };

struct ConfigFinding {
    FindingKind kind;
    std::string text;
};

// The configuration file as read for the lines: [Opciones], every section
// that defines a line, enabled or not, in section order, and the targets,
// each read exactly as the start reads it; with the verdict on them.
struct ConfigReading {
    bool readable = false;
    OpcionesConfig opciones;
    std::vector<std::string> opcionesErrors;  // the texts of ReadOpcionesConfig
    std::vector<LineaConfig> lineas;
    std::vector<DestinoConfig> destinos;  // [Destino0] on, to the first missing one
    std::vector<ConfigFinding> findings;  // in the order they are judged

    std::vector<std::string> Texts(FindingKind kind) const;
};

// Reads path once, as above. idleTimeoutMs is the idle limit of a line
// without m_TiempoInactividad (the one its listener is built with).
ConfigReading ReadConfiguration(const std::string& path,
                                int idleTimeoutMs = LineaConfig{}.m_TiempoInactividad);

// The steps of the listener's Configure after the reading, in its order and
// with its texts: the allow-list, the write rules, then TLS toward the
// masters and toward the device. Empty when the line would listen.
std::string LineaSecurityError(const LineaConfig& config);

// Two enabled lines on one listening address (they share the port): the
// text of the error, or empty.
std::string ListenCollision(const LineaConfig& a, const LineaConfig& b, int ipPort);

// The main-log record of a fault of form found at start.
inline constexpr char kConfigWarningFormat[] = "AVISO <CONFIGURACION> %s";
