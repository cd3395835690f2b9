// What a session and a queue in front of a device see of their line.
//
// A session, a device queue and the device link run on the event loops;
// the listener that owns them runs on its own thread and is driven by the
// window thread. They need only a few things of their line: the settings
// they read (LineSettings, fixed while the listener thread runs), the line's
// counters, one way to move the line's state code, the descriptors they give
// back, the line's trace and the main log with its rate limit. LineContext
// gives exactly those, so that nothing below the listener reaches into it.
//
// The listener owns its context and hands each session (and its shared
// connection) a pointer to it; the context outlives them all. A target
// has a context of its own (target.h), which its queue sees the same way.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "relay/modbus/access_rules.h"
#include "relay/io/descriptor_budget.h"
#include "relay/line/line_config.h"
#include "relay/io/line_stats.h"
#include "relay/io/log_rate_limiter.h"
#include "relay/io/tls.h"

class Upstream;
struct SessionLoop;
struct DestinoConfig;

// Line state codes: what the window's status text shows for a line.
inline constexpr int kEstadoIniciando = 0;
inline constexpr int kEstadoCargando = 1;
inline constexpr int kEstadoCargada = 2;
inline constexpr int kEstadoError = 8;
inline constexpr int kEstadoNoConecta = 9;
inline constexpr int kEstadoNoResponde = 10;
inline constexpr int kEstadoParar = 11;
inline constexpr int kEstadoParada = 12;

// The line's settings that its sessions and its shared connection read on
// their loops: the section as read (LineaConfig, taken whole by
// CModTCP_Server::Configure, so every key reaches them under its own name
// and with its one default), and what is made of it: the parsed lists, the
// loaded TLS contexts, the routes. Written by the window thread while no
// listener thread runs, only read afterwards; the development level alone
// changes while the line runs.
//
// A target's queue sees its target through one of these too (target.h): the
// target's DeviceConfig slice, taken whole, and m_pDestino.
struct LineSettings : LineaConfig {
    // The level in use: the section's m_ModoDesarrollo at Configure (the
    // LineaConfig field, hidden here, keeps what the file says), then
    // whatever the window's level buttons set.
    std::atomic<int> m_ModoDesarrollo{0};
    relay::WriteRules m_Reglas;
    relay::TlsContext m_TLSMaestros;  // loaded: masters speak TLS
    relay::TlsContext m_TLSEquipo;    // loaded: the device is spoken to in TLS
    // On a target's queue (target.h): its section, never null there; null on
    // a line.
    const DestinoConfig* m_pDestino = nullptr;
    // On a line with m_RutasUnidad: the target of each unit id (null: the
    // line's own device), and the one loop of the targets, where the line's
    // sessions and its shared connection live.
    bool m_HayRutas = false;
    std::array<Upstream*, 256> m_Rutas{};
    SessionLoop* m_pBucleRutas = nullptr;
};

class LineContext {
  public:
    // The listener's own fields; the context keeps references to them.
    LineContext(const LineSettings& settings, std::atomic<int>& state, CLineaStats& stats,
                DescriptorShare& descriptors, const platform::SocketHandle& listenSocket)
        : m_Settings(settings),
          m_State(state),
          m_Stats(stats),
          m_Descriptors(descriptors),
          m_ListenSocket(listenSocket) {}
    LineContext(const LineContext&) = delete;
    LineContext& operator=(const LineContext&) = delete;

    const LineSettings& Settings() const { return m_Settings; }
    CLineaStats& Stats() const { return m_Stats; }
    void Count(CLineaStats::Field counter, std::uint64_t n = 1) const { m_Stats.Add(counter, n); }
    DescriptorShare& Descriptors() const { return m_Descriptors; }

    // Sessions that have ended and are not yet out of the listener's table:
    // a session notes its end just before its last act, and the listener
    // looks through the table only when there are some (a look per accepted
    // master would cost a walk over every session, thousands of them when
    // masters connect all at once).
    void NoteSessionEnded() { m_SessionsEnded.fetch_add(1, std::memory_order_release); }
    std::size_t SessionsEnded() const { return m_SessionsEnded.load(std::memory_order_acquire); }
    void SessionsPurged(std::size_t n) { m_SessionsEnded.fetch_sub(n, std::memory_order_relaxed); }

    // Moves the line's state to `to` when it is one of `from` now, and then
    // posts a status refresh (posted, never sent: the window thread may be
    // waiting for the very thread that calls this). Any thread. True when it
    // moved.
    bool ChangeState(std::initializer_list<int> from, int to);
    bool ChangeState(int from, int to) { return ChangeState({from}, to); }

    // The line's trace (the listener's, under its listening socket), written
    // at the line's development level.
    void Trace(const char* format, va_list args) const;
    void Trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // Whether a main-log record about address (network byte order) may be
    // written now: at most one per address per minute, whichever thread
    // asks (the listener for refusals, the loops for failed handshakes).
    // Masters and the device are limited apart, so that a master on the
    // device's host cannot hide the device's failures; a master's refused
    // writes apart from its refused connections, so that a refused
    // handshake or a role without rights cannot hide what it then tried.
    enum class About { master, device, masterWrite };
    bool AllowMainLogRecord(std::uint32_t address, About about = About::master);
    // One record in the main log.
    static void LogMain(const char* format, ...) __attribute__((format(printf, 1, 2)));

  private:
    const LineSettings& m_Settings;
    std::atomic<int>& m_State;
    CLineaStats& m_Stats;
    DescriptorShare& m_Descriptors;
    const platform::SocketHandle& m_ListenSocket;
    std::atomic<std::size_t> m_SessionsEnded{0};
    // A leaf lock: the limiters' bookkeeping and nothing else.
    std::mutex m_LimiterLock;
    relay::LogRateLimiter m_MasterLimiter;
    relay::LogRateLimiter m_DeviceLimiter;
    relay::LogRateLimiter m_WriteLimiter;
};
