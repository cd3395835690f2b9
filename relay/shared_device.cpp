// The shared device connection's queue, link and timer.
//
// One timer serves every deadline of the connection: the oldest outstanding
// request's reply limit (requests are sent in order with one limit, so the
// front of m_InFlight is always the first to expire), the end of the settling
// wait or of the back-off, and the end of the pause between requests. It is
// re-armed for the earliest of them after every change.
#include "relay/shared_device.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "log/event_log.h"
#include "log/trace.h"
#include "relay/modbus_exception.h"
#include "relay/refresh_status.h"
#include "relay/request_check.h"
#include "relay/server.h"
#include "relay/session_loops.h"

CSharedDevice::CSharedDevice(CModTCP_Server& server, SessionLoop& loop)
    : m_Server(server), m_Loop(loop) {}

CSharedDevice::~CSharedDevice() = default;

bool CSharedDevice::Shutdown(int timeoutMs) {
    auto done = std::make_shared<platform::Signal>();
    if (!m_Loop.loop.Post([this, done] {
            ShutdownInLoop();
            done->Set();
        }))
        return false;
    return done->Wait(timeoutMs);
}

void CSharedDevice::ShutdownInLoop() {
    Close();
    m_Queue.clear();
    m_InFlight.clear();
    m_Masters = 0;
    m_Link = Link::kDown;
    m_BackoffMs = kBackoffFirstMs;
    m_LastReplyEndMs = -1;
    m_Loop.loop.Disarm(*this);
}

void CSharedDevice::Attach(CModTCP_Session*) { ++m_Masters; }

// The master's requests go with it: queued ones are never sent, and the
// replies to outstanding ones are dropped when they come.
void CSharedDevice::Detach(CModTCP_Session* session) {
    if (m_Masters > 0) --m_Masters;
    std::erase_if(m_Queue, [session](const Request& r) { return r.session == session; });
    for (Request& request : m_InFlight)
        if (request.session == session) request.session = nullptr;
    if (m_Masters == 0) {
        // Nobody to serve: the device's only connection is given back.
        Close();
        m_Link = Link::kDown;
        m_BackoffMs = kBackoffFirstMs;
        m_InFlight.clear();
        ArmTimer();
    }
}

void CSharedDevice::Submit(CModTCP_Session* session, unsigned char* adu, std::size_t length) {
    Request request{};
    request.session = session;
    request.masterTid = static_cast<std::uint16_t>(ReadWordBE(adu));
    request.length = length;
    std::copy(adu, adu + length, request.adu.begin());
    if (!PrepareRequest(static_cast<int>(length), request.adu.data(), m_Server.m_OffsetInputs,
                        m_Server.m_OffsetCoils)) {
        m_Server.m_Stats.Add(m_Server.m_Stats.requestsDroppedCheck);
        return;
    }
    if (m_Queue.size() >= static_cast<std::size_t>(std::max(m_Server.m_MaxCola, 1))) {
        Answer(request, relay::kExceptionPathUnavailable, "COMPARTIDA COLA LLENA TID %u: EXCEPCION 0A");
        return;
    }
    if (m_Link == Link::kBackoff) {
        Answer(request, relay::kExceptionPathUnavailable, "COMPARTIDA SIN CONEXION TID %u: EXCEPCION 0A");
        return;
    }
    try {
        m_Queue.push_back(request);
    } catch (const std::bad_alloc&) {
        Answer(request, relay::kExceptionPathUnavailable, "COMPARTIDA COLA LLENA TID %u: EXCEPCION 0A");
        return;
    }
    session->Log("COMPARTIDA EN COLA TID %u (%d EN COLA)", request.masterTid,
                 static_cast<int>(m_Queue.size()));
    if (m_Link == Link::kDown) Connect();
    Pump();
}

// The relay's own answer to a request: the master's transaction id and unit
// with the exception code.
void CSharedDevice::Answer(Request& request, unsigned char code, const char* trace) {
    if (request.session == nullptr) return;
    request.session->Log(trace, request.masterTid, request.deviceTid);
    WriteWordBE(request.adu.data(), request.masterTid);
    unsigned char reply[relay::kExceptionAduSize];
    std::size_t n = relay::BuildException(request.adu.data(), request.length, code, reply);
    if (n > 0) request.session->DeliverReply(reply, n);
}

