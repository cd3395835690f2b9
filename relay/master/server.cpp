// The listener thread: it waits once for the go signal, then passes round a
// loop that opens the listening socket (retrying every minute while that
// fails), purges ended sessions and waits without time limit on a set of two:
// the stop request at index 0, so that it wins over a pending connection, and
// the listening socket. Each pass accepts every pending master, up to a
// batch, and hands each to an event loop; no thread is created per master.
//
// When the loops run on io_uring, the wait and the accepts are one
// io_uring_enter on a ring of the thread's own (accept_ring.h): a multishot
// accept on the listening socket and a poll on the stop request, which wins
// there too. The ring is opened on the listening socket once it listens,
// and closed before it is closed, so a socket opened anew gets a ring of its
// own. The masters it brings are judged and handed on exactly as accept4's.
//
// Running out of descriptors does not make the thread spin: accept fails
// with EMFILE while the connection stays pending, so the thread waits on the
// stop request alone for a moment before it tries again, and the main log
// says so once per episode. On the ring path EMFILE ends the multishot
// accept (or the ring holds a socket it took beyond a limit lowered since);
// the pause is the same, and the try after it is a wait of the ring that
// does not block: it arms the accept again, and ends the episode when it
// brings a master or finds nobody waiting.
//
// A multishot accept takes connections ahead of their judgement, up to a
// batch between two waits. The ring's accept is therefore kept within the
// line's descriptor share: it takes batches only while the share has room
// for two of them (the batch a wait brings and the one the kernel may take
// before a narrowing reaches it), and single connections, one per wait as
// accept4 takes them, once the share is nearly full. A line at the end of
// its share thus refuses its masters one by one as on epoll, rather than
// taking a batch of sockets past the process's limit, pausing for want of
// descriptors and resuming many times a second.
//
// Masters are judged right after accept, before a session exists: one
// outside m_MaestrosPermitidos, or one beyond m_MaxSesiones, is closed at
// once, so it never costs a connection to the device. The count of open
// sessions for the cap is the session table after a purge: a session is in
// the table from its accept until the purge after its end, so no master can
// make the count smaller than the sessions that really hold a device
// connection (at worst a session that ended a moment ago still counts until
// the next purge, and a master is refused that could have been let in).
//
// Stop sets the stop request first, then frees the listening port at once by
// shutting the socket down; the listener thread's clean-up closes it, exactly
// once.
#include "relay/master/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <new>

#include "log/event_log.h"
#include "log/trace.h"
#include "relay/line/line_security.h"
#include "relay/io/refresh_status.h"
#include "relay/io/session_loops.h"

CModTCP_Server::CModTCP_Server(const RelayTimings& timings) : m_Timings(timings) {
    // A listener that is never configured (the tests' own) keeps the idle
    // limit it was built with; Configure takes the section's.
    m_TiempoInactividad = timings.sessionIdleTimeoutMs;
}

// No value is clamped here: every key the relay reads as a number with a
// range (the limits of time, of the queue and of sessions) is a strict key,
// and its reader never lets a value outside that range through. The
// historical keys read here (m_OffsetInputs, m_OffsetCoils, m_ClientPort,
// m_ModoDesarrollo) take any integer, as they always did.
bool CModTCP_Server::Configure(const LineaConfig& config) {
    static_cast<LineaConfig&>(*this) = config;
    SetModoDesarrollo(config.m_ModoDesarrollo);

    std::string error;
    m_ErrorConfiguracion.clear();
    m_TLSMaestros = relay::TlsContext();
    m_TLSEquipo = relay::TlsContext();
    if (!config.m_ErrorLectura.empty()) {
        // A value the reader could not take is kept as a failed list is:
        // the line never listens with a setting other than the one written.
        m_ErrorConfiguracion = config.m_ErrorLectura;
        LogEvento(g_EventosFile, kMainLogIndex, kLineaReadErrorFormat, m_NumLinea,
                  NameBeside(m_Nombre).c_str(), m_ErrorConfiguracion.c_str());
        return false;
    }
    if (std::string bus = LineBusError(config); !bus.empty()) {
        m_ErrorConfiguracion = bus;
        LogEvento(g_EventosFile, kMainLogIndex, kLineaReadErrorFormat, m_NumLinea,
                  NameBeside(m_Nombre).c_str(), bus.c_str());
        m_Stats.lastFailure.Set("ERROR <CONFIGURACION> %s", bus.c_str());
        return false;
    }
    LineSecurity security;
    const bool ok = LoadLineSecurity(config, security, &error);
    m_ListaMaestros = std::move(security.allowList);
    m_Reglas = std::move(security.rules);
    m_TLSMaestros = std::move(security.masters);
    m_TLSEquipo = std::move(security.device);
    if (ok) return true;
    m_ErrorConfiguracion = error;
    LogEvento(g_EventosFile, kMainLogIndex, kLineaSecurityErrorFormat, m_NumLinea,
              NameBeside(m_Nombre).c_str(), m_ErrorConfiguracion.c_str());
    m_Stats.lastFailure.Set("ERROR <CONFIGURACION DE SEGURIDAD> %s", m_ErrorConfiguracion.c_str());
    return false;
}

