// A line's listener.
//
// It owns one thread, which binds and listens on the line's address and the
// common port (retrying every 60 s while that fails), accepts masters in
// batches and hands one CModTCP_Session per connection to the process's
// event loops. When the loops run on io_uring the thread accepts through a
// ring of its own (a multishot accept and the stop event in one wait,
// accept_ring.h); on epoll, or when the kernel refuses that ring, it waits
// with WaitAny and accepts with accept4. Both ways every master is judged
// and handed on by the same steps. It keeps the table of its sessions,
// purges the ended ones, hands the line's development level on to them and
// stops them when the line stops. Its state code m_Estado, with those of the
// targets it routes to, makes the state every reader shows for the line
// (EstadoMostrado).
//
// On a line with m_Tipo=udp the thread binds a datagram socket instead,
// with the same retries, states and traces, and hands it to a UdpLine
// (udp_line.h) on the loop of the line's queues; it then waits for its stop
// request alone, ends the UdpLine and closes the socket.
//
// Threads: the window thread calls the constructor, Start, Go, Stop,
// WaitStopped, SetModoDesarrollo and the destructor; the listener thread runs
// ListenThread, OpenListener and PurgeSessions; the event loops run the
// sessions, which see the line only through its LineContext (line_context.h):
// they read the settings, count, and may switch the state between "TAREA
// CARGADA" and "EL R7K NO CONECTA". m_Sesiones and the
// session fields the listener writes are guarded by the process-wide session
// table lock.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accept_ring.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "relay/modbus/access_rules.h"
#include "relay/io/descriptor_budget.h"
#include "relay/line/line_config.h"
#include "relay/line/line_context.h"
#include "relay/line/line_state.h"
#include "relay/io/line_stats.h"
#include "relay/master/serial_master.h"
#include "relay/master/session.h"
#include "relay/master/udp_line.h"
#include "relay/upstream/device_queue.h"
#include "relay/upstream/target.h"
#include "relay/io/timings.h"

// The line's settings are the listener's own fields (LineSettings,
// line_context.h: the section as read, and what is made of it); the
// sessions reach them, and the rest of the line they need, through the
// listener's LineContext.
class CModTCP_Server : public LineSettings {
  public:
    explicit CModTCP_Server(const RelayTimings& timings = {});
    ~CModTCP_Server();
    CModTCP_Server(const CModTCP_Server&) = delete;
    CModTCP_Server& operator=(const CModTCP_Server&) = delete;

    void Start();
    void Go();
    void Stop();
    bool WaitStopped();
    void SetModoDesarrollo(int level);

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::atomic<int> m_Estado{kEstadoIniciando};
    // The line's one device connection on m_ConexionCompartida=1
    // (device_queue.h).
    std::unique_ptr<DeviceQueue> m_pShared;
    // A bus line's one listener (m_Tipo rtu or ascii): the slave side on
    // the bus, in place of the listening thread and its sessions.
    std::unique_ptr<SerialMaster> m_pBus;
    bool BusLine() const { return IsBusLineKind(m_Tipo); }
    std::unique_ptr<platform::Thread> m_pThread;
    platform::Event m_EventoParar;
    platform::Event m_EventoMarcha;
    platform::Event m_EventoParado;
    platform::SocketHandle m_ListenSocket;
    std::vector<std::unique_ptr<CModTCP_Session>> m_Sesiones;
    // What the metrics endpoint reads about this line.
    CLineaStats m_Stats;
    // The line's part of the process's descriptors (descriptor_budget.h):
    // taken at accept, given back by the session at its end.
    DescriptorShare m_Descriptors;
    // A session holds its master's socket, and its own device's unless the
    // line shares one connection or has no device of its own.
    int SessionDescriptors() const { return m_pShared || m_ClientIPAddress.empty() ? 1 : 2; }

    // The number of sessions in the table (takes the session table lock).
    std::size_t SessionCount() const;

    // Whether the listener thread has made its first attempt to listen since
    // Start: the line shows ERROR (bind or listen failed, or the line cannot
    // listen at all), or its socket is in the listen state. For the window
    // thread; the socket is looked at under its lock, so never after another
    // thread has closed it.
    bool ListenAttemptMade() {
        if (m_Estado.load() == kEstadoError) return true;
        if (Udp()) return m_DatagramsServed.load();
        std::lock_guard<std::mutex> guard(m_ListenSocketLock);
        int listening = 0;
        socklen_t length = sizeof listening;
        return m_ListenSocket.IsValid() &&
               getsockopt(m_ListenSocket.Get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) ==
                   0 &&
               listening != 0;
    }