void CSharedDevice::AnswerAll(std::deque<Request>& requests, unsigned char code, const char* trace) {
    // Answering may end a session (a failed send), which detaches it and
    // edits these very lists: take them out first.
    std::deque<Request> answered;
    answered.swap(requests);
    for (Request& request : answered) Answer(request, code, trace);
}

void CSharedDevice::Connect() {
    int fd = platform::CreateTcpSocket(true);
    m_Server.m_Stats.Add(m_Server.m_Stats.deviceConnects);
    m_Server.Log("Compartida: %s:%d <PIDIENDO CONEXION>", m_Server.m_ClientIPAddress.c_str(),
                 m_Server.m_ClientPort);
    if (fd == platform::kInvalidSocket) {
        m_Server.LogError("<IMPOSIBLE CREAR SOCKET CLIENTE> ERROR %ld ", static_cast<long>(errno));
        AttemptFailed();
        return;
    }
    m_Socket.Reset(fd);
    m_Interest = EPOLLOUT;
    std::uint32_t address = platform::InetAddr(
        m_Server.m_ClientIPAddress.empty() ? "127.0.0.1" : m_Server.m_ClientIPAddress);
    int err = m_Loop.loop.Add(fd, this, 0, m_Interest)
                  ? platform::StartConnect(fd, address,
                                           static_cast<std::uint16_t>(m_Server.m_ClientPort & 0xFFFF))
                  : errno;
    if (err != 0) {
        ConnectFailed(err);
        return;
    }
    // A device that never answers the connect is treated like one that
    // refuses it once the reply limit has passed: the queue is answered and
    // the back-off starts, rather than masters waiting on the kernel's own
    // connect time-out of minutes.
    m_Link = Link::kConnecting;
    m_LinkUntilMs = m_Loop.loop.NowMs() + std::max(m_Server.m_TiempoRespuesta, kBackoffFirstMs);
    ArmTimer();
}

void CSharedDevice::OnConnected() {
    m_Server.Log("Compartida: %s:%d <CONECTADO>", m_Server.m_ClientIPAddress.c_str(),
                 m_Server.m_ClientPort);
    m_BackoffMs = kBackoffFirstMs;
    SetState(kEstadoNoConecta, kEstadoCargada);
    m_Interest = EPOLLIN;
    m_Loop.loop.Modify(m_Socket.Get(), this, 0, m_Interest);
    // Slow converters want a moment after the connection before the first
    // request.
    if (m_Server.m_EsperaConexion > 0) {
        m_Link = Link::kSettling;
        m_LinkUntilMs = m_Loop.loop.NowMs() + m_Server.m_EsperaConexion;
        ArmTimer();
    } else {
        m_Link = Link::kUp;
        Pump();
    }
}

void CSharedDevice::ConnectFailed(int err) {
    m_Server.LogError("Compartida: %s:%d <ERROR CONEXION %d>", m_Server.m_ClientIPAddress.c_str(),
                      m_Server.m_ClientPort, err);
    AttemptFailed();
}

// A connect attempt failed: the back-off starts and every waiting request is
// answered, 0x0A for the queued ones.
void CSharedDevice::AttemptFailed() {
    Close();
    m_Server.m_Stats.Add(m_Server.m_Stats.deviceConnectFailures);
    SetState(kEstadoCargada, kEstadoNoConecta);
    SetState(kEstadoNoResponde, kEstadoNoConecta);
    m_Link = Link::kBackoff;
    m_LinkUntilMs = m_Loop.loop.NowMs() + m_BackoffMs;
    m_BackoffMs = std::min(m_BackoffMs * 2, kBackoffMaxMs);
    AnswerAll(m_InFlight, relay::kExceptionNoResponse, "COMPARTIDA SIN RESPUESTA TID %u -> %u: EXCEPCION 0B");
    AnswerAll(m_Queue, relay::kExceptionPathUnavailable, "COMPARTIDA SIN CONEXION TID %u: EXCEPCION 0A");
    ArmTimer();
}

// A connection that was up is gone. It is made again at once; its
// outstanding requests get 0x0B (the device may have acted on them, so they
// are never sent twice), while the queued ones wait for the new connection.
void CSharedDevice::Lost(const char* why) {
    Close();
    m_Server.Log("%s", why);
    m_Link = Link::kDown;
    AnswerAll(m_InFlight, relay::kExceptionNoResponse, "COMPARTIDA SIN RESPUESTA TID %u -> %u: EXCEPCION 0B");
    if (m_Masters > 0 && !m_Queue.empty()) Connect();
    ArmTimer();
}