void CModTCP_Server::ConfigureRoutes(const std::string& error, const std::vector<UnitRoute>& routes,
                                     const std::vector<std::unique_ptr<CDestino>>& destinos) {
    m_HayRutas = false;
    m_Rutas.fill(nullptr);
    m_pBucleRutas = nullptr;
    m_EstadoLinea.ClearTargets();
    if (ConfigError()) return;
    if (!error.empty()) {
        m_ErrorConfiguracion = error;
        LogEvento(g_EventosFile, kMainLogIndex, kLineaReadErrorFormat, m_NumLinea,
                  NameBeside(m_Nombre).c_str(), error.c_str());
        m_Stats.lastFailure.Set("ERROR <CONFIGURACION> %s", error.c_str());
        return;
    }
    for (const UnitRoute& route : routes)
        for (const auto& destino : destinos) {
            if (destino->Config().m_NumDestino != route.destino) continue;
            DeviceQueue* device = destino->Device();
            if (device == nullptr) {
                // Never the line's own device instead: the line does not
                // listen rather than send those units elsewhere.
                ConfigureRoutes("m_RutasUnidad: " + destino->Config().Name() + " no se usa", {},
                                destinos);
                return;
            }
            for (int unit = route.first; unit <= route.last; ++unit) m_Rutas[unit] = device;
            m_pBucleRutas = &device->Loop();
            m_HayRutas = true;
            m_EstadoLinea.AddTarget(destino->Config().Name(), destino->m_Estado,
                                    destino->m_Stats);
        }
}

CModTCP_Server::~CModTCP_Server() {
    // The close sequence has stopped and waited for the thread. Should a
    // listener be destroyed with its thread still attached, the thread is told
    // to stop and joined first: no thread may outlive the object it uses.
    if (m_pThread) {
        m_EventoParar.Set();
        m_EventoMarcha.Set();
        m_pThread.reset();
    }
    m_pStaleThread.reset();

    // No thread adds sessions any more. Sessions that have not ended are asked
    // to stop and waited for outside the lock (a session never takes it, but
    // nothing waits under it). A loop ends a session within one pass of the
    // request, so the limit is never reached in practice; should a loop be
    // stuck, the sessions it still holds are left allocated rather than freed
    // under it.
    std::vector<CModTCP_Session*> running;
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
        for (auto& session : m_Sesiones) {
            running.push_back(session.get());
            session->Stop();
        }
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_Timings.stopWaitMs);
    bool allEnded = true;
    for (CModTCP_Session* session : running) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (!session->m_EventoParado.Wait(static_cast<int>(std::max<long long>(left.count(), 0))))
            allEnded = false;
    }
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
        if (!allEnded) {
            for (auto& session : m_Sesiones)
                if (!session->m_EventoParado.IsSet()) (void)session.release();
        }
        m_Sesiones.clear();
        m_Context.SessionsPurged(m_Context.SessionsEnded());
    }
    // The bus and the shared connection are closed on their loop; a loop
    // that does not do it in time still holds them, so they are left
    // allocated.
    if (m_pBus && !m_pBus->Shutdown(m_Timings.stopWaitMs)) (void)m_pBus.release();
    // Its own queue may trace to the line while it goes: before the context.
    m_pBus.reset();
    if (m_pShared && !m_pShared->Shutdown(m_Timings.stopWaitMs)) (void)m_pShared.release();
}

void CModTCP_Server::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_Context.Trace(format, args);
    va_end(args);
}

