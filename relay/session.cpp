// The session thread: one wait set of three entries (the stop request, the
// master socket, the device socket), tested in that order so that a stop
// request is served before pending master events and master events before
// device events. Each pass waits at most the idle limit; a pass without any
// network event ends the session.
//
// The session's sockets are touched only by its own thread, and by its
// destructor after that thread has ended. Its socket fields are atomic because
// the listener's purge reads m_SessionSocket while the thread runs.
#include "relay/session.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "log/trace.h"
#include "relay/request_check.h"
#include "relay/server.h"

using platform::NetworkEvents;
using platform::SocketEvents;

CMsg::CMsg(int len, const unsigned char* data) {
    if (len <= 0 || data == nullptr) return;
    m_pData.reset(new (std::nothrow) unsigned char[len]);
    if (!m_pData) return;  // no copy could be had: the record stays empty
    std::memcpy(m_pData.get(), data, static_cast<std::size_t>(len));
    m_Len = len;
}

CModTCP_Session::CModTCP_Session(int idleTimeoutMs) : m_IdleTimeoutMs(idleTimeoutMs) {}

CModTCP_Session::~CModTCP_Session() {
    m_Msgs.clear();
    // The thread has set m_EventoParado before anyone deletes the session, so
    // joining it only collects a thread that has already returned.
    m_pThread.reset();
    CloseSockets();
}

void CModTCP_Session::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteSessionTrace(m_ModoDesarrollo.load(std::memory_order_relaxed), m_SessionSocket.Get(),
                      m_ClientSocket.Get(), m_Linea, format, args);
    va_end(args);
}

void CModTCP_Session::Start() {
    if (m_pThread) return;
    m_EventoParar.Reset();
    auto thread = std::make_unique<platform::Thread>();
    if (!thread->Create([this] { SessionThread(this); }, platform::ThreadPriority::kNormal)) {
        // Without a thread the session still has to end the way the purge
        // expects: both sockets closed and the end event set.
        Log("<IMPOSIBLE CREAR HILO SESION> ERROR %d", errno);
        CloseSockets();
        m_EventoParado.Set();
        return;
    }
    m_pThread = std::move(thread);
    m_pThread->Resume();
}

unsigned CModTCP_Session::SessionThread(CModTCP_Session* session) {
    SocketEvents masterEvents;
    SocketEvents deviceEvents;
    session->m_pDeviceEvents = &deviceEvents;
    if (!masterEvents.Select(session->m_SessionSocket.Get(), platform::kFdRead | platform::kFdClose)) {
        session->Log("WSAEventSelect(Sesion) error %d", errno);
    } else {
        session->OpenClient(deviceEvents);
        session->RunLoop(masterEvents, deviceEvents);
    }
    session->Log("LOOP STOP");
    deviceEvents.Clear();
    masterEvents.Clear();
    session->m_pDeviceEvents = nullptr;
    session->CloseSockets();
    // Last act: from here on the owner may delete the session.
    session->m_EventoParado.Set();
    return 0;
}

void CModTCP_Session::RunLoop(SocketEvents& masterEvents, SocketEvents& deviceEvents) {
    unsigned char masterBuffer[kMasterBufferSize];
    unsigned char deviceBuffer[kDeviceBufferSize];
    NetworkEvents report;
    platform::Waitable* const waitSet[] = {&m_EventoParar, &masterEvents, &deviceEvents};

    while (m_SessionSocket.IsValid()) {
        int result = platform::WaitAny(waitSet, m_IdleTimeoutMs);
        if (result == 0) break;
        if (result == 1) {
            if (OnMasterEvents(masterEvents, report, masterBuffer)) break;
        } else if (result == 2) {
            if (OnDeviceEvents(deviceEvents, report, deviceBuffer)) break;
        } else if (result == platform::kWaitTimeout) {
            Log("TIMEOUT 2");
            break;
        } else if (result == platform::kWaitFailed) {
            Log("WSAEventSelect WSA_WAIT_FAILED: %d", errno);
        }
    }
}

// Returns true when the session is to end.
bool CModTCP_Session::OnMasterEvents(SocketEvents& masterEvents, NetworkEvents& report,
                                     unsigned char* buffer) {
    if (!masterEvents.Enumerate(report)) {
        int err = errno;
        Log("WSAEnumNetworkEvent(sesion): %d lNetworkEvent %X", err, report.events);
        report.events = 0;
        return err == ENOTSOCK;
    }
    if (report.events & platform::kFdClose) {
        Log("FIN SESION");
        return true;
    }
    if (report.events & platform::kFdRead) {
        long n = platform::RecvSocket(m_SessionSocket.Get(), buffer, kMasterBufferSize);
        if (n <= 0) {
            Log("recv() error %d\n", n == 0 ? 0 : errno);
            return false;
        }
        Log("SESSION RX(%d)", static_cast<int>(n));
        if (m_Conectado)
            SendClient(static_cast<int>(n), buffer);
        else
            HoldBack(static_cast<int>(n), buffer);
    }
    return false;
}

