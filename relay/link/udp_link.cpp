// The Modbus/UDP device link; see udp_link.h.
//
// The socket joins the loop on readiness and never becomes a stream: a
// stream's receives run datagrams together, and a datagram is the only
// frame Modbus/UDP has.
#include "relay/link/udp_link.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "log/event_log.h"
#include "relay/line/line_context.h"
#include "relay/modbus/mbap_framer.h"

namespace {

// One datagram more than the largest ADU, so that a longer one is seen as
// too long rather than taken cut.
constexpr std::size_t kDatagramBuffer = MbapFramer::kMaxAdu + 1;

// Sends each Modbus ADU of a batch as its own datagram and gives replies back as plain bytes. Open
// connects the socket and joins the loop, OnReady reports input or errors as readable, and Read
// takes one datagram into m_In and hands it out over as many calls as the owner's buffer needs.
// Output is never queued, so what the kernel does not take is gone. Close also forgets the unread
// rest of a datagram, and Open may follow it.
class UdpDeviceLink final : public DeviceLink {
  public:
    UdpDeviceLink(platform::EventLoop& loop, platform::EventLoop::Handler& handler, int tag,
                  LineContext* line, LinkTracer& tracer, DeviceLinkSettings settings)
        : m_Loop(loop),
          m_Handler(handler),
          m_Tag(tag),
          m_Line(line),
          m_Tracer(tracer),
          m_Settings(std::move(settings)) {}
    ~UdpDeviceLink() override { Close(); }

    Event Open() override;
    // Touches nothing on the socket: an error is reported as readable too, and Read then gets its
    // errno from the receive.
    Event OnReady(std::uint32_t events) override {
        if (!m_Socket.IsValid()) return Event::none;
        return (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? Event::readable : Event::none;
    }
    std::int64_t DeadlineMs() const override { return -1; }
    Event OnDeadline(std::int64_t) override { return Event::none; }
    bool Send(const unsigned char* data, std::size_t length) override;
    SessionChannel::Io Read(unsigned char* buffer, std::size_t size) override;
    // These bytes have already left the socket, so epoll will not announce them; the owner has to
    // go on reading while this is true.
    bool HasPending() const override { return m_OutLength > 0; }
    bool Tls() const override { return false; }
    const std::string& FailureText() const override { return m_NoText; }
    void Watch(bool reading) override;
    void Close() override;
    bool Up() const override { return m_Socket.IsValid(); }
    bool Opening() const override { return false; }
    std::size_t Waiting() const override { return 0; }
    int Descriptor() const override { return m_Socket.Get(); }

  private:
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Count(CLineaStats::Field counter, std::uint64_t n = 1) {
        if (m_Line) m_Line->Count(counter, n);
    }

    platform::EventLoop& m_Loop;
    platform::EventLoop::Handler& m_Handler;
    int m_Tag;
    LineContext* m_Line;
    LinkTracer& m_Tracer;
    DeviceLinkSettings m_Settings;
    platform::SocketHandle m_Socket;
    SessionChannel m_Channel;
    std::uint32_t m_Interest = 0;
    // The last datagram taken, not yet read whole by the owner.
    std::array<unsigned char, kDatagramBuffer> m_In{};
    // The unread part of m_In starts at m_OutStart and is m_OutLength bytes long. "Out" is towards
    // the owner, not the network.
    std::size_t m_OutStart = 0;
    std::size_t m_OutLength = 0;
    const std::string m_NoText;
};

void UdpDeviceLink::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_Tracer.LinkTrace(format, args);
    va_end(args);
}

DeviceLink::Event UdpDeviceLink::Open() {
    // Unlike the serial link, an open socket answers up again, without counting another connect.
    if (m_Socket.IsValid()) return Event::up;
    Count(&CLineaCounters::deviceConnects);
    const int fd = platform::CreateUdpSocket(true);
    if (fd == platform::kInvalidSocket) {
        Trace("<IMPOSIBLE CREAR SOCKET CLIENTE> ERROR %ld ", static_cast<long>(errno));
        Count(&CLineaCounters::deviceConnectFailures);
        return Event::failed;
    }
    // From here the handle owns the descriptor, so the failure path below needs only Close.
    m_Socket.Reset(fd);
    // A connected datagram socket takes datagrams from its peer only.
    const int err = platform::StartConnect(fd, platform::InetAddr(m_Settings.address),
                                           static_cast<std::uint16_t>(m_Settings.port & 0xFFFF));
    m_Channel.Attach(fd);
    m_Interest = EPOLLIN;
    // After a failed connect Join is not tried, so the trace below looks at errno only when Join
    // is what failed.
    if (err != 0 || !m_Channel.Join(m_Loop, m_Handler, m_Tag, m_Interest, false)) {
        Trace("%s: %s:%d <ERROR CONEXION %d>", m_Settings.name, m_Settings.address.c_str(),
              m_Settings.port, err != 0 ? err : errno);
        Count(&CLineaCounters::deviceConnectFailures);
        Close();
        return Event::failed;
    }
    Trace("%s: %s:%d <UDP>", m_Settings.name, m_Settings.address.c_str(), m_Settings.port);
    if (m_Line) m_Line->ChangeState(kEstadoNoConecta, kEstadoCargada);
    return Event::up;
}

// Each whole request of the batch is one datagram. A datagram the kernel
// cannot take now (its buffer full) or that the network refused is lost as
// on the wire: the reply limit answers it, or a retry sends it again.
bool UdpDeviceLink::Send(const unsigned char* data, std::size_t length) {
    // False means that the link is down. True does not promise that every request left: one lost
    // to a full buffer or a refusal still gives true.
    if (!m_Socket.IsValid()) return false;
    g_EventosFile.FlushBatch();
    // AduLength gets no length to check against, so it is asked only while more than a whole
    // header is left. Two 12-byte requests in one batch take length from 24 to 12 to 0, as two
    // datagrams.
    while (length > MbapFramer::kHeaderLength) {
        const std::size_t adu = MbapFramer::AduLength(data);
        // Without a usable length the start of the next request is unknown, so the rest of the
        // batch is left unsent.
        if (adu == 0 || adu > length) break;
        const long sent = platform::SendSocket(m_Socket.Get(), data, static_cast<long>(adu));
        if (sent < 0) {
            // Copied before Trace, whose own calls may change errno.
            const int err = errno;
            Trace("%s %ld", m_Settings.sendFailure, static_cast<long>(err));
            // The errors listed here cost one datagram, and the loop goes on with the next
            // request. Any other closes the socket and leaves the remaining requests unsent.
            if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS && err != ECONNREFUSED) {
                Close();
                return false;
            }
        } else {
            Trace("%s TX(%ld)", m_Settings.sendName, sent);
            // Counted only once sent, unlike the serial link, since nothing is kept here for a
            // later attempt.
            Count(&CLineaCounters::bytesToDevice, adu);
        }
        data += adu;
        length -= adu;
    }
    return true;
}