void CModTCP_Server::LogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteServerTrace(m_ModoDesarrollo.load(std::memory_order_relaxed), m_ListenSocket.Get(),
                     m_NumLinea, kServerLogErrorBufferSize, format, args);
    va_end(args);
}

std::size_t CModTCP_Server::SessionCount() const {
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    return m_Sesiones.size();
}

void CModTCP_Server::Start() {
    if (m_pThread) return;
    if (ConfigError()) {
        // Written to the main log once, by Configure; the line just stays in
        // error, tick after tick, without a thread or a listening socket.
        if (m_Estado.exchange(kEstadoError) != kEstadoError) WM_REFRESH_STATUS.Send();
        return;
    }
    // A line without a device of its own has nothing to share: its sessions
    // live on the targets' loop and answer its unrouted units 0x0A.
    if (m_ConexionCompartida != 0 && !m_pShared && !m_ClientIPAddress.empty()) {
        // With routes, on the targets' loop, where the line's sessions live.
        if (SessionLoop* slot = m_pBucleRutas ? m_pBucleRutas : SessionLoops::Next())
            m_pShared.reset(new (std::nothrow) DeviceQueue(m_Context, *slot));
    }
    if (BusLine()) {
        // The bus lives where the line's queues do: the targets' loop, or
        // its shared connection's.
        SessionLoop* slot = m_pBucleRutas     ? m_pBucleRutas
                            : m_pShared       ? &m_pShared->Loop()
                            : m_pBus          ? &m_pBus->Loop()
                                              : SessionLoops::Next();
        if (!m_pBus && slot != nullptr)
            m_pBus.reset(new (std::nothrow) SerialMaster(m_Context, *slot, m_pShared.get()));
        if (!m_pBus) {
            m_Estado = kEstadoError;
            WM_REFRESH_STATUS.Send();
            return;
        }
        m_Estado = kEstadoCargada;
        m_pBus->Start();
        WM_REFRESH_STATUS.Send();
        return;
    }
    // A thread that outlived an earlier WaitStopped still sees its stop
    // request (it was left set for it): collect it before the request is
    // cleared for the new thread, so the two never share the listener.
    m_pStaleThread.reset();

    m_Estado = kEstadoCargando;
    m_EventoParar.Reset();
    m_EventoMarcha.Reset();
    auto thread = std::make_unique<platform::Thread>();
    if (!thread->Create([this] { ListenThread(this); }, platform::ThreadPriority::kBelowNormal)) {
        // No thread: the line shows the error and the next tick tries again.
        m_Estado = kEstadoError;
        WM_REFRESH_STATUS.Send();
        return;
    }
    m_pThread = std::move(thread);
    m_pThread->Resume();
    m_Estado = kEstadoCargada;
    WM_REFRESH_STATUS.Send();
}

void CModTCP_Server::Go() {
    m_EventoMarcha.Set();
}

void CModTCP_Server::Stop() {
    // The stop request first: the thread's wait wakes on it (index 0) rather
    // than on the shut-down socket, and makes no further pass.
    m_EventoParar.Set();
    // A thread still waiting for its go signal proceeds and finds the stop.
    m_EventoMarcha.Set();
    ReleaseListenSocket();
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
        for (auto& session : m_Sesiones) session->Stop();
    }
    // The bus leaves its upstreams before the shared queue is closed.
    if (m_pBus && !m_pBus->Shutdown(m_Timings.stopWaitMs)) (void)m_pBus.release();
    // Posted after the sessions' stops, so they have let it go by then.
    if (m_pShared) m_pShared->Shutdown(m_Timings.stopWaitMs);
    m_Estado = kEstadoParar;
    WM_REFRESH_STATUS.Send();
}

bool CModTCP_Server::WaitStopped() {
    if (!m_pThread) {
        // A bus line has no thread: Stop has closed its port already.
        if (BusLine() && m_Estado.load() == kEstadoParar) {
            m_Estado = kEstadoParada;
            WM_REFRESH_STATUS.Send();
        }
        return true;
    }
    bool ended = m_EventoParado.Wait(m_Timings.stopWaitMs);
    m_EventoParado.Reset();
    // The thread signals its end once, so after a thread that ended in the
    // first wait this is a fixed pause; after a first wait that timed out it
    // is a last grace period.
    ended = m_EventoParado.Wait(m_Timings.stopGraceMs) || ended;
    m_EventoMarcha.Reset();
    if (ended) {
        m_EventoParar.Reset();
        m_pThread.reset();  // joins a thread that has already returned
    } else {
        // Given up: the listener counts as stopped, but the thread keeps its
        // stop request so that it still ends at its next wait; Start and the
        // destructor join it.
        m_pStaleThread = std::move(m_pThread);
    }
    m_Estado = kEstadoParada;
    WM_REFRESH_STATUS.Send();
    return true;
}