    // Takes the line's settings whole (one assignment of the LineaConfig it
    // derives from), parses the lists and loads the TLS files, while no
    // listener thread runs. A fault is written to the main log (file names and the
    // reason, never key material) and kept: the line then shows "ERROR" and never listens, rather
    // than listen with less protection than configured.
    bool Configure(const LineaConfig& config);
    bool ConfigError() const { return !m_ErrorConfiguracion.empty(); }
    // After Configure, while no listener thread runs: the line's routes by
    // unit id to the targets' queues, whose loop the line's sessions then
    // live on. error (from LineRoutesError) not empty: written to the main
    // log and kept, and the line never listens.
    void ConfigureRoutes(const std::string& error, const std::vector<UnitRoute>& routes,
                         const std::vector<std::unique_ptr<CDestino>>& destinos);
    // The state every reader shows (line_state.h): the line's own, or while
    // it listens, that of a target it routes to that cannot be reached or
    // does not answer.
    int EstadoMostrado() const { return m_EstadoLinea.Read(); }
    // The reader itself, for a reader on another thread to copy.
    const LineStateReader& EstadoLinea() const { return m_EstadoLinea; }

    // m_MaestrosPermitidos parsed. Read by the listener thread; fixed once
    // it runs.
    relay::AllowList m_ListaMaestros;

    // What the sessions and the shared connection see of the line.
    LineContext& Context() { return m_Context; }

    bool Udp() const { return m_Tipo == kTipoUdp; }
    // A UDP line's socket is bound and read by its loop (the listen state
    // of a TCP line's socket).
    std::atomic<bool> m_DatagramsServed{false};

  private:
    static unsigned ListenThread(CModTCP_Server* server);
    bool OpenListener();
    bool OpenDatagramSocket(int fd);
    void NoteListening();
    void ServeDatagrams();
    std::size_t PurgeSessions();  // the sessions left in the table
    void AcceptMasters();
    bool OpenAcceptRing();
    bool AcceptThroughRing(int timeoutMs);
    bool TakeMaster(int fd, std::uint32_t peer, std::uint16_t port);
    static unsigned NextSessionNumber();
    bool Admit(std::uint32_t peer);
    bool RefuseForDescriptors(std::uint32_t peer);
    bool MustNegotiate() const { return m_TLSMaestros.Loaded() || m_MaxSesiones > 0; }
    std::size_t NegotiatingFrom(std::uint32_t peer) const;
    void NoteStarved(bool starved, int err);
    bool AddSession(int fd, std::uint32_t peer, std::uint16_t port, unsigned numero);
    void NoteBindFailure(int err, const char* what);
    void CloseListenSocket();
    void ReleaseListenSocket();

    RelayTimings m_Timings;
    // Guards the descriptor of m_ListenSocket (not the field's value, which
    // is atomic) so that the window thread never closes or shuts down a
    // number that the listener thread has closed and the system reused.
    std::mutex m_ListenSocketLock;
    // A thread that had not ended when WaitStopped gave up: it was told to
    // stop and its stop event is left set, so it ends at its next wait. It is
    // joined before a new thread starts and before the listener is destroyed.
    std::unique_ptr<platform::Thread> m_pStaleThread;
    // Listener thread only: a failure episode of bind/listen or of accept
    // (descriptors exhausted) is written to the main log once, when it
    // starts, and once more when it ends.
    bool m_OpenFailing = false;
    // Listener thread only: the ring it accepts through while the loops run
    // on io_uring, open on the current listening socket and closed before
    // it; and whether the kernel refused it for this run of the thread.
    platform::AcceptRing m_AcceptRing;
    bool m_AcceptRingRefused = false;
    std::vector<platform::AcceptedSocket> m_Accepted;  // one wait's masters
    bool m_AcceptStarved = false;
    bool m_ShareExhausted = false;  // refusing masters for want of descriptors

    std::string m_ErrorConfiguracion;
    // Listener thread only: the line's datagrams' reader, while it runs.
    std::unique_ptr<UdpLine> m_pUdp;
    LineStateReader m_EstadoLinea{m_Estado, m_Stats};
    LineContext m_Context{*this, m_Estado, m_Stats, m_Descriptors, m_ListenSocket};
};
