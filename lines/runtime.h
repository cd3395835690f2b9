// The runtime object: the state of one run of the program.
//
// Start-up fills the directories and the configuration path; the window's
// initialisation loads the lines once; every tick starts the lines that are
// not running; the level buttons switch tracing on all lines; the window's
// close stops every line and waits for each. Only the main (window) thread
// touches it. Exactly one lives in the program (g_Runtime); tests make their
// own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lines/config.h"
#include "lines/linea.h"
#include "log/retention.h"
#include "platform/invalid_parameter.h"
#include "relay/timings.h"

// The period of the tick that starts the lines, in the window and headless
// alike: counted from the end of one tick's work to the next tick.
inline constexpr int kTickPeriodMs = 500;

class CRuntime {
  public:
    explicit CRuntime(const RelayTimings& timings = {}) : m_Timings(timings) {}
    virtual ~CRuntime();
    CRuntime(const CRuntime&) = delete;
    CRuntime& operator=(const CRuntime&) = delete;

    bool LoadConfig();
    void StartAll();
    void StopAll();
    // The work of one tick: starts the lines that are not running and, once
    // a day, removes the log files older than m_DiasLog days.
    void Tick();
    void ActivarDesarrollo();
    void DesactivarDesarrollo();
    void InstallCrtHandler();
    void RestoreCrtHandler();

    // The status lines of every line, joined in order.
    std::string StatusText() const;

    std::string m_DirectorioTrabajo;
    std::string m_DirectorioPrograma;
    std::string m_FicheroIni;
    bool m_Cargado = false;
    // [Opciones] as loaded, read once: a value that could not be read holds
    // its default (for the metrics keys: port 0, no endpoint).
    OpcionesConfig m_Opciones;
    int m_IPPort = 0;
    int m_DiasLog = 0;
    platform::InvalidParameterHandler m_pOldCrtHandler = nullptr;
    std::vector<std::unique_ptr<CLinea>> m_Lineas;

  private:
    RelayTimings m_Timings;
    CLogRetention m_Retention;
};

// The program's runtime object, constructed after the log's process-wide
// objects and destroyed before them.
extern CRuntime g_Runtime;
