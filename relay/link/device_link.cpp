// The Modbus/TCP device link: connect, TLS handshake, sends, reachability.
//
// An attempt goes closed -> connecting -> (handshaking ->) up; any failure
// on the way closes the descriptor, counts the failure and shows the line as
// "EL R7K NO CONECTA", and the next success shows it listening again. The
// traces keep the words the relay always wrote for its device connection,
// under the owner's name for it ("Cliente", "Compartida").
#include "relay/link/device_link.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <cerrno>

#include "log/event_log.h"
#include "relay/line/line_context.h"
#include "relay/io/pending_bytes.h"

namespace {

constexpr std::uint32_t kErrorEvents = EPOLLERR | EPOLLHUP;

class TcpDeviceLink final : public DeviceLink {
  public:
    TcpDeviceLink(platform::EventLoop& loop, platform::EventLoop::Handler& handler, int tag,
                  LineContext* line, LinkTracer& tracer, DeviceLinkSettings settings)
        : m_Loop(loop),
          m_Handler(handler),
          m_Tag(tag),
          m_Line(line),
          m_Tracer(tracer),
          m_Settings(std::move(settings)) {
        if (m_Settings.tls && !m_Settings.tls->Loaded()) m_Settings.tls = nullptr;
        if (m_Settings.keepReserve) TakeReserve();
    }
    ~TcpDeviceLink() override { Close(); }

    Event Open() override;
    Event OnReady(std::uint32_t events) override;
    std::int64_t DeadlineMs() const override {
        return Opening() && m_Settings.connectLimitMs > 0 ? m_DeadlineMs : -1;
    }
    Event OnDeadline(std::int64_t nowMs) override;
    bool Send(const unsigned char* data, std::size_t length) override;
    SessionChannel::Io Read(unsigned char* buffer, std::size_t size) override;
    bool HasPending() const override { return m_Channel.HasPending(); }
    bool Tls() const override { return m_Channel.Tls(); }
    const std::string& FailureText() const override { return m_Channel.FailureText(); }
    void Watch(bool reading) override;
    void Close() override;
    bool Up() const override { return m_Phase == Phase::up; }
    bool Opening() const override {
        return m_Phase == Phase::connecting || m_Phase == Phase::handshaking;
    }
    std::size_t Waiting() const override { return m_Waiting.Size(); }
    int Descriptor() const override { return m_Socket.Get(); }
    int TracedDescriptor() const override { return m_Traced; }

  private:
    enum class Phase { closed, connecting, handshaking, up };

    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    Event ConnectOutcome(int err);
    Event StepHandshake();
    Event Connected();
    Event AttemptFailed();
    bool Flush();
    long SendNow(const unsigned char* data, std::size_t length);
    void SetInterest(std::uint32_t events);
    void Count(CLineaStats::Field counter, std::uint64_t n = 1);
    void NoteReachable(bool reachable);
    // What the status page shows as the line's last failure.
    void NoteConnectFailure(int err);
    void NoteDescriptors(bool starved, int err);
    // The line's name as its records show it after the number, or nothing.
    std::string Named() const { return m_Line ? NameBeside(m_Line->Settings().m_Nombre) : ""; }
    void TakeReserve();
    void Drop();

    platform::EventLoop& m_Loop;
    platform::EventLoop::Handler& m_Handler;
    int m_Tag;
    LineContext* m_Line;
    LinkTracer& m_Tracer;
    DeviceLinkSettings m_Settings;
    platform::SocketHandle m_Socket;
    platform::Descriptor m_Reserve;
    SessionChannel m_Channel;
    PendingBytes m_Waiting;
    Phase m_Phase = Phase::closed;
    std::uint32_t m_Interest = 0;
    std::uint32_t m_HandshakeWants = 0;
    std::int64_t m_DeadlineMs = 0;
    bool m_ReadAny = false;  // some bytes came on this connection
    bool m_Starved = false;  // the last connect found no descriptor
    // The descriptor the owner's traces show: the connection's, kept after a
    // failed attempt or send until the owner closes the link, as a socket
    // that stayed open until then would show it.
    int m_Traced = -1;
};

void TcpDeviceLink::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_Tracer.LinkTrace(format, args);
    va_end(args);
}