void CModTCP_Server::SetModoDesarrollo(int level) {
    // Written under the previous level: the record appears when a line leaves
    // development mode, not when it enters it.
    Log("Modo desarrollo %d", level);
    m_ModoDesarrollo = level;
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    for (auto& session : m_Sesiones) session->m_ModoDesarrollo = level;
}

// The ring goes first: its accept holds the socket until it is cancelled.
void CModTCP_Server::CloseListenSocket() {
    m_AcceptRing.Close();
    std::lock_guard<std::mutex> guard(m_ListenSocketLock);
    m_ListenSocket.Close();
}

// Frees the listening port at once. While a listener thread may be using the
// socket it is shut down, not closed: the shutdown takes it out of the listen
// state (the port is free again) and wakes the thread's wait, and the thread
// closes the descriptor in its clean-up, so no thread ever acts on a closed
// and reused descriptor number. Without a thread the socket is closed here.
void CModTCP_Server::ReleaseListenSocket() {
    std::lock_guard<std::mutex> guard(m_ListenSocketLock);
    if (!m_ListenSocket.IsValid()) return;
    if (m_pThread || m_pStaleThread) {
        // A datagram socket keeps no port from anyone by a shutdown, and
        // would read as endless empty datagrams on the loop meanwhile: the
        // thread closes it after its loop has let it go.
        if (!Udp()) shutdown(m_ListenSocket.Get(), SHUT_RDWR);
    } else
        m_ListenSocket.Close();
}

unsigned CModTCP_Server::ListenThread(CModTCP_Server* server) {
    server->m_EventoMarcha.Wait(platform::kNoTimeLimit);
    server->m_Descriptors.Join();

    platform::ReadableSocket listening;
    platform::Waitable* const waitSet[] = {&server->m_EventoParar, &listening};
    server->m_AcceptRingRefused = false;

    while (!server->Udp()) {
        if (!server->OpenListener()) {
            if (server->m_EventoParar.Wait(server->m_Timings.listenRetryMs)) break;
            continue;
        }
        server->PurgeSessions();
        if (server->m_AcceptStarved) {
            // Out of descriptors: the pending connection would wake the wait
            // at once, so only the stop request is waited for, briefly.
            if (server->m_EventoParar.Wait(kAcceptPauseMs)) break;
            if (!server->m_AcceptRing.IsOpen())
                server->AcceptMasters();
            else if (!server->AcceptThroughRing(0))
                break;
            continue;
        }
        if (server->OpenAcceptRing()) {
            if (!server->AcceptThroughRing(platform::kNoTimeLimit)) break;
            continue;
        }
        listening.SetFd(server->m_ListenSocket.Get());
        int result = platform::WaitAny(waitSet, platform::kNoTimeLimit);
        if (result == 0) break;
        if (result == platform::kWaitFailed) {
            server->LogError("ERROR %d <WSAEventSelect>", errno);
            if (server->m_EventoParar.Wait(kAcceptPauseMs)) break;
            continue;
        }
        if (result == 1) server->AcceptMasters();
    }
    if (server->Udp()) server->ServeDatagrams();

    server->CloseListenSocket();
    server->m_Descriptors.Leave();
    // Last act on the listener.
    server->m_EventoParado.Set();
    return 0;
}

static bool IsStarvation(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void CModTCP_Server::AcceptMasters() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        std::uint32_t peer = 0;
        std::uint16_t port = 0;
        int fd = platform::AcceptSocket(m_ListenSocket.Get(), &peer, &port);
        const int err = fd == platform::kInvalidSocket ? errno : 0;
        NoteStarved(IsStarvation(err), err);
        if (fd == platform::kInvalidSocket) return;
        if (!TakeMaster(fd, peer, port)) return;
    }
}