void CSharedDevice::Close() {
    if (m_Socket.IsValid()) m_Socket.Close();  // leaves the epoll set with it
    m_Framer.Drop();
    m_ToDevice.Release();
    m_Interest = 0;
}

void CSharedDevice::Pump() {
    if (m_Link != Link::kUp) {
        ArmTimer();
        return;
    }
    const std::int64_t now = m_Loop.loop.NowMs();
    const std::size_t maxInFlight = static_cast<std::size_t>(std::max(m_Server.m_PeticionesEnVuelo, 1));
    while (!m_Queue.empty() && m_InFlight.size() < maxInFlight) {
        // The pause runs from the end of the last reply, so with it only one
        // request is ever outstanding.
        if (m_Server.m_PausaPeticiones > 0 &&
            (!m_InFlight.empty() || (m_LastReplyEndMs >= 0 && now < PauseEndMs())))
            break;
        Request request = m_Queue.front();
        m_Queue.pop_front();
        // A fresh id that no outstanding request uses.
        do {
            request.deviceTid = m_NextTid++;
        } while (std::any_of(m_InFlight.begin(), m_InFlight.end(),
                             [&](const Request& r) { return r.deviceTid == request.deviceTid; }));
        WriteWordBE(request.adu.data(), request.deviceTid);
        request.deadlineMs = now + m_Server.m_TiempoRespuesta;
        request.sentUs = platform::MonotonicUs();
        m_ToDevice.Append(request.adu.data(), request.length);
        m_Server.m_Stats.Add(m_Server.m_Stats.requestsForwarded);
        m_Server.m_Stats.Add(m_Server.m_Stats.bytesToDevice, request.length);
        if (request.session)
            request.session->Log("COMPARTIDA ENVIADA TID %u -> %u", request.masterTid, request.deviceTid);
        m_InFlight.push_back(request);
    }
    if (!m_ToDevice.Empty() && !Flush()) return;
    UpdateInterest();
    ArmTimer();
}

bool CSharedDevice::Flush() {
    g_EventosFile.FlushBatch();  // the traces of these requests before the device sees them
    long sent = platform::SendSocket(m_Socket.Get(), m_ToDevice.Data(), static_cast<long>(m_ToDevice.Size()));
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        m_Server.LogError("Compartida: imposible enviar %ld", static_cast<long>(errno));
        Lost("FIN CONEXION COMPARTIDA");
        return false;
    }
    if (sent > 0) m_ToDevice.Consume(static_cast<std::size_t>(sent));
    return true;
}

void CSharedDevice::UpdateInterest() {
    if (!m_Socket.IsValid() || m_Link == Link::kConnecting) return;
    std::uint32_t wanted = EPOLLIN | (m_ToDevice.Empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    if (wanted != m_Interest) {
        m_Interest = wanted;
        m_Loop.loop.Modify(m_Socket.Get(), this, 0, wanted);
    }
}

void CSharedDevice::Dispatch(const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) {
    const std::uint32_t events = ready[0];
    if (!m_Socket.IsValid() || events == 0) return;
    if (m_Link == Link::kConnecting) {
        int err = platform::SocketError(m_Socket.Get());
        if (err != 0) {
            ConnectFailed(err);
        } else if (events & EPOLLOUT) {
            OnConnected();
        }
        return;
    }
    if ((events & EPOLLOUT) && !m_ToDevice.Empty() && !Flush()) return;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        unsigned char* buffer = m_Loop.loop.Scratch();
        long n = platform::RecvSocket(m_Socket.Get(), buffer, kDeviceBufferSize);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            Lost("FIN CONEXION CLIENTE COMPARTIDA");
            return;
        }
        if (n > 0) {
            m_Server.m_Stats.Add(m_Server.m_Stats.bytesFromDevice, static_cast<std::uint64_t>(n));
            bool bad = false;
            m_Framer.Feed(
                buffer, static_cast<std::size_t>(n),
                [this](unsigned char* adu, std::size_t length) { OnReply(adu, length); },
                [&bad](const unsigned char*, std::size_t, const unsigned char*, std::size_t) {
                    bad = true;
                });
            if (bad) {
                // Without framing no reply can be matched any more: start
                // the connection afresh.
                Deliver();
                Lost("COMPARTIDA: RESPUESTA SIN TRAMA MBAP, CONEXION REINICIADA");
                return;
            }
        }
    }
    // The next request goes out before the replies go to their masters, so
    // the device works on it meanwhile.
    Pump();
    Deliver();
}