DeviceLink::Event TcpDeviceLink::Open() {
    if (m_Phase != Phase::closed) return Event::none;
    // The spare goes just before the socket is made, so that the socket can
    // take its number, and is taken again at once (it fails, harmlessly,
    // when no number is left).
    m_Reserve.Close();
    const int fd = platform::CreateTcpSocket(true);
    const int err = errno;
    if (m_Settings.keepReserve) TakeReserve();
    if (fd == platform::kInvalidSocket) {
        Trace("<IMPOSIBLE CREAR SOCKET CLIENTE> ERROR %ld ", static_cast<long>(err));
        // Another failure (no buffers, no memory) neither starts nor ends a
        // lack of descriptors: only a socket made ends it.
        if (err == EMFILE || err == ENFILE) NoteDescriptors(true, err);
        Count(&CLineaCounters::deviceConnects);
        Count(&CLineaCounters::deviceConnectFailures);
        return Event::failed;
    }
    NoteDescriptors(false, 0);
    m_Socket.Reset(fd);
    m_Traced = fd;
    // A burst of requests must not wait behind the device's delayed ACK.
    platform::SetNoDelay(fd);
    m_Channel.Attach(fd);
    m_Interest = EPOLLOUT;
    if (!m_Channel.Join(m_Loop, m_Handler, m_Tag, m_Interest, false)) {
        Trace("WSAEventSelect(Cliente) error %ld", static_cast<long>(errno));
        Drop();
        return Event::failed;
    }
    Trace("%s: %s:%d <PIDIENDO CONEXION>", m_Settings.name, m_Settings.address.c_str(),
          m_Settings.port);
    Count(&CLineaCounters::deviceConnects);
    m_Phase = Phase::connecting;
    m_DeadlineMs = m_Loop.NowMs() + m_Settings.connectLimitMs;
    const std::uint32_t address = platform::InetAddr(m_Settings.address);
    const int started =
        platform::StartConnect(fd, address, static_cast<std::uint16_t>(m_Settings.port & 0xFFFF));
    if (started == 0) return Event::none;
    // An outcome that the call reports at once (refused, unreachable) is
    // taken as the socket's writability would have given it.
    if (platform::IsConnectOutcome(started)) return ConnectOutcome(started);
    Trace("Error connect %ld", static_cast<long>(started));
    return AttemptFailed();
}

DeviceLink::Event TcpDeviceLink::ConnectOutcome(int err) {
    if (err != 0) {
        Trace("%s: %s:%d <ERROR CONEXION %d>", m_Settings.name, m_Settings.address.c_str(),
              m_Settings.port, err);
        NoteConnectFailure(err);
        return AttemptFailed();
    }
    if (m_Settings.tls == nullptr) return Connected();
    // The device must show a certificate from m_CACliente that names the
    // address the line connects to.
    if (!m_Channel.StartTls(*m_Settings.tls, m_Settings.address)) {
        Trace("%s: %s:%d <IMPOSIBLE CREAR CONEXION TLS>", m_Settings.name,
              m_Settings.address.c_str(), m_Settings.port);
        return AttemptFailed();
    }
    m_Phase = Phase::handshaking;
    return StepHandshake();
}

DeviceLink::Event TcpDeviceLink::StepHandshake() {
    switch (m_Channel.Handshake()) {
        case relay::TlsStep::wantRead:
            m_HandshakeWants = EPOLLIN;
            SetInterest(m_HandshakeWants);
            return Event::none;
        case relay::TlsStep::wantWrite:
            m_HandshakeWants = EPOLLOUT;
            SetInterest(m_HandshakeWants);
            return Event::none;
        case relay::TlsStep::failed:
            Trace("%s: %s:%d <ERROR TLS: %s>", m_Settings.name, m_Settings.address.c_str(),
                  m_Settings.port, m_Channel.FailureText().c_str());
            Count(&CLineaCounters::tlsHandshakeFailures);
            if (m_Line && m_Line->AllowMainLogRecord(platform::InetAddr(m_Settings.address),
                                                  LineContext::About::device))
                LineContext::LogMain("ERROR TLS CON EL EQUIPO %s:%d Linea %d%s: %s",
                                     m_Settings.address.c_str(), m_Settings.port, m_Settings.linea,
                                     Named().c_str(),
                                     m_Channel.FailureText().c_str());
            if (m_Line)
                m_Line->Stats().lastFailure.Set("ERROR TLS CON EL EQUIPO %s:%d: %s",
                                                m_Settings.address.c_str(), m_Settings.port,
                                                m_Channel.FailureText().c_str());
            return AttemptFailed();
        case relay::TlsStep::done:
            break;
    }
    return Connected();
}