// One wait of the ring and what it brought: its masters, then the error
// that ended its multishot accept, if one did; a wait that brings neither
// found nobody waiting. The sockets are already the listener's, so a
// session that cannot be made does not end the pass: each is judged and,
// refused or not, closed or handed on. False on the stop request.
bool CModTCP_Server::AcceptThroughRing(int timeoutMs) {
    m_AcceptRing.OneAtATime(m_Descriptors.Room() < 2 * kAcceptBatch * SessionDescriptors());
    int err = 0;
    switch (m_AcceptRing.Wait(timeoutMs, m_Accepted, err)) {
        case platform::AcceptRing::WaitResult::stop:
            return false;
        case platform::AcceptRing::WaitResult::failed:
            LogError("ERROR %d <io_uring_enter>", err);
            return !m_EventoParar.Wait(kAcceptPauseMs);
        case platform::AcceptRing::WaitResult::accepted:
            break;
    }
    for (const platform::AcceptedSocket& master : m_Accepted) {
        NoteStarved(false, 0);
        TakeMaster(master.fd, master.peerNetOrder, master.peerPort);
    }
    if (err != 0 || m_Accepted.empty()) NoteStarved(IsStarvation(err), err);
    m_Accepted.clear();
    return true;
}

// One accepted master: judged, then handed to a loop. False when its session
// could not be made (the socket is closed either way).
// The accept record names the master and the number that its session's
// traces carry, so that one grep of an address leads to the whole session.
bool CModTCP_Server::TakeMaster(int fd, std::uint32_t peer, std::uint16_t port) {
    if (!Admit(peer)) {
        platform::CloseSocket(fd);
        return true;
    }
    const unsigned numero = NextSessionNumber();
    Log("Conexion aceptada [S%u] [%s:%u]", numero, platform::DottedAddress(peer).c_str(),
        static_cast<unsigned>(port));
    return AddSession(fd, peer, port, numero);
}

// Numbers run across the lines and the process's life (a line restarted by
// a reload goes on writing to the same file); 0 is never given, it means
// "no number".
unsigned CModTCP_Server::NextSessionNumber() {
    static std::atomic<unsigned> last{0};
    unsigned numero = last.fetch_add(1, std::memory_order_relaxed) + 1;
    while (numero == 0) numero = last.fetch_add(1, std::memory_order_relaxed) + 1;
    return numero;
}

// Whether the listener accepts through a ring, which is opened here on the
// current listening socket when it is not open yet. Only when the loops run
// on io_uring: on epoll the listener keeps WaitAny and accept4. A ring the
// kernel refuses is not asked for again in this run of the thread, and the
// main log says once in the process that the listener accepts otherwise
// than its loops run.
bool CModTCP_Server::OpenAcceptRing() {
    if (m_AcceptRing.IsOpen()) return true;
    if (m_AcceptRingRefused || SessionLoops::Engine() != platform::LoopEngine::io_uring)
        return false;
    if (m_AcceptRing.Open(m_ListenSocket.Get(), m_EventoParar.fd(),
                          static_cast<unsigned>(kAcceptBatch)))
        return true;
    m_AcceptRingRefused = true;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        LogEvento(
            g_EventosFile, kMainLogIndex,
            "ACEPTACION io_uring NO DISPONIBLE: %s (ERROR %d); LAS LINEAS ACEPTAN CON accept4",
            m_AcceptRing.Refusal().c_str(), m_AcceptRing.RefusalError());
    return false;
}

// An episode without descriptors is written to the main log when it starts
// and when it ends: with the next accept that succeeds, or that finds
// nobody waiting.
void CModTCP_Server::NoteStarved(bool starved, int err) {
    if (starved == m_AcceptStarved) return;
    m_AcceptStarved = starved;
    if (starved)
        LogEvento(g_EventosFile, kMainLogIndex,
                  "ERROR %d <SIN DESCRIPTORES: ACEPTACION EN PAUSA> %s:%d", err,
                  m_ListenIPAddress.c_str(), m_IPPort);
    else
        LogEvento(g_EventosFile, kMainLogIndex, "ACEPTACION REANUDADA %s:%d",
                  m_ListenIPAddress.c_str(), m_IPPort);
}

