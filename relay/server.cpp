// The listener thread: it waits once for the go signal, then passes round a
// loop that opens the listening socket (retrying every minute while that
// fails), purges ended sessions and waits without time limit on a set of two:
// the stop request at index 0, so that it wins over a pending connection, and
// the listening socket's accept selection. One master is accepted per pass.
//
// Stop frees the listening port at once by shutting the socket down; the
// listener thread's clean-up closes it, exactly once.
#include "relay/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <new>

#include "log/event_log.h"
#include "log/trace.h"
#include "relay/refresh_status.h"

CModTCP_Server::CModTCP_Server(const RelayTimings& timings) : m_Timings(timings) {}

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
    // nothing waits under it). There is no time limit: a session reacts to its
    // stop event at its next wait and no other step of its pass blocks, and a
    // limit would leave the choice between deleting a live session and leaking
    // one that still points at this listener.
    std::vector<CModTCP_Session*> running;
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
        for (auto& session : m_Sesiones) running.push_back(session.get());
    }
    for (CModTCP_Session* session : running) {
        if (!session->m_EventoParado.TryConsume()) {
            session->Stop();
            session->m_EventoParado.Wait(platform::kNoTimeLimit);
        }
    }
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    m_Sesiones.clear();
}

void CModTCP_Server::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteServerTrace(m_ModoDesarrollo.load(std::memory_order_relaxed), m_ListenSocket.Get(),
                     m_NumLinea, kServerLogBufferSize, format, args);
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

void CModTCP_Server::Go() { m_EventoMarcha.Set(); }

void CModTCP_Server::Stop() {
    ReleaseListenSocket();
    m_EventoParar.Set();
    // A thread still waiting for its go signal proceeds and finds the stop.
    m_EventoMarcha.Set();
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
        for (auto& session : m_Sesiones) session->Stop();
    }
    m_Estado = kEstadoParar;
    WM_REFRESH_STATUS.Send();
}

bool CModTCP_Server::WaitStopped() {
    if (!m_pThread) return true;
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

void CModTCP_Server::CloseListenSocket() {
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
    if (m_pThread || m_pStaleThread)
        shutdown(m_ListenSocket.Get(), SHUT_RDWR);
    else
        m_ListenSocket.Close();
}

unsigned CModTCP_Server::ListenThread(CModTCP_Server* server) {
    server->m_EventoMarcha.Wait(platform::kNoTimeLimit);

    platform::SocketEvents acceptEvents;
    platform::NetworkEvents report;
    platform::Waitable* const waitSet[] = {&server->m_EventoParar, &acceptEvents};

    while (true) {
        if (!server->OpenListener()) {
            if (server->m_EventoParar.Wait(server->m_Timings.listenRetryMs)) break;
            continue;
        }
        server->PurgeSessions();
        if (!acceptEvents.Select(server->m_ListenSocket.Get(), platform::kFdAccept)) {
            server->LogError("ERROR %d <IMPOSIBLE EJECUTAR ACCEPT>", errno);
            break;
        }
        int result = platform::WaitAny(waitSet, platform::kNoTimeLimit);
        if (result == 0) break;
        if (result == platform::kWaitFailed) {
            server->LogError("ERROR %d <WSAEventSelect>", errno);
            continue;
        }
        if (result != 1) continue;
        if (!acceptEvents.Enumerate(report)) {
            server->LogError("ERROR %d <WSAEnumNetworkEvent lNetworkEvent %X>", errno, report.events);
            report.events = 0;
            continue;
        }
        if (report.events & platform::kFdAccept) server->AcceptMaster();
    }

    server->CloseListenSocket();
    acceptEvents.Clear();
    // Last act on the listener.
    server->m_EventoParado.Set();
    return 0;
}

void CModTCP_Server::AcceptMaster() {
    Log("Conexion aceptada");
    int fd = platform::AcceptSocket(m_ListenSocket.Get());
    if (fd == platform::kInvalidSocket) return;
    std::unique_ptr<CModTCP_Session> session(new (std::nothrow)
                                                 CModTCP_Session(m_Timings.sessionIdleTimeoutMs));
    if (!session) {
        platform::CloseSocket(fd);
        return;
    }
    PurgeSessions();
    CModTCP_Session* started = session.get();
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
        session->m_SessionSocket.Reset(fd);
        session->m_ClientIPAddress = m_ClientIPAddress;
        session->m_ClientPort = m_ClientPort;
        session->m_Linea = m_NumLinea;
        session->m_ModoDesarrollo = m_ModoDesarrollo.load();
        session->m_pServer = this;
        try {
            m_Sesiones.push_back(std::move(session));
        } catch (const std::bad_alloc&) {
            return;  // the session (and with it the socket) is released
        }
        Log("New CModTCP_Session [%X] Hay %d", static_cast<unsigned>(fd),
            static_cast<int>(m_Sesiones.size()));
    }
    started->Start();
}

void CModTCP_Server::PurgeSessions() {
    int removed = 0;
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> guard(g_SessionTableLock);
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
    if (removed > 0) Log("Purga sesiones quedan %d", static_cast<int>(left));
}

// Bind and listen of all listeners of the process are made one at a time, so
// that of two lines on the same address and port the second always fails at
// bind, never between bind and listen.
static std::mutex g_BindListenLock;

bool CModTCP_Server::OpenListener() {
    if (m_ListenSocket.IsValid()) return true;
    int fd = platform::CreateTcpSocket();
    if (fd == platform::kInvalidSocket) {
        LogError("ERROR %d <IMPOSIBLE CREAR SOCKET>", errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_ListenSocketLock);
        m_ListenSocket.Reset(fd);
    }

    // Linux refuses to bind a port that still has connections in TIME_WAIT
    // unless SO_REUSEADDR is set; Windows never did. Two listening sockets on
    // the same address and port are still refused.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    std::uint32_t address =
        m_ListenIPAddress.empty() ? htonl(INADDR_ANY) : platform::InetAddr(m_ListenIPAddress);
    std::unique_lock<std::mutex> bindGuard(g_BindListenLock);
    if (!platform::BindSocket(fd, address, static_cast<std::uint16_t>(m_IPPort & 0xFFFF))) {
        int err = errno;
        bindGuard.unlock();
        LogError("ERROR %d <IMPOSIBLE BIND PUERTO %d en %s>", err, m_IPPort,
                 m_ListenIPAddress.c_str());
        CloseListenSocket();
        return false;
    }
    if (!platform::ListenSocket(fd, kListenBacklog)) {
        int err = errno;
        bindGuard.unlock();
        LogError("ERROR %d <IMPOSIBLE ACTIVAR LISTEN>", err);
        CloseListenSocket();
        m_Estado = kEstadoError;
        // Posted, never sent: the window thread may be blocked in WaitStopped
        // waiting for this very thread.
        WM_REFRESH_STATUS.Post();
        return false;
    }
    bindGuard.unlock();
    Log("Servidor Activo: %s:%d", m_ListenIPAddress.c_str(), m_IPPort);
    return true;
}
