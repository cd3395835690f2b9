// The serial port as a device link; see rtu_link.h.
//
// Opening a port is immediate (OpenSerialPort, serial_port.h): Open answers
// up or failed at once, never an attempt that goes on. A failure to open is
// written to the main log once per episode (the back-off tries again every
// few seconds), and once when the port opens again.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/event_log.h"
#include "relay/io/pending_bytes.h"
#include "relay/line/line_context.h"
#include "relay/link/rtu_link.h"

namespace {

// Carries raw bytes between the link's owner and a tty. Open sets the port up and puts it on the
// event loop, OnReady turns epoll's bits into events, and the owner then calls Read. Send writes
// at once and leaves what the port does not take in m_Waiting, which OnReady flushes on EPOLLOUT.
// The valid descriptor is the only mark of an open link, and m_Interest mirrors what the loop was
// last asked to watch. A failed write closes the port here, while a failed read leaves the closing
// to the owner.
class SerialDeviceLink final : public DeviceLink {
  public:
    SerialDeviceLink(platform::EventLoop& loop, platform::EventLoop::Handler& handler, int tag,
                     LineContext* line, LinkTracer& tracer, SerialLinkSettings settings)
        : m_Loop(loop),
          m_Handler(handler),
          m_Tag(tag),
          m_Line(line),
          m_Tracer(tracer),
          m_Settings(std::move(settings)) {}
    // Close still traces a port that is open, so the tracer must outlive the link.
    ~SerialDeviceLink() override { Close(); }

    Event Open() override;
    Event OnReady(std::uint32_t events) override;
    std::int64_t DeadlineMs() const override { return -1; }
    Event OnDeadline(std::int64_t) override { return Event::none; }
    bool Send(const unsigned char* data, std::size_t length) override;
    SessionChannel::Io Read(unsigned char* buffer, std::size_t size) override;
    // Read takes bytes straight from the tty into the owner's buffer, so none are held back that
    // epoll would not report.
    bool HasPending() const override { return false; }
    bool Tls() const override { return false; }
    const std::string& FailureText() const override { return m_Failure; }
    void Watch(bool reading) override;
    void Close() override;
    bool Up() const override { return m_Port.IsValid(); }
    bool Opening() const override { return false; }
    std::size_t Waiting() const override { return m_Waiting.Size(); }
    int Descriptor() const override { return m_Port.Get(); }
    long QuietUs() const override { return RtuSilenceUs(m_Settings.baud, m_Settings.format); }
    // With a format of 10 bits at 9600 baud this is 10 * 1000000000 / 9600 = 1041666 ns. The LL
    // keeps the product from overflowing a 32-bit long, and the max keeps a speed of 0 from
    // dividing by zero.
    long CharacterNs() const override {
        return static_cast<long>(SerialCharacterBits(m_Settings.format) * 1000000000LL /
                                 std::max(m_Settings.baud, 1));
    }

  private:
    // The hidden this counts as argument 1, so the format is argument 2 and its values start at 3.
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    Event Failed(std::string failure, bool rs485Refused = false);
    bool Flush();
    long Write(const unsigned char* data, std::size_t length);
    void SetInterest(std::uint32_t events);
    void Count(CLineaStats::Field counter, std::uint64_t n = 1) {
        if (m_Line) m_Line->Count(counter, n);
    }

    platform::EventLoop& m_Loop;
    platform::EventLoop::Handler& m_Handler;
    int m_Tag;
    // May be null: counters, statistics and state changes are then skipped, while traces and
    // main-log records still go out.
    LineContext* m_Line;
    LinkTracer& m_Tracer;
    SerialLinkSettings m_Settings;
    platform::Descriptor m_Port;
    PendingBytes m_Waiting;
    // Has to match the loop's registration, since SetInterest skips a call that would change
    // nothing; 0 while closed.
    std::uint32_t m_Interest = 0;
    // Not cleared by Close, so FailureText still gives the reason once the port is gone.
    std::string m_Failure;
    bool m_Failing = false;  // the main log has the episode's first failure
};

void SerialDeviceLink::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_Tracer.LinkTrace(format, args);
    va_end(args);
}