// Whether a master just accepted may have a session. A refusal is counted
// and traced every time, and written to the main log at most once a minute
// per address.
//
// On a line with a session cap, the sessions of one address that are still
// negotiating (handshake, or no complete request yet) may hold at most half
// the places, rounded up: peers from one address that connect and never
// finish cannot take every place, even for the negotiation deadline.
//
// A master that passes those takes its session's descriptors from the
// line's share (descriptor_budget.h), or is refused too.
bool CModTCP_Server::Admit(std::uint32_t peer) {
    const bool allowed = m_ListaMaestros.Allows(peer);
    const char* why = allowed ? nullptr : "NO PERMITIDO";
    std::size_t open = 0;
    std::size_t of = static_cast<std::size_t>(m_MaxSesiones);
    if (allowed && m_MaxSesiones > 0) {
        open = PurgeSessions();
        if (open >= of) {
            why = "LIMITE DE SESIONES";
        } else {
            open = NegotiatingFrom(peer);
            of = (of + 1) / 2;
            if (open >= of) why = "LIMITE DE NEGOCIACIONES POR DIRECCION";
        }
    }
    if (why == nullptr) {
        if (!m_Descriptors.Take(SessionDescriptors())) return RefuseForDescriptors(peer);
        m_ShareExhausted = false;
        return true;
    }
    m_Stats.Add(&CLineaCounters::mastersRefused);
    m_Stats.Add(allowed ? &CLineaCounters::mastersRefusedCap
                        : &CLineaCounters::mastersRefusedAllowList);
    const std::string address = platform::DottedAddress(peer);
    if (allowed)
        Log("Conexion rechazada %s: %s (%d de %d)", address.c_str(), why, static_cast<int>(open),
            static_cast<int>(of));
    else
        Log("Conexion rechazada %s: %s", address.c_str(), why);
    if (m_Context.AllowMainLogRecord(peer))
        LogEvento(g_EventosFile, kMainLogIndex, "MAESTRO RECHAZADO %s Linea %d%s: %s",
                  address.c_str(), m_NumLinea, NameBeside(m_Nombre).c_str(), why);
    return false;
}

// A line at the end of its share refuses masters until sessions end; the
// main log says so once per episode (a flood would otherwise fill it).
bool CModTCP_Server::RefuseForDescriptors(std::uint32_t peer) {
    m_Stats.Add(&CLineaCounters::mastersRefused);
    m_Stats.Add(&CLineaCounters::mastersRefusedCap);
    Log("Conexion rechazada %s: LIMITE DE DESCRIPTORES (%d en uso, reparto %d de %d)",
        platform::DottedAddress(peer).c_str(), m_Descriptors.Used(), m_Descriptors.Share(),
        m_Descriptors.Budget());
    if (!m_ShareExhausted) {
        m_ShareExhausted = true;
        LogEvento(g_EventosFile, kMainLogIndex,
                  "LIMITE DE DESCRIPTORES Linea %d%s: maestros rechazados (%d en uso, reparto %d "
                  "de %d)",
                  m_NumLinea, NameBeside(m_Nombre).c_str(), m_Descriptors.Used(),
                  m_Descriptors.Share(), m_Descriptors.Budget());
    }
    return false;
}

// The sessions of peer that have not negotiated yet.
std::size_t CModTCP_Server::NegotiatingFrom(std::uint32_t peer) const {
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    return static_cast<std::size_t>(
        std::count_if(m_Sesiones.begin(), m_Sesiones.end(), [peer](const auto& session) {
            return session->m_MasterAddress == peer &&
                   session->m_Negociando.load(std::memory_order_relaxed);
        }));
}

bool CModTCP_Server::AddSession(int fd, std::uint32_t peer, std::uint16_t port, unsigned numero) {
    std::unique_ptr<CModTCP_Session> session(
        new (std::nothrow) CModTCP_Session(m_TiempoInactividad, m_TiempoNegociacion));
    if (!session) {
        m_Descriptors.Give(SessionDescriptors());
        platform::CloseSocket(fd);
        return false;
    }
    PurgeSessions();
    CModTCP_Session* started = session.get();
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
        session->m_SessionSocket.Reset(fd);
        session->m_MasterAddress = peer;
        session->m_MasterPort = port;
        session->m_Numero = numero;
        session->m_ClientIPAddress = m_ClientIPAddress;
        session->m_ClientPort = m_ClientPort;
        session->m_Linea = m_NumLinea;
        session->m_ModoDesarrollo = m_ModoDesarrollo.load();
        session->m_pLine = &m_Context;
        session->m_pShared = m_pShared.get();
        session->m_pQueuesLoop = m_pShared ? &m_pShared->Loop() : m_pBucleRutas;
        session->m_Negociando.store(MustNegotiate(), std::memory_order_relaxed);
        // From here the session gives them back, when it ends or is freed.
        session->m_DescriptorsTaken = SessionDescriptors();
        try {
            m_Sesiones.push_back(std::move(session));
        } catch (const std::bad_alloc&) {
            return false;  // the session (and with it the socket) is released
        }
        Log("New CModTCP_Session [%X] Hay %d [S%u]", static_cast<unsigned>(fd),
            static_cast<int>(m_Sesiones.size()), numero);
    }
    started->Start();
    return true;
}