DeviceLink::Event TcpDeviceLink::Connected() {
    Trace("%s: %s:%d <CONECTADO>", m_Settings.name, m_Settings.address.c_str(), m_Settings.port);
    NoteReachable(true);
    m_Phase = Phase::up;
    m_HandshakeWants = 0;
    m_Channel.Established();
    SetInterest(EPOLLIN);
    return Event::up;
}

DeviceLink::Event TcpDeviceLink::AttemptFailed() {
    Count(&CLineaCounters::deviceConnectFailures);
    NoteReachable(false);
    Drop();
    return Event::failed;
}

DeviceLink::Event TcpDeviceLink::OnReady(std::uint32_t events) {
    switch (m_Phase) {
        case Phase::closed:
            return Event::none;
        case Phase::connecting:
            if (!(events & (EPOLLOUT | kErrorEvents))) return Event::none;
            return ConnectOutcome(platform::SocketError(m_Socket.Get()));
        case Phase::handshaking:
            return StepHandshake();
        case Phase::up:
            break;
    }
    const bool readable = (events & (EPOLLIN | kErrorEvents)) != 0;
    const bool writable = (events & EPOLLOUT) != 0;
    // A send that the loop's stream had taken and that failed later fails
    // here, as it would have at once on readiness.
    if (m_Channel.SendFailed() && SendNow(nullptr, 0) < 0) return Event::lost;
    // Under TLS a write may wait for the device's bytes, and a read for room
    // to send.
    if (!m_Waiting.Empty() && (writable || (readable && m_Channel.WriteWantsRead())) && !Flush())
        return Event::lost;
    if (readable || (writable && m_Channel.ReadWantsWrite())) return Event::readable;
    return Event::none;
}

DeviceLink::Event TcpDeviceLink::OnDeadline(std::int64_t nowMs) {
    if (DeadlineMs() < 0 || nowMs < m_DeadlineMs) return Event::none;
    // A device that never answers the connect (or stalls the handshake) is
    // given up like one that refuses it, rather than left to the kernel's
    // connect time-out of minutes.
    Trace("%s: %s:%d <ERROR CONEXION %d>", m_Settings.name, m_Settings.address.c_str(),
          m_Settings.port, ETIMEDOUT);
    NoteConnectFailure(ETIMEDOUT);
    return AttemptFailed();
}

bool TcpDeviceLink::Send(const unsigned char* data, std::size_t length) {
    if (m_Phase != Phase::up) return false;
    Count(&CLineaCounters::bytesToDevice, length);
    const PendingBytes::Outcome outcome = m_Waiting.SendOrKeep(
        data, length, [this](const unsigned char* bytes, std::size_t n) { return SendNow(bytes, n); });
    if (outcome.taken >= 0) Trace("%s TX(%ld)", m_Settings.sendName, outcome.taken);
    switch (outcome.kind) {
        case PendingBytes::Outcome::sendFailed:
            return false;
        case PendingBytes::Outcome::noMemory:
            // The connection cannot go on without cutting a request: it is
            // closed, as after a failed send.
            Trace("%s: SIN MEMORIA PARA %d BYTES EN ESPERA", m_Settings.sendFailure,
                  static_cast<int>(m_Waiting.Size() + outcome.unkept));
            Drop();
            return false;
        case PendingBytes::Outcome::partly:
            SetInterest(m_Interest | (m_Channel.WriteWantsRead() ? EPOLLIN : EPOLLOUT));
            return true;
        default:
            return true;
    }
}

// What waits leaves one request (or what is left of one) per send, as it
// would have without the wait; a send the device takes only part of ends
// the flush until there is room again.
bool TcpDeviceLink::Flush() {
    return m_Waiting.FlushWith(
        true, [this](const unsigned char* bytes, std::size_t n) { return SendNow(bytes, n); },
        [this](long sent) { Trace("%s TX(%ld)", m_Settings.sendName, sent); });
}

// One send: the count taken (0 when nothing now), or -1 after a failure,
// traced, with the link closed. What was traced before it is in the file
// before the device can see the bytes.
long TcpDeviceLink::SendNow(const unsigned char* data, std::size_t length) {
    g_EventosFile.FlushBatch();
    const SessionChannel::Io io = m_Channel.Send(data, length);
    if (io.status == SessionChannel::failed || io.status == SessionChannel::closed) {
        // Plain sockets name the error number, as they always did; TLS names
        // the reason (never any key material).
        if (m_Channel.Tls())
            Trace("%s: %s", m_Settings.sendFailure,
                  io.status == SessionChannel::closed ? "conexion cerrada"
                                                      : m_Channel.FailureText().c_str());
        else
            Trace("%s %ld", m_Settings.sendFailure, static_cast<long>(io.error));
        Drop();
        return -1;
    }
    return static_cast<long>(io.count);
}