SessionChannel::Io UdpDeviceLink::Read(unsigned char* buffer, std::size_t size) {
    // Receives only when the last datagram is used up. Refusals and discarded datagrams go round
    // again, so one call may pass several before it finds a whole ADU or the socket runs dry.
    while (m_OutLength == 0) {
        if (!m_Socket.IsValid()) return {SessionChannel::failed, 0, EBADF};
        const long n = platform::RecvDatagram(m_Socket.Get(), m_In.data(),
                                              static_cast<long>(m_In.size()), nullptr, nullptr);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return {SessionChannel::again, 0, 0};
            // The device's port is closed, as the network says of an
            // earlier datagram: its requests wait for their reply limit.
            if (err == ECONNREFUSED) {
                Trace("%s: %s:%d <ERROR CONEXION %d>", m_Settings.name, m_Settings.address.c_str(),
                      m_Settings.port, err);
                // The receive that reports a pending socket error also clears it, so the next one
                // goes on to queued datagrams or EAGAIN.
                continue;
            }
            return {SessionChannel::failed, 0, err};
        }
        const std::size_t length = static_cast<std::size_t>(n);
        // The size is compared first, so WholeAdu is never given a length beyond m_In. A datagram
        // that fails is dropped whole, and its bytes are not counted as received.
        if (length > m_In.size() || !MbapFramer::WholeAdu(m_In.data(), length)) {
            Trace("%s RX DESCARTADO: DATAGRAMA DE %d BYTES", m_Settings.sendName,
                  static_cast<int>(length));
            Count(&CLineaCounters::datagramsDropped);
            continue;
        }
        Count(&CLineaCounters::bytesFromDevice, length);
        m_OutStart = 0;
        m_OutLength = length;
    }
    // One call never joins two datagrams. With 20 bytes in m_In and a size of 7, the first call
    // gives 7 and leaves start 7, length 13; a second with room for 256 gives 13, and the next one
    // receives again.
    const std::size_t n = std::min(size, m_OutLength);
    std::copy_n(m_In.begin() + static_cast<long>(m_OutStart), n, buffer);
    m_OutStart += n;
    m_OutLength -= n;
    return {SessionChannel::ok, n, 0};
}

// EPOLLOUT is never asked for, because no output waits. Pausing stops only the notices: datagrams
// still queue in the kernel, up to its buffer.
void UdpDeviceLink::Watch(bool reading) {
    const std::uint32_t events = reading ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    if (events == m_Interest || !m_Socket.IsValid()) return;
    m_Interest = events;
    m_Channel.Watch(events);
}

// The channel works on the socket's descriptor, so it is closed before the handle gives that up.
// Clearing m_OutLength keeps an old reply from being read after a reopen; m_OutStart can stay, as
// Read sets it with each datagram it accepts.
void UdpDeviceLink::Close() {
    m_Channel.Close();
    m_Socket.Close();
    m_Interest = 0;
    m_OutLength = 0;
}

}  // namespace

std::unique_ptr<DeviceLink> MakeUdpDeviceLink(platform::EventLoop& loop,
                                              platform::EventLoop::Handler& handler, int tag,
                                              LineContext* line, LinkTracer& tracer,
                                              DeviceLinkSettings settings) {
    // Null when memory runs out, as with the serial link; the caller has to check.
    return std::unique_ptr<DeviceLink>(
        new (std::nothrow) UdpDeviceLink(loop, handler, tag, line, tracer, std::move(settings)));
}