std::size_t CModTCP_Server::PurgeSessions() {
    int removed = 0;
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
        if (m_Context.SessionsEnded() == 0) return m_Sesiones.size();
        for (std::size_t i = m_Sesiones.size(); i-- > 0;) {
            CModTCP_Session& session = *m_Sesiones[i];
            // Ended means both marks: the socket closed and the thread done
            // with the object. The zero-time test consumes the end event, so
            // a session that passes it is destroyed in this same purge.
            if (session.m_SessionSocket.IsValid() || !session.m_EventoParado.TryConsume()) continue;
            Log("Sesion eliminada %d", static_cast<int>(i));
            m_Sesiones.erase(m_Sesiones.begin() + static_cast<std::ptrdiff_t>(i));
            ++removed;
        }
        left = m_Sesiones.size();
    }
    m_Context.SessionsPurged(static_cast<std::size_t>(removed));
    if (removed > 0) Log("Purga sesiones quedan %d", static_cast<int>(left));
    return left;
}

// Bind and listen of all listeners of the process are made one at a time, so
// that of two lines on the same address and port the second always fails at
// bind, never between bind and listen.
static std::mutex g_BindListenLock;

bool CModTCP_Server::OpenListener() {
    if (m_ListenSocket.IsValid()) return true;
    // Non-blocking: a pass accepts until no connection is pending (or, on
    // a UDP line, reads until no datagram waits).
    int fd = Udp() ? platform::CreateUdpSocket(true) : platform::CreateTcpSocket(true);
    if (fd == platform::kInvalidSocket) {
        LogError("ERROR %d <IMPOSIBLE CREAR SOCKET>", errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_ListenSocketLock);
        m_ListenSocket.Reset(fd);
    }
    if (Udp()) return OpenDatagramSocket(fd);

    // Linux refuses to bind a port that still has connections in TIME_WAIT
    // unless SO_REUSEADDR is set; Windows never did. Two listening sockets on
    // the same address and port are still refused.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Requests and replies are small and a master often waits for one
    // before it sends the next: Nagle's algorithm would hold a second
    // segment back for the peer's delayed ACK, some 40 ms. Accepted sockets
    // take the option from the listening one, so no master connection pays
    // a system call for it.
    platform::SetNoDelay(fd);

    std::uint32_t address =
        m_ListenIPAddress.empty() ? htonl(INADDR_ANY) : platform::InetAddr(m_ListenIPAddress);
    std::unique_lock<std::mutex> bindGuard(g_BindListenLock);
    if (!platform::BindSocket(fd, address, static_cast<std::uint16_t>(m_IPPort & 0xFFFF))) {
        int err = errno;
        bindGuard.unlock();
        LogError("ERROR %d <IMPOSIBLE BIND PUERTO %d en %s>", err, m_IPPort,
                 m_ListenIPAddress.c_str());
        CloseListenSocket();
        NoteBindFailure(err, "BIND");
        return false;
    }
    if (!platform::ListenSocket(fd, ListenBacklog(m_Backlog))) {
        int err = errno;
        bindGuard.unlock();
        LogError("ERROR %d <IMPOSIBLE ACTIVAR LISTEN>", err);
        CloseListenSocket();
        NoteBindFailure(err, "LISTEN");
        return false;
    }
    bindGuard.unlock();
    Log("Servidor Activo: %s:%d", m_ListenIPAddress.c_str(), m_IPPort);
    NoteListening();
    return true;
}

