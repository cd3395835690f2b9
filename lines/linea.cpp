// A line and its status line, and a target's. The state texts are 8-bit
// Windows-1252: the "Ó" of code 14 is the byte 0xD3.
#include "lines/linea.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kEstadoTexts[] = {
    "INICIANDO...",                 // 0
    "CARGANDO TAREA",               // 1
    "TAREA CARGADA",                // 2
    "TAREA EN REPOSO",              // 3
    "CONECTANDO R7K",               // 4
    "R7K CONECTADO",                // 5
    "LEYENDO R7K",                  // 6
    "ESCRIBIENDO R7K",              // 7
    "ERROR",                        // 8
    "EL R7K NO CONECTA",            // 9
    "EL R7K NO RESPONDE",           // 10
    "PARAR TAREA",                  // 11
    "TAREA PARADA",                 // 12
    "TAREA DESCARGADA",             // 13
    "LA TAREA NO PAR\xD3 EN 20\"",  // 14
};

std::string Format(const char* format, auto... args) {
    int size = std::snprintf(nullptr, 0, format, args...);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

}  // namespace

std::string EstadoText(int estado) {
    // Compared as unsigned, so a negative code is unknown too.
    if (static_cast<unsigned>(estado) <= 14u) return kEstadoTexts[estado];
    return Format("ESTADO DESCONOCIDO %d", estado);
}

bool CLinea::ReadConfig(int n, const std::string& path, const OpcionesConfig& opciones) {
    LineaConfig config;
    // A line without the key keeps the idle limit its listener was built with.
    config.m_TiempoInactividad = m_Server.m_TiempoInactividad;
    if (!ReadLineaConfig(path, n, opciones, config)) return false;
    Configure(config);
    return true;
}

void CLinea::Configure(const LineaConfig& config) {
    m_NumLinea = config.m_NumLinea;
    m_Conexion = config.m_Conexion;
    m_Config = config;
    // Only an enabled line is configured: a disabled one never runs, and its
    // files need not exist. A line whose settings fail is kept, in "ERROR".
    if (m_Conexion != 0) m_Server.Configure(config);
}

bool CLinea::ReadConfig(int n, const std::string& path, int port) {
    OpcionesConfig opciones;
    opciones.m_IPPort = port;
    return ReadConfig(n, path, opciones);
}

void CLinea::Start() {
    m_Server.Start();
    m_Server.Go();
}

void CLinea::Stop() {
    m_Server.Stop();
}

void CLinea::WaitStopped() {
    m_Server.WaitStopped();
}

void CLinea::GetEstadoText(std::string& text) const {
    text = EstadoText(m_Server.EstadoMostrado());
}

void CLinea::GetStatusText(std::string& text) const {
    std::string estado;
    GetEstadoText(estado);
    // The marker shows at any level but 0, although traces need a level
    // above 1. The name, when there is one, follows the number.
    const std::string name = NameBeside(m_Config.m_Nombre);
    const std::string device = OwnDeviceText(m_Server.m_ClientIPAddress, m_Server.m_ClientPort);
    if (m_Server.BusLine()) {
        // Its masters are on a bus: the line shows the kind and the port.
        const char* busFormat = m_Server.m_ModoDesarrollo.load() == 0
                                    ? " %d%s|[%s %s]>>[%s]: %s\n"
                                    : " %d%s|[%s %s]>>[%s]<D>: %s\n";
        text = Format(busFormat, m_NumLinea, name.c_str(), m_Server.m_Tipo.c_str(),
                      m_Server.m_PuertoSerie.c_str(), device.c_str(), estado.c_str());
        return;
    }
    const char* format = m_Server.m_ModoDesarrollo.load() == 0 ? " %d%s|[%s:%d]>>[%s]: %s\n"
                                                               : " %d%s|[%s:%d]>>[%s]<D>: %s\n";
    text = Format(format, m_NumLinea, name.c_str(), m_Server.m_ListenIPAddress.c_str(),
                  m_Server.m_IPPort, device.c_str(), estado.c_str());
}

std::string DestinoStatusText(const CDestino& destino) {
    return Format(" D%d%s|[%s]: %s\n", destino.Config().m_NumDestino,
                  NameBeside(destino.Config().m_Nombre).c_str(), destino.Describe().c_str(),
                  EstadoText(destino.m_Estado.load()).c_str());
}