DeviceLink::Event SerialDeviceLink::Open() {
    // An open port answers none rather than up, and no connect is counted for it.
    if (m_Port.IsValid()) return Event::none;
    Count(&CLineaCounters::deviceConnects);
    // m_Port may hold a descriptor even when a later step failed. Failed closes it; left open, it
    // would make the next Open stop at the check above and Up answer true.
    const SerialOpenResult opened = OpenSerialPort(m_Settings, m_Port);
    if (!opened.Ok()) return Failed(opened.Text(), opened.fault == SerialOpenFault::rs485);
    m_Interest = EPOLLIN;
    if (!m_Loop.Add(m_Port.Get(), &m_Handler, m_Tag, m_Interest))
        return Failed(SerialErrorText("epoll", errno));
    Trace("Serie: %s %d %d%c%d%s <ABIERTO>", m_Settings.path.c_str(), m_Settings.baud,
          m_Settings.format.dataBits, m_Settings.format.parity, m_Settings.format.stopBits,
          m_Settings.rs485 ? " RS-485" : "");
    // Reached only once the loop has taken the port too, so a port that opens but cannot be
    // watched stays in the same failure episode.
    if (m_Failing) {
        m_Failing = false;
        LineContext::LogMain("PUERTO SERIE ABIERTO Destino%d %s", m_Settings.destino,
                             m_Settings.path.c_str());
    }
    if (m_Line) m_Line->ChangeState(kEstadoNoConecta, kEstadoCargada);
    return Event::up;
}

// Common end of both ways Open can fail. The text is built by the caller before anything here can
// change errno, and the closing comes last, so the trace of the failure precedes that of the
// close.
DeviceLink::Event SerialDeviceLink::Failed(std::string failure, bool rs485Refused) {
    m_Failure = std::move(failure);
    Trace("Serie: %s <%s>", m_Settings.path.c_str(), m_Failure.c_str());
    // Ten failed attempts in a row give one main-log record, but each one is traced and counted.
    // The flag outlives Close and is cleared only by a successful Open.
    if (!m_Failing) {
        m_Failing = true;
        if (rs485Refused)
            LineContext::LogMain(
                "ERROR <RS485> Destino%d %s: el puerto no acepta el modo RS-485 (%s); el destino "
                "no se usa sin el",
                m_Settings.destino, m_Settings.path.c_str(), m_Failure.c_str());
        else
            LineContext::LogMain("ERROR <PUERTO SERIE> Destino%d %s: %s; se reintenta",
                                 m_Settings.destino, m_Settings.path.c_str(), m_Failure.c_str());
    }
    Count(&CLineaCounters::deviceConnectFailures);
    if (m_Line) {
        m_Line->Stats().lastFailure.Set("ERROR <PUERTO SERIE> %s: %s", m_Settings.path.c_str(),
                                        m_Failure.c_str());
        m_Line->ChangeState({kEstadoCargada, kEstadoNoResponde}, kEstadoNoConecta);
    }
    Close();
    return Event::failed;
}

DeviceLink::Event SerialDeviceLink::OnReady(std::uint32_t events) {
    if (!m_Port.IsValid()) return Event::none;
    // Waiting output goes first: if the write fails, the port is already closed and the owner
    // hears lost, even when input was reported in the same call.
    if ((events & EPOLLOUT) && !m_Waiting.Empty() && !Flush()) return Event::lost;
    // A hang-up or an error is read as such.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) return Event::readable;
    return Event::none;
}