bool CModTCP_Session::OnDeviceEvents(SocketEvents& deviceEvents, NetworkEvents& report,
                                     unsigned char* buffer) {
    if (!deviceEvents.Enumerate(report)) {
        Log("WSAEnumNetworkEvents(cli) error %ld <%X>", static_cast<long>(errno), report.events);
        report.events = 0;
        return false;
    }
    if (report.events & platform::kFdConnect) {
        if (report.connectError != 0) {
            Log("Cliente: %s:%d <ERROR CONEXION %d>", m_ClientIPAddress.c_str(), m_ClientPort,
                report.connectError);
            return true;
        }
        Log("Cliente: %s:%d <CONECTADO>", m_ClientIPAddress.c_str(), m_ClientPort);
        m_Conectado = true;
        SendHeldBack();
        return false;
    }
    if (report.events & platform::kFdClose) {
        Log("FIN CONEXION CLIENTE");
        m_Conectado = false;
        return true;
    }
    if ((report.events & platform::kFdRead) && m_ClientSocket.IsValid()) {
        long n = platform::RecvSocket(m_ClientSocket.Get(), buffer, kDeviceBufferSize);
        if (n <= 0) {
            Log("ERROR LECTURA CLIENTE");
            return false;
        }
        Log("CLIENT RX(%d)", static_cast<int>(n));
        SendSession(static_cast<int>(n), buffer);
    }
    return false;
}

void CModTCP_Session::HoldBack(int len, const unsigned char* data) {
    // A master that keeps sending while the device never answers the connect
    // must not grow the session without limit.
    if (m_Msgs.size() >= kMaxHeldRequests) {
        Log("SESSION RX(%d) DESCARTADO: %d PETICIONES EN ESPERA", len,
            static_cast<int>(m_Msgs.size()));
        return;
    }
    std::unique_ptr<CMsg> msg(new (std::nothrow) CMsg(len, data));
    if (!msg) return;
    try {
        m_Msgs.push_back(std::move(msg));
    } catch (const std::bad_alloc&) {
    }
}

void CModTCP_Session::SendHeldBack() {
    // In order of arrival, each at most once. A failed send clears
    // m_Conectado, so SendClient drops the records that follow unsent.
    for (std::unique_ptr<CMsg>& msg : m_Msgs) {
        SendClient(msg->m_Len, msg->m_pData.get());
        msg.reset();
    }
    m_Msgs.clear();
}

bool CModTCP_Session::OpenClient(SocketEvents& deviceEvents) {
    if (m_ClientSocket.IsValid()) return true;
    m_Conectado = false;
    int fd = platform::CreateTcpSocket();
    if (fd == platform::kInvalidSocket) {
        Log("<IMPOSIBLE CREAR SOCKET CLIENTE> ERROR %ld ", static_cast<long>(errno));
        return false;
    }
    m_ClientSocket.Reset(fd);
    if (!deviceEvents.Select(fd, platform::kFdRead | platform::kFdConnect | platform::kFdClose)) {
        Log("WSAEventSelect(Cliente) error %ld", static_cast<long>(errno));
        return false;
    }
    return ConnectClient(deviceEvents);
}

bool CModTCP_Session::ConnectClient(SocketEvents& deviceEvents) {
    if (!m_ClientSocket.IsValid()) return false;
    Log("Cliente: %s:%d <PIDIENDO CONEXION>", m_ClientIPAddress.c_str(), m_ClientPort);
    std::uint32_t address =
        platform::InetAddr(m_ClientIPAddress.empty() ? "127.0.0.1" : m_ClientIPAddress);
    int err = deviceEvents.Connect(address, static_cast<std::uint16_t>(m_ClientPort & 0xFFFF));
    if (err == 0) return true;
    Log("Error connect %ld", static_cast<long>(err));
    deviceEvents.Clear();
    m_ClientSocket.Close();
    return false;
}

void CModTCP_Session::CloseSockets() {
    Log("CLOSE SOCKETS");
    m_SessionSocket.Close();
    m_Conectado = false;
    if (m_ClientSocket.IsValid()) {
        // The selection must forget the number before it can be reused.
        if (m_pDeviceEvents) m_pDeviceEvents->Clear();
        m_ClientSocket.Close();
    }
}

bool CModTCP_Session::SendClient(int len, unsigned char* data) {
    if (!m_Conectado) return true;
    int offsetInputs = m_pServer ? m_pServer->m_OffsetInputs : 0;
    int offsetCoils = m_pServer ? m_pServer->m_OffsetCoils : 0;
    if (!PrepareRequest(len, data, offsetInputs, offsetCoils)) return false;
    long sent = platform::SendSocket(m_ClientSocket.Get(), data, len);
    if (sent < 0) {
        Log("Imposible enviar a cliente %ld", static_cast<long>(errno));
        CloseSockets();
        return false;
    }
    Log("CLIENT TX(%ld)", sent);
    return true;
}

bool CModTCP_Session::SendSession(int len, const unsigned char* data) {
    long sent = platform::SendSocket(m_SessionSocket.Get(), data, len);
    if (sent < 0) {
        Log("Imposible enviar %ld", static_cast<long>(errno));
        CloseSockets();
        return false;
    }
    Log("SESSION TX(%ld)", sent);
    return true;
}
