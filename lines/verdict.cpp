// The verdict on the configuration file; see verdict.h.
//
// The bytes read before and after the profile load are the snapshot that
// the form is judged on: when they are the same, with the same size, time
// and inode, the load between them read them too.
#include "lines/verdict.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string_view>

#include "lines/settings_table.h"
#include "log/event_log.h"
#include "platform/descriptor.h"
#include "platform/profile.h"
#include "relay/line/line_security.h"

namespace {

constexpr int kMaxOffset = 65535;
constexpr int kPortMask = 0xFFFF;
// As the profile reader: nothing legitimate comes close.
constexpr std::size_t kMaxSnapshotBytes = 64u * 1024u * 1024u;
constexpr std::size_t kShownFragment = 40;
// A name is taken for a misspelling of a known key when at most one letter
// in this many of the key's own name (after "m_") is left out, added or
// changed; and always with one.
constexpr std::size_t kLettersPerSlip = 4;
constexpr std::size_t kKeyPrefixLength = 2;

// A record's text as LogEvento formats it.
template <typename... Args>
std::string Record(const char* format, Args... args) {
    char text[kLogEventoBufferSize];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string Fragment(std::string_view text) {
    if (text.size() <= kShownFragment) return std::string(text);
    return std::string(text.substr(0, kShownFragment)) + "...";
}

// The file's bytes with what fstat said of it before and after reading
// them; ok is false when it cannot be read as a regular file.
struct RawFile {
    bool ok = false;
    std::string text;
    struct stat before {};
    struct stat after {};
};

bool SameState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

RawFile ReadRaw(const std::string& path) {
    RawFile raw;
    // Non-blocking, as the profile reader opens it, so that a FIFO cannot
    // hang the reload.
    platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0 || ::fstat(fd.Get(), &raw.before) != 0 || !S_ISREG(raw.before.st_mode))
        return raw;
    char chunk[65536];
    while (raw.text.size() < kMaxSnapshotBytes) {
        const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return raw;
        if (got == 0) break;
        raw.text.append(chunk, static_cast<std::size_t>(got));
    }
    raw.ok = ::fstat(fd.Get(), &raw.after) == 0;
    return raw;
}

bool Unchanged(const RawFile& first, const RawFile& second) {
    return first.ok && second.ok && SameState(first.before, first.after) &&
           SameState(first.after, second.before) && SameState(second.before, second.after) &&
           first.text == second.text &&
           static_cast<std::size_t>(first.after.st_size) == first.text.size();
}

// The section number of "<prefix><n>" (decimal, no leading zeros, any
// case), or -1 for any other name.
int NumberAfter(const char* sectionPrefix, const std::string& name) {
    const std::string prefix = Lower(sectionPrefix);
    const std::string lower = Lower(name);
    if (lower.size() <= prefix.size() || lower.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string digits = lower.substr(prefix.size());
    if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoi(digits);
}

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The key of section that name most likely misspells: the nearest by edit
// distance, when it is near enough to be a slip of the keyboard rather than
// another name; or null.
const char* Closest(const std::string& name, KeySection section) {
    const char* best = nullptr;
    std::size_t bestDistance = 0;
    for (const SettingKey& key : SettingKeys()) {
        if (key.section != section) continue;
        const std::size_t d = EditDistance(Lower(name), Lower(key.name));
        const std::size_t length = std::string_view(key.name).size();
        const std::size_t slips = std::max<std::size_t>(
            1, (length - std::min(length, kKeyPrefixLength)) / kLettersPerSlip);
        if (d <= slips && (best == nullptr || d < bestDistance)) {
            best = key.name;
            bestDistance = d;
        }
    }
    return best;
}

bool IsDottedDecimal(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool IsWildcard(const std::string& address) {
    return address.empty() || address == "0.0.0.0";
}

std::string Endpoint(const std::string& address, int port) {
    return (address.empty() ? std::string("*") : address) + ":" + std::to_string(port & kPortMask);
}

std::string Where(const std::string& section, int lineNumber) {
    return "[" + section + "] (l\xEDnea " + std::to_string(lineNumber) + ")";
}

class Findings {
  public:
    explicit Findings(std::vector<ConfigFinding>& out) : m_Out(out) {}
    void Error(std::string text) { m_Out.push_back({FindingKind::error, std::move(text)}); }
    void Warn(std::string text) { m_Out.push_back({FindingKind::warning, std::move(text)}); }
    void Form(std::string text) { m_Out.push_back({FindingKind::form, std::move(text)}); }

  private:
    std::vector<ConfigFinding>& m_Out;
};

// The lines of the snapshot as the profile reader splits them (at LF or
// CR, numbered by line feeds): every line after the first section header
// must be blank, a ';' comment, a header with its ']' or key=value, and the
// last must end. A line before the first header is never read, as before.
void JudgeForm(std::string_view text, Findings& findings) {
    bool inSection = false;
    std::string section;
    int line = 1;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t stop = pos;
        while (stop < text.size() && text[stop] != '\n' && text[stop] != '\r') ++stop;
        const std::string_view content = Trim(text.substr(pos, stop - pos));
        const std::string where = "l\xEDnea " + std::to_string(line);
        const std::size_t equals = content.find('=');
        const bool isComment = !content.empty() && content.front() == ';';
        const bool isHeader = !content.empty() && content.front() == '[';
        const bool isKey = !isComment && !isHeader && equals != std::string_view::npos &&
                           !Trim(content.substr(0, equals)).empty();
        if (isHeader) {
            const std::size_t close = content.find(']');
            inSection = true;
            section = Trim(content.substr(1, close == std::string_view::npos ? close : close - 1));
            if (close == std::string_view::npos)
                findings.Form(where + ": \"" + Fragment(content) +
                              "\" no es una secci\xF3n (falta ']')");
        } else if (inSection && !content.empty() && !isComment && !isKey) {
            findings.Form(where + " de [" + section + "]: \"" + Fragment(content) +
                          "\" no es clave=valor, comentario ni secci\xF3n");
        }
        if (stop == text.size()) {
            const std::string what = isKey
                                         ? "clave " + std::string(Trim(content.substr(0, equals))) +
                                               " en [" + section + "]"
                                         : "\"" + Fragment(content) + "\"";
            findings.Form("el fichero no termina en fin de l\xEDnea: la " + where + " (" + what +
                          ") puede estar cortada");
            break;
        }
        // A line feed ends a line and counts; a CR alone ends it too.
        if (text[stop] == '\n') ++line;
        pos = stop + 1;
    }
}

struct Section {
    std::string name;
    int lineNumber = 0;
    std::vector<std::pair<std::string, int>> keys;  // name and line number
};

// The sections and key names present, in file order, as the reader finds
// them; a key before the first section is one the reader never sees.
std::vector<Section> ScanNames(const platform::ProfileFile& file, Findings& findings) {
    std::vector<Section> sections;
    for (const platform::ProfileName& name : file.Names()) {
        if (name.isSection)
            sections.push_back({name.name, name.line, {}});
        else if (sections.empty())
            findings.Warn("clave " + name.name + " (l\xEDnea " + std::to_string(name.line) +
                          ") antes de la primera secci\xF3n: se ignora");
        else
            sections.back().keys.emplace_back(name.name, name.line);
    }
    return sections;
}

// destinos: the targets read, by number; a key their kind does not read is
// named, since it most likely belongs to another kind than the one set.
void JudgeNames(const std::vector<Section>& sections, int linesEnd,
                const std::vector<DestinoConfig>& destinos, Findings& findings) {
    const int destinosEnd = static_cast<int>(destinos.size());
    std::map<std::string, int> seenSections;
    for (const Section& section : sections) {
        const std::string lower = Lower(section.name);
        if (auto [it, inserted] = seenSections.emplace(lower, section.lineNumber); !inserted) {
            findings.Warn("secci\xF3n " + Where(section.name, section.lineNumber) +
                          " repetida: solo se lee la primera (l\xEDnea " +
                          std::to_string(it->second) + ")");
            continue;
        }
        const bool isOpciones = lower == Lower(kOpcionesSection);
        const int linea = NumberAfter(kLineaSectionPrefix, section.name);
        const int destino = NumberAfter(kDestinoSectionPrefix, section.name);
        if (!isOpciones && linea < 0 && destino < 0) {
            findings.Warn("secci\xF3n desconocida " + Where(section.name, section.lineNumber) +
                          ": se ignora (las secciones son [Opciones], [Linea0], [Linea1], ... y "
                          "[Destino0], [Destino1], ...)");
            continue;
        }
        if (destino > destinosEnd)
            findings.Warn("secci\xF3n " + Where(section.name, section.lineNumber) +
                          " no se lee: la lista de destinos termina antes de [Destino" +
                          std::to_string(destinosEnd) + "]");
        if (linea > linesEnd)
            findings.Warn("secci\xF3n " + Where(section.name, section.lineNumber) +
                          " no se lee: la lista de l\xEDneas termina en [Linea" +
                          std::to_string(linesEnd) + "], que no tiene m_ClientIPAddress");
        std::map<std::string, int> seenKeys;
        for (const auto& [key, number] : section.keys) {
            // A line with no name before its '=' is a fault of form already.
            if (key.empty()) continue;
            if (auto [it, inserted] = seenKeys.emplace(Lower(key), number); !inserted) {
                findings.Warn("clave " + key + " repetida en " + Where(section.name, number) +
                              ": vale la primera (l\xEDnea " + std::to_string(it->second) + ")");
                continue;
            }
            const KeySection own = isOpciones     ? KeySection::opciones
                                   : destino >= 0 ? KeySection::destino
                                                  : KeySection::linea;
            if (FindSettingKey(own, key) != nullptr) {
                if (own == KeySection::destino && destino < destinosEnd &&
                    !DestinoKindReads(destinos[destino].m_Tipo, key))
                    findings.Warn("clave " + key + " en " + Where(section.name, number) +
                                  ": un destino m_Tipo=" + destinos[destino].m_Tipo +
                                  " no la usa; se ignora");
                continue;
            }
            // A key that is not known is a fault of form: most likely a
            // misspelling, which the start and the --check of old read as
            // the key's default without a word.
            std::string text = "clave desconocida " + key + " en " + Where(section.name, number);
            if (own != KeySection::linea && FindSettingKey(KeySection::linea, key) != nullptr)
                text += ": es de las secciones [Linea<n>]";
            else if (own != KeySection::opciones &&
                     FindSettingKey(KeySection::opciones, key) != nullptr)
                text += ": es de la secci\xF3n [Opciones]";
            else if (own != KeySection::destino &&
                     FindSettingKey(KeySection::destino, key) != nullptr)
                text += ": es de las secciones [Destino<n>]";
            else if (const char* closest = Closest(key, own); closest != nullptr)
                text += ": \xBFquiso decir " + std::string(closest) + "?";
            else
                text += ": no es una clave de [" + section.name + "]";
            findings.Form(text);
        }
    }
}

// What would keep a running line from listening, as its main-log record, or
// empty.
std::string LineaErrorRecord(const LineaConfig& config,
                             const std::vector<DestinoConfig>& destinos) {
    if (!config.m_ErrorLectura.empty())
        return Record(kLineaReadErrorFormat, config.m_NumLinea, NameBeside(config.m_Nombre).c_str(),
                      config.m_ErrorLectura.c_str());
    if (const std::string error = LineBusError(config); !error.empty())
        return Record(kLineaReadErrorFormat, config.m_NumLinea, NameBeside(config.m_Nombre).c_str(),
                      error.c_str());
    if (const std::string error = LineaSecurityError(config); !error.empty())
        return Record(kLineaSecurityErrorFormat, config.m_NumLinea,
                      NameBeside(config.m_Nombre).c_str(), error.c_str());
    if (const std::string error = LineRoutesError(config, destinos); !error.empty())
        return Record(kLineaReadErrorFormat, config.m_NumLinea, NameBeside(config.m_Nombre).c_str(),
                      error.c_str());
    return {};
}

// The lines' own warnings: what the start reads other than written, and
// what a line that runs is likely not meant to do.
void JudgeLine(const platform::ProfileFile& file, const LineaConfig& config,
               const std::vector<std::string>& warnings, Findings& findings) {
    const std::string section = kLineaSectionPrefix + std::to_string(config.m_NumLinea);
    for (const std::string& warning : warnings) findings.Warn("[" + section + "] " + warning);
    if (!config.m_ClientIPAddress.empty() &&
        file.GetString(section, "m_ClientPort", "", kIniValueBufferSize).empty())
        findings.Warn("[" + section + "] sin m_ClientPort: el destino usa el puerto 80");
    if (config.m_OffsetInputs < 0 || config.m_OffsetInputs > kMaxOffset)
        findings.Warn("[" + section + "] m_OffsetInputs=" + std::to_string(config.m_OffsetInputs) +
                      " fuera de 0..65535");
    if (config.m_OffsetCoils < 0 || config.m_OffsetCoils > kMaxOffset)
        findings.Warn("[" + section + "] m_OffsetCoils=" + std::to_string(config.m_OffsetCoils) +
                      " fuera de 0..65535");
    if (!config.m_ListenIPAddress.empty() && !IsDottedDecimal(config.m_ListenIPAddress))
        findings.Warn("[" + section + "] m_ListenIPAddress=" + config.m_ListenIPAddress +
                      " no es una direcci\xF3n IPv4 en decimal con puntos: la l\xEDnea no "
                      "podr\xE1 escuchar");
    if (!config.m_ClientIPAddress.empty() && !IsDottedDecimal(config.m_ClientIPAddress))
        findings.Warn("[" + section + "] m_ClientIPAddress=" + config.m_ClientIPAddress +
                      " no es una direcci\xF3n IPv4 en decimal con puntos: la l\xEDnea no "
                      "podr\xE1 conectar");
}

}  // namespace

std::vector<std::string> ConfigReading::Texts(FindingKind kind) const {
    std::vector<std::string> texts;
    for (const ConfigFinding& finding : findings)
        if (finding.kind == kind) texts.push_back(finding.text);
    return texts;
}

std::string LineaSecurityError(const LineaConfig& config) {
    LineSecurity security;
    std::string error;
    if (LoadLineSecurity(config, security, &error)) return {};
    return error;
}

std::string ListenCollision(const LineaConfig& a, const LineaConfig& b, int ipPort) {
    // A bus line listens on its serial port, not on an address: two of them
    // collide on one port, and never with a line on the network.
    const bool busA = IsBusLineKind(a.m_Tipo);
    const bool busB = IsBusLineKind(b.m_Tipo);
    if (busA || busB) {
        if (!busA || !busB || a.m_PuertoSerie != b.m_PuertoSerie) return {};
        return "[Linea" + std::to_string(a.m_NumLinea) + "] y [Linea" +
               std::to_string(b.m_NumLinea) + "] usan el mismo puerto serie (" + a.m_PuertoSerie +
               "): la segunda no podr\xE1 abrirlo";
    }
    const std::string& first = a.m_ListenIPAddress;
    const std::string& second = b.m_ListenIPAddress;
    if (first != second && !IsWildcard(first) && !IsWildcard(second)) return {};
    return "[Linea" + std::to_string(a.m_NumLinea) + "] y [Linea" + std::to_string(b.m_NumLinea) +
           "] escuchan en la misma direcci\xF3n (" + Endpoint(first, ipPort) + " y " +
           Endpoint(second, ipPort) + "): la segunda no podr\xE1 escuchar";
}

ConfigReading ReadConfiguration(const std::string& path, int idleTimeoutMs) {
    ConfigReading reading;
    Findings findings(reading.findings);
    const RawFile before = ReadRaw(path);
    const platform::ProfileFile file(path);
    const RawFile after = ReadRaw(path);
    reading.readable = file.Readable();
    if (!reading.readable) return reading;
    if (!Unchanged(before, after))
        findings.Form(
            "el fichero cambi\xF3 mientras se le\xED"
            "a (otro programa lo escrib\xED"
            "a)");
    else
        JudgeForm(before.text, findings);

    std::vector<std::string> opcionesWarnings;
    ReadOpcionesConfig(file, reading.opciones, &reading.opcionesErrors, &opcionesWarnings);
    reading.destinos = ReadDestinoConfigs(file);
    // The list ends at the first section that defines no line; sections
    // after it are never read.
    std::vector<std::vector<std::string>> lineWarnings;
    for (int n = 0;; ++n) {
        LineaConfig config;
        config.m_TiempoInactividad = idleTimeoutMs;
        std::vector<std::string> warnings;
        if (!ReadLineaConfig(file, n, reading.opciones, config, nullptr, &warnings)) break;
        reading.lineas.push_back(std::move(config));
        lineWarnings.push_back(std::move(warnings));
    }

    // Only one of the metrics endpoint and a line can have a port; the lines
    // are what the relay is for, so the endpoint gives way, as a bad value
    // of its own keys would make it.
    std::vector<const LineaConfig*> running;
    for (const LineaConfig& config : reading.lineas)
        if (config.m_Conexion != 0) running.push_back(&config);
    std::vector<std::string> listens;
    for (const LineaConfig* config : running)
        if (!IsBusLineKind(config->m_Tipo)) listens.push_back(config->m_ListenIPAddress);
    if (std::string error; MetricsCollideWithLines(reading.opciones, listens, &error)) {
        reading.opcionesErrors.push_back(error);
        reading.opciones.m_PuertoMetricas = 0;
    }
    for (const std::string& error : reading.opcionesErrors)
        findings.Error(Record(kOpcionesReadErrorFormat, error.c_str()));
    for (const std::string& warning : opcionesWarnings) findings.Warn("[Opciones] " + warning);

    for (const DestinoConfig& destino : reading.destinos) {
        if (const std::string error = DestinoSettingsError(destino); !error.empty())
            findings.Error(Record(kDestinoErrorFormat, destino.m_NumDestino, error.c_str()));
        else if (const std::string error = DestinoSecurityError(destino); !error.empty())
            findings.Error(Record(kDestinoErrorFormat, destino.m_NumDestino, error.c_str()));
    }

    for (std::size_t i = 0; i < reading.lineas.size(); ++i) {
        const LineaConfig& config = reading.lineas[i];
        if (config.m_Conexion == 0) {
            if (!config.m_ErrorLectura.empty())
                findings.Warn("[" + std::string(kLineaSectionPrefix) +
                              std::to_string(config.m_NumLinea) +
                              "] desactivada, con valores no validos: " + config.m_ErrorLectura);
            continue;
        }
        if (std::string record = LineaErrorRecord(config, reading.destinos); !record.empty())
            findings.Error(std::move(record));
        JudgeLine(file, config, lineWarnings[i], findings);
    }

    // All lines share the port, so two lines collide when their addresses
    // are equal or either is every interface.
    for (std::size_t i = 0; i < running.size(); ++i)
        for (std::size_t j = i + 1; j < running.size(); ++j)
            if (const std::string error =
                    ListenCollision(*running[i], *running[j], reading.opciones.m_IPPort);
                !error.empty())
                findings.Error("ERROR: " + error);
    if (running.empty()) findings.Warn("ninguna l\xEDnea se ejecuta");

    JudgeNames(ScanNames(file, findings), static_cast<int>(reading.lineas.size()), reading.destinos,
               findings);
    return reading;
}