bool SerialDeviceLink::Send(const unsigned char* data, std::size_t length) {
    if (!m_Port.IsValid()) return false;
    // Counted as handed over, before the write, so bytes that then wait in m_Waiting are not
    // counted again when Flush sends them.
    Count(&CLineaCounters::bytesToDevice, length);
    const PendingBytes::Outcome outcome = m_Waiting.SendOrKeep(
        data, length,
        [this](const unsigned char* bytes, std::size_t n) { return Write(bytes, n); });
    // With no memory to keep the unsent rest, the frame cannot be completed later, so the link is
    // given up.
    if (outcome.kind == PendingBytes::Outcome::noMemory) Close();
    // EPOLLOUT is added to the present interest, so a paused reader stays paused: 0 becomes
    // EPOLLOUT alone. Only Watch, which works the mask out anew, takes it off again while the port
    // is open.
    if (outcome.kind == PendingBytes::Outcome::partly ||
        outcome.kind == PendingBytes::Outcome::behind)
        SetInterest(m_Interest | EPOLLOUT);
    return outcome.Ok();
}

bool SerialDeviceLink::Flush() {
    return m_Waiting.FlushWith(
        false, [this](const unsigned char* bytes, std::size_t n) { return Write(bytes, n); },
        [](long) {});
}

// One write to the port: the count taken (0 when it takes nothing now), or
// -1 after a failure, traced, with the port closed.
long SerialDeviceLink::Write(const unsigned char* data, std::size_t length) {
    const ssize_t sent = ::write(m_Port.Get(), data, length);
    // A full output buffer or an interrupted call is no failure: it counts as 0 bytes taken, and
    // the rest waits for the next EPOLLOUT.
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        Trace("Serie: imposible enviar %d", errno);
        // Runs inside the SendOrKeep or FlushWith call that asked for this write, so m_Waiting is
        // released before that call returns.
        Close();
        return -1;
    }
    return sent > 0 ? static_cast<long>(sent) : 0;
}

SessionChannel::Io SerialDeviceLink::Read(unsigned char* buffer, std::size_t size) {
    if (!m_Port.IsValid()) return {SessionChannel::closed, 0, 0};
    const ssize_t n = ::read(m_Port.Get(), buffer, size);
    if (n > 0) {
        Count(&CLineaCounters::bytesFromDevice, static_cast<std::uint64_t>(n));
        return {SessionChannel::ok, static_cast<std::size_t>(n), 0};
    }
    // Non-blocking, a tty with nothing to read says EAGAIN; 0 is a hang-up,
    // and a pseudo-terminal whose other end has gone says EIO.
    if (n == 0) return {SessionChannel::closed, 0, 0};
    if (errno == EAGAIN || errno == EINTR) return {SessionChannel::again, 0, 0};
    // Kept for FailureText. The port is not closed here, so Up stays true until the owner calls
    // Close.
    m_Failure = SerialErrorText("read", errno);
    return {SessionChannel::failed, 0, errno};
}

// Pausing the reader does not hold back output: while bytes wait, EPOLLOUT stays in the mask. Even
// with an empty mask epoll reports errors and hang-ups, which OnReady hands on as readable.
void SerialDeviceLink::Watch(bool reading) {
    std::uint32_t events = reading ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    if (!m_Waiting.Empty()) events |= EPOLLOUT;
    SetInterest(events);
}

void SerialDeviceLink::SetInterest(std::uint32_t events) {
    if (events == m_Interest || !m_Port.IsValid()) return;
    m_Interest = events;
    m_Loop.Modify(m_Port.Get(), &m_Handler, m_Tag, events);
}

// May be called repeatedly: only the call that finds the port open traces it. Unsent bytes are
// dropped, so a reopened port does not start with the tail of an old frame.
void SerialDeviceLink::Close() {
    if (m_Port.IsValid()) Trace("Serie: %s <CERRADO>", m_Settings.path.c_str());
    m_Port.Close();
    m_Waiting.Release();
    m_Interest = 0;
}

}  // namespace

std::unique_ptr<DeviceLink> MakeSerialDeviceLink(platform::EventLoop& loop,
                                                 platform::EventLoop::Handler& handler, int tag,
                                                 LineContext* line, LinkTracer& tracer,
                                                 SerialLinkSettings settings) {
    // The nothrow new gives a null pointer when memory runs out, so the caller has to check the
    // result.
    return std::unique_ptr<DeviceLink>(
        new (std::nothrow) SerialDeviceLink(loop, handler, tag, line, tracer, std::move(settings)));
}