void CSharedDevice::Deliver() {
    for (Reply& reply : m_Ready)
        reply.session->DeliverReply(reply.adu.data(), reply.length);
    m_Ready.clear();
}

void CSharedDevice::OnReply(unsigned char* adu, std::size_t length) {
    const std::uint16_t tid = static_cast<std::uint16_t>(ReadWordBE(adu));
    auto it = std::find_if(m_InFlight.begin(), m_InFlight.end(),
                           [tid](const Request& r) { return r.deviceTid == tid; });
    if (it == m_InFlight.end()) {
        m_Server.Log("COMPARTIDA RESPUESTA DESCARTADA TID %u: SIN PETICION", tid);
        return;
    }
    Request request = *it;
    m_InFlight.erase(it);
    m_LastReplyEndMs = m_Loop.loop.NowMs();
    m_Server.m_Stats.AddReplyTime(static_cast<std::uint64_t>(platform::MonotonicUs() - request.sentUs));
    SetState(kEstadoNoResponde, kEstadoCargada);
    if (request.session == nullptr) {
        m_Server.Log("COMPARTIDA RESPUESTA DESCARTADA TID %u: MAESTRO CERRADO", tid);
        return;
    }
    WriteWordBE(adu, request.masterTid);
    RestoreEchoedAddress(static_cast<int>(length), adu, m_Server.m_OffsetCoils);
    request.session->Log("COMPARTIDA RESPONDIDA TID %u <- %u", request.masterTid, request.deviceTid);
    Reply& ready = m_Ready.emplace_back();
    ready.session = request.session;
    ready.length = length;
    std::copy(adu, adu + length, ready.adu.begin());
}

void CSharedDevice::OnTimer() {
    const std::int64_t now = m_Loop.loop.NowMs();
    bool expired = false;
    while (!m_InFlight.empty() && m_InFlight.front().deadlineMs <= now) {
        Request request = m_InFlight.front();
        m_InFlight.pop_front();
        expired = true;
        Answer(request, relay::kExceptionNoResponse, "COMPARTIDA SIN RESPUESTA TID %u -> %u: EXCEPCION 0B");
    }
    if (expired) {
        // The queue moves on; late replies to these find nothing and are
        // dropped.
        m_LastReplyEndMs = now;
        SetState(kEstadoCargada, kEstadoNoResponde);
    }
    if (m_Link == Link::kConnecting && now >= m_LinkUntilMs) {
        ConnectFailed(ETIMEDOUT);
        return;
    }
    if (m_Link == Link::kSettling && now >= m_LinkUntilMs) m_Link = Link::kUp;
    if (m_Link == Link::kBackoff && now >= m_LinkUntilMs) {
        m_Link = Link::kDown;
        if (m_Masters > 0) Connect();
    }
    Pump();
}

void CSharedDevice::ArmTimer() {
    std::int64_t deadline = INT64_MAX;
    if (!m_InFlight.empty()) deadline = m_InFlight.front().deadlineMs;
    if (m_Link == Link::kSettling || m_Link == Link::kConnecting ||
        (m_Link == Link::kBackoff && m_Masters > 0))
        deadline = std::min(deadline, m_LinkUntilMs);
    if (m_Link == Link::kUp && !m_Queue.empty() && m_InFlight.empty() && m_Server.m_PausaPeticiones > 0 &&
        m_LastReplyEndMs >= 0)
        deadline = std::min(deadline, PauseEndMs());
    if (deadline == INT64_MAX)
        m_Loop.loop.Disarm(*this);
    else
        m_Loop.loop.Arm(*this, deadline);
}

// The pass clock counts whole milliseconds, so one more makes sure that at
// least the whole pause has passed.
std::int64_t CSharedDevice::PauseEndMs() const {
    return m_LastReplyEndMs + m_Server.m_PausaPeticiones + 1;
}

void CSharedDevice::SetState(int from, int to) {
    int expected = from;
    if (m_Server.m_Estado.compare_exchange_strong(expected, to)) WM_REFRESH_STATUS.Post();
}
