// The configuration file QORVEX.INI: section "Opciones" with the common
// settings, sections "Linea0", "Linea1", ... each with one line, and
// sections "Destino0", "Destino1", ... each with one target that lines route
// requests to by unit id. The list
// of lines ends at the first section whose m_ClientIPAddress is empty or
// missing.
//
// Every key is in one table (lines/settings_table.h) with its section, type,
// range and reading; the readers here walk that table. The original keys are
// read as they always were (an integer is the digits up to the first other
// character, texts are cut at 127 characters, nothing is validated); every
// key added since is read strictly, and a value it cannot take is an error
// that names the key and the value. A missing or empty key leaves its field
// as the caller had it, so a default-constructed LineaConfig or
// OpcionesConfig holds every default. Read on the window thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/line/line_config.h"
#include "relay/line/target_config.h"
#include "relay/io/timings.h"

namespace platform {
class ProfileFile;
}

inline constexpr char kIniFileName[] = "QORVEX.INI";
inline constexpr char kOpcionesSection[] = "Opciones";
inline constexpr char kLineaSectionPrefix[] = "Linea";
inline constexpr std::size_t kIniValueBufferSize = 128;
// The buffer of the lists and file names: 4,095 characters and the NUL. A
// longer value is an error rather than cut, since a list cut in the middle
// of an address could name another address.
inline constexpr std::size_t kLongIniValueBufferSize = 4096;

// The settings of section "Opciones".
struct OpcionesConfig {
    int m_IPPort = 502;              // every line listens on it; only its low 16 bits bind
    int m_Hilos = 0;                 // event loops; 0: one per online CPU
    std::string m_Motor = "auto";    // the loops' engine: auto, epoll or io_uring
    int m_Backlog = kListenBacklog;  // 0 means this default too
    int m_DiasLog = 0;               // days of daily log files kept; 0 keeps them all
    int m_PuertoMetricas = 0;        // 0: no metrics endpoint
    std::string m_DireccionMetricas = "127.0.0.1";

    bool operator==(const OpcionesConfig&) const = default;
};

// Reads section "Opciones". A value a strict key cannot take leaves that
// setting at its default (for the metrics keys: no endpoint, port 0) and adds
// one text to errors that names the key, the value and what is done instead
// ("m_Hilos=x no valido (0 a 1024); se usa el valor por omision (0)").
// Warnings (texts) are values of the original keys that are read, as they
// always were, as something other than what is written. False when the file
// cannot be read (every setting then has its default).
bool ReadOpcionesConfig(const std::string& path, OpcionesConfig& out,
                        std::vector<std::string>* errors = nullptr,
                        std::vector<std::string>* warnings = nullptr);
// The same from a file already loaded, so that every section of one reading
// comes from the same version of the file.
bool ReadOpcionesConfig(const platform::ProfileFile& file, OpcionesConfig& out,
                        std::vector<std::string>* errors = nullptr,
                        std::vector<std::string>* warnings = nullptr);

// Reads section "Linea<n>"; true when it defines a line (m_ClientIPAddress
// not empty), whether or not the line is enabled. m_IPPort and m_Backlog are
// the common ones of [Opciones], given by the caller. The keys after
// m_ClientPort are read only for a section that defines a line. Every value
// a strict key cannot take adds a text to errors ("m_TLS=yes no valido
// (0 o 1)"), and all of them, joined, go to config.m_ErrorLectura, which
// keeps the line from listening.
bool ReadLineaConfig(const std::string& path, int n, const OpcionesConfig& opciones,
                     LineaConfig& config, std::vector<std::string>* errors = nullptr,
                     std::vector<std::string>* warnings = nullptr);
bool ReadLineaConfig(const platform::ProfileFile& file, int n, const OpcionesConfig& opciones,
                     LineaConfig& config, std::vector<std::string>* errors = nullptr,
                     std::vector<std::string>* warnings = nullptr);
// The same with the common port alone and the default backlog.
bool ReadLineaConfig(const std::string& path, int n, int port, LineaConfig& config);

// Reads section "Destino<n>"; true when the file has it. Every value a
// strict key cannot take adds a text to errors and to m_ErrorLectura.
bool ReadDestinoConfig(const std::string& path, int n, DestinoConfig& config,
                       std::vector<std::string>* errors = nullptr);
bool ReadDestinoConfig(const platform::ProfileFile& file, int n, DestinoConfig& config,
                       std::vector<std::string>* errors = nullptr);
// Every target, [Destino0] on: the list ends at the first missing number.
std::vector<DestinoConfig> ReadDestinoConfigs(const std::string& path);
std::vector<DestinoConfig> ReadDestinoConfigs(const platform::ProfileFile& file);
// A line's m_RutasUnidad against the targets of the file: the text of what
// keeps the line from listening (a list that does not parse, a unit in two
// items or outside 0..247, a target that is missing or not used), or empty,
// with the routes in routes. Start-up and --check both judge with it.
std::string LineRoutesError(const LineaConfig& line, const std::vector<DestinoConfig>& destinos,
                            std::vector<UnitRoute>* routes = nullptr);

// The main-log record of a bad value in [Opciones] (that of a line is
// kLineaReadErrorFormat, written by its listener).
inline constexpr char kOpcionesReadErrorFormat[] = "ERROR <CONFIGURACION> Opciones: %s";
// What a bad metrics setting leaves.
inline constexpr char kNoMetricsText[] = "no se sirven las metricas";

// The metrics endpoint against the lines that run: its port equal to the
// common port on an address that overlaps a line's listening address (the
// same, or either of them every interface) would take the line's port or be
// refused it. True when they collide, with the text of the record.
bool MetricsCollideWithLines(const OpcionesConfig& opciones,
                             const std::vector<std::string>& listenAddresses, std::string* error);
