// One enabled line: its section number, its enabled flag and its listener;
// the status lines of the lines and of the targets.
// A thin owner: start, stop and wait go to the listener, which holds
// everything else about the line. Window thread only.
#pragma once

#include <cstdint>
#include <string>

#include "lines/config.h"
#include "relay/master/server.h"

class CLinea {
  public:
    explicit CLinea(const RelayTimings& timings = {}) : m_Server(timings) {}
    virtual ~CLinea() = default;

    // Reads section "Linea<n>" with the common settings of [Opciones]; true
    // when it defines a line. An enabled line whose settings cannot be read,
    // or whose lists or TLS files fail, is kept: it shows "ERROR" and never
    // listens, and its listener has written why.
    bool ReadConfig(int n, const std::string& path, const OpcionesConfig& opciones);
    bool ReadConfig(int n, const std::string& path, int port);
    // Takes settings already read (an enabled line's are given to its
    // listener, which judges them), for a line that has not started.
    void Configure(const LineaConfig& config);
    void Start();
    void Stop();
    void WaitStopped();
    void GetEstadoText(std::string& text) const;
    void GetStatusText(std::string& text) const;

    int m_NumLinea = 0;
    std::int16_t m_Conexion = 0;
    // The settings as read from the file, kept to tell on a reload whether
    // they changed.
    LineaConfig m_Config;
    CModTCP_Server m_Server;
};

// The text of a line state code ("ESTADO DESCONOCIDO %d" outside 0..14).
std::string EstadoText(int estado);

// A target's status line, shown after the lines': " D<n>|[<kind> <address
// or port>]: <estado>", e.g. " D0|[rtu /dev/ttyUSB0]: TAREA CARGADA", with
// its name after the number when it has one (" D0 (Pozo 2)|[...").
std::string DestinoStatusText(const CDestino& destino);