// No SO_REUSEADDR here: on a datagram socket it would let a second line
// (or another program) bind the same port and take half the requests.
bool CModTCP_Server::OpenDatagramSocket(int fd) {
    const std::uint32_t address =
        m_ListenIPAddress.empty() ? htonl(INADDR_ANY) : platform::InetAddr(m_ListenIPAddress);
    std::unique_lock<std::mutex> bindGuard(g_BindListenLock);
    if (!platform::BindSocket(fd, address, static_cast<std::uint16_t>(m_IPPort & 0xFFFF))) {
        const int err = errno;
        bindGuard.unlock();
        LogError("ERROR %d <IMPOSIBLE BIND PUERTO %d en %s>", err, m_IPPort,
                 m_ListenIPAddress.c_str());
        CloseListenSocket();
        NoteBindFailure(err, "BIND");
        return false;
    }
    bindGuard.unlock();
    Log("Servidor Activo (UDP): %s:%d", m_ListenIPAddress.c_str(), m_IPPort);
    NoteListening();
    return true;
}

// The socket is bound (or listens) again after an episode of failures.
void CModTCP_Server::NoteListening() {
    if (m_OpenFailing) {
        m_OpenFailing = false;
        LogEvento(g_EventosFile, kMainLogIndex, "Linea %d%s escuchando en %s:%d", m_NumLinea,
                  NameBeside(m_Nombre).c_str(), m_ListenIPAddress.c_str(), m_IPPort);
        m_Context.ChangeState(kEstadoError, kEstadoCargada);
    }
}

// A UDP line's run of the listener thread: the socket bound (retried as a
// listening one is), read on the loop of the line's queues until the stop
// request. A loop that does not take the socket is a failure of the same
// kind as a bind's, retried after the same pause.
void CModTCP_Server::ServeDatagrams() {
    while (true) {
        if (!OpenListener()) {
            if (m_EventoParar.Wait(m_Timings.listenRetryMs)) return;
            continue;
        }
        SessionLoop* slot = m_pBucleRutas      ? m_pBucleRutas
                            : m_pShared        ? &m_pShared->Loop()
                                               : SessionLoops::Next();
        if (slot != nullptr)
            m_pUdp.reset(new (std::nothrow) UdpLine(m_Context, *slot, m_ListenSocket.Get(),
                                                    m_ListaMaestros, m_pShared.get()));
        if (m_pUdp && m_pUdp->Start(m_Timings.stopWaitMs)) break;
        LogError("ERROR %d <IMPOSIBLE LEER DATAGRAMAS>", errno);
        if (m_pUdp && !m_pUdp->End(m_Timings.stopWaitMs)) {
            // The loop may still read the socket: both are left to it.
            (void)m_pUdp.release();
            (void)m_ListenSocket.Take();
            return;
        }
        m_pUdp.reset();
        CloseListenSocket();
        if (m_EventoParar.Wait(m_Timings.listenRetryMs)) return;
    }
    m_DatagramsServed = true;
    WM_REFRESH_STATUS.Post();
    m_EventoParar.Wait(platform::kNoTimeLimit);
    m_DatagramsServed = false;
    if (!m_pUdp->End(m_Timings.stopWaitMs)) {
        (void)m_pUdp.release();
        (void)m_ListenSocket.Take();
        return;
    }
    m_pUdp.reset();
}

// A line that cannot listen shows "ERROR" for as long as it cannot, and the
// main log says why once per episode (the traces are off at level 0, and a
// record every minute would flood the log). On Linux a line on all
// interfaces and a line on one address of the same port exclude each other
// (EADDRINUSE), unlike two lines on two different addresses.
void CModTCP_Server::NoteBindFailure(int err, const char* what) {
    if (!m_OpenFailing) {
        m_OpenFailing = true;
        LogEvento(g_EventosFile, kMainLogIndex,
                  "ERROR %d <IMPOSIBLE %s PUERTO %d en %s> Linea %d%s: reintento cada %d s%s", err,
                  what, m_IPPort, m_ListenIPAddress.c_str(), m_NumLinea,
                  NameBeside(m_Nombre).c_str(), m_Timings.listenRetryMs / 1000,
                  err == EADDRINUSE ? " (puerto ocupado; en Linux una linea en todas las "
                                      "direcciones excluye otra en el mismo puerto)"
                                    : "");
        m_Stats.lastFailure.Set("ERROR %d <IMPOSIBLE %s PUERTO %d en %s>", err, what, m_IPPort,
                                m_ListenIPAddress.c_str());
    }
    // Never over a stop that the window thread has just shown.
    m_Context.ChangeState(
        {kEstadoIniciando, kEstadoCargando, kEstadoCargada, kEstadoNoConecta, kEstadoNoResponde},
        kEstadoError);
}