SessionChannel::Io TcpDeviceLink::Read(unsigned char* buffer, std::size_t size) {
    const SessionChannel::Io io = m_Channel.Recv(buffer, size);
    if (io.status == SessionChannel::ok) {
        m_ReadAny = true;
        Count(&CLineaCounters::bytesFromDevice, io.count);
    } else if (io.status == SessionChannel::failed && m_Channel.Tls() && !m_ReadAny) {
        // Under TLS 1.3 a device that refuses the relay's certificate says so
        // at the first read after the handshake.
        Count(&CLineaCounters::tlsHandshakeFailures);
    }
    return io;
}

void TcpDeviceLink::Watch(bool reading) {
    if (m_Phase != Phase::up) return;  // the attempt keeps its own interest
    std::uint32_t events = 0;
    if (reading) events |= m_Channel.ReadWantsWrite() ? EPOLLOUT : EPOLLIN;
    if (!m_Waiting.Empty()) events |= m_Channel.WriteWantsRead() ? EPOLLIN : EPOLLOUT;
    SetInterest(events);
}

void TcpDeviceLink::SetInterest(std::uint32_t events) {
    if (events == m_Interest || !m_Socket.IsValid()) return;
    m_Interest = events;
    m_Channel.Watch(events);
}

void TcpDeviceLink::Close() {
    Drop();
    m_Traced = -1;
}

// Closed by the link itself, after a failure: the traces keep showing the
// descriptor until the owner's Close.
void TcpDeviceLink::Drop() {
    m_Channel.Close();
    m_Socket.Close();  // leaves the epoll set with it
    m_Waiting.Release();
    m_Phase = Phase::closed;
    m_Interest = 0;
    m_HandshakeWants = 0;
    m_ReadAny = false;
    if (m_Settings.keepReserve) TakeReserve();
}

void TcpDeviceLink::Count(CLineaStats::Field counter, std::uint64_t n) {
    if (m_Line) m_Line->Count(counter, n);
}

// The line shows "EL R7K NO CONECTA" while the last attempt failed (also
// over "no responde"), and its listening state again after a success.
void TcpDeviceLink::NoteReachable(bool reachable) {
    if (!m_Line) return;
    if (reachable)
        m_Line->ChangeState(kEstadoNoConecta, kEstadoCargada);
    else
        m_Line->ChangeState({kEstadoCargada, kEstadoNoResponde}, kEstadoNoConecta);
}

void TcpDeviceLink::NoteConnectFailure(int err) {
    if (m_Line)
        m_Line->Stats().lastFailure.Set("ERROR %d <CONEXION CON EL EQUIPO %s:%d>", err,
                                        m_Settings.address.c_str(), m_Settings.port);
}

// A link that keeps a spare writes a lack of descriptors to the main log
// once when it starts and once when a socket is made again.
void TcpDeviceLink::NoteDescriptors(bool starved, int err) {
    if (!m_Settings.keepReserve || starved == m_Starved) return;
    m_Starved = starved;
    if (starved)
        LineContext::LogMain(
            "FALTAN DESCRIPTORES: IMPOSIBLE CONECTAR CON EL EQUIPO %s:%d Linea %d%s (ERROR %d)",
            m_Settings.address.c_str(), m_Settings.port, m_Settings.linea, Named().c_str(), err);
    else
        LineContext::LogMain("DESCRIPTORES RECUPERADOS: CONEXION CON EL EQUIPO %s:%d Linea %d%s",
                             m_Settings.address.c_str(), m_Settings.port, m_Settings.linea,
                             Named().c_str());
}

void TcpDeviceLink::TakeReserve() {
    if (m_Reserve.IsValid()) return;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) m_Reserve.Reset(fd);
}

}  // namespace

std::unique_ptr<DeviceLink> MakeDeviceLink(platform::EventLoop& loop,
                                           platform::EventLoop::Handler& handler, int tag,
                                           LineContext* line, LinkTracer& tracer,
                                           DeviceLinkSettings settings) {
    return std::unique_ptr<DeviceLink>(
        new (std::nothrow) TcpDeviceLink(loop, handler, tag, line, tracer, std::move(settings)));
}
