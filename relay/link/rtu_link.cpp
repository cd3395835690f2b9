// The RTU codec over a wire; see rtu_link.h.
//
// The wire's bytes are collected into one reply at a time. A reply whose
// length its function code gives is complete at that length; any other
// ends with the silence, a deadline that the owner's timer serves
// (DeadlineMs, OnDeadline). Bytes that come while no reply is awaited (a
// late reply after the owner gave up, noise) are dropped with a trace and
// counted as a late reply, and a new request drops whatever is left of the
// last one. Before each send (a request or a retry) the wire is read dry:
// what waits there is counted, traced and dropped, never taken for the new
// request's reply. A complete reply is taken only when it fits the request
// (rtu::ReplyFits); one that does not is refused like a wrong CRC.
//
// A request's end on the wire is its write's time plus its characters' time
// (the wire's CharacterNs): the port takes the bytes at once, but the last
// bit leaves much later at a low speed, and the bus's silence, a
// broadcast's pause and the reply limit all count from that end.
#include "relay/link/rtu_link.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/event_loop.h"
#include "relay/line/line_context.h"
#include "relay/modbus/ascii_framer.h"
#include "relay/modbus/mbap_framer.h"
#include "relay/modbus/request_check.h"
#include "relay/modbus/rtu_framer.h"

namespace {

constexpr std::size_t kUnitByte = 6;
constexpr std::size_t kFunctionByte = 7;
constexpr unsigned char kExceptionFlag = 0x80;
constexpr std::size_t kReadChunk = 256;

// "01 03 00 00 00 0A C5 CD": the bytes of a frame, for the traces.
std::string Hex(const unsigned char* data, std::size_t length) {
    std::string text;
    text.reserve(length * 3);
    char byte[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    return text;
}

class RtuDeviceLink final : public DeviceLink {
  public:
    RtuDeviceLink(std::unique_ptr<DeviceLink> wire, LineContext* line, LinkTracer& tracer,
                  long silenceUs, BusFraming framing)
        : m_Wire(std::move(wire)),
          m_Line(line),
          m_Tracer(tracer),
          m_SilenceUs(silenceUs),
          m_Framing(framing) {}

    Event Open() override {
        Forget();
        return m_Wire->Open();
    }
    Event OnReady(std::uint32_t events) override { return m_Wire->OnReady(events); }
    std::int64_t DeadlineMs() const override;
    Event OnDeadline(std::int64_t nowMs) override;
    bool Send(const unsigned char* data, std::size_t length) override;
    SessionChannel::Io Read(unsigned char* buffer, std::size_t size) override;
    bool HasPending() const override { return m_OutLength > 0; }
    bool Tls() const override { return false; }
    const std::string& FailureText() const override { return m_Wire->FailureText(); }
    void Watch(bool reading) override { m_Wire->Watch(reading); }
    void Close() override {
        m_Wire->Close();
        Forget();
    }
    bool Up() const override { return m_Wire->Up(); }
    bool Opening() const override { return m_Wire->Opening(); }
    std::size_t Waiting() const override { return m_Wire->Waiting(); }
    int Descriptor() const override { return m_Wire->Descriptor(); }
    long QuietUs() const override { return m_Wire->QuietUs(); }
    long CharacterNs() const override { return m_Wire->CharacterNs(); }
    std::int64_t SentEndUs() const override { return m_SentEndUs; }
    void GiveUp(long quietUs) override;
    std::int64_t QuietUntilUs() const override { return m_QuietUntilUs; }
    int TakeRejected() override {
        const int n = m_Rejected;
        m_Rejected = 0;
        return n;
    }

  private:
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Forget() {
        m_Awaiting = false;
        m_Framer.Reset();
        m_SilenceEndUs = -1;
        m_OutLength = 0;
        m_QuietUntilUs = -1;
        m_Ascii.Reset();
    }
    void Take(const unsigned char* data, std::size_t length);
    void TakeAscii(const unsigned char* data, std::size_t length);
    void DrainWire();
    void Late(const unsigned char* data, std::size_t length);
    void Finish();
    void Reject(const char* why);
    void Count(CLineaStats::Field counter) {
        if (m_Line) m_Line->Count(counter);
    }

    std::unique_ptr<DeviceLink> m_Wire;
    LineContext* m_Line;
    LinkTracer& m_Tracer;
    long m_SilenceUs;
    BusFraming m_Framing;
    ascii::Collector m_Ascii;
    std::int64_t m_LastCharacterUs = -1;
    // The request whose reply is awaited.
    bool m_Awaiting = false;
    std::uint16_t m_Tid = 0;
    unsigned char m_Unit = 0;
    unsigned char m_Function = 0;
    std::array<unsigned char, rtu::kMaxFrame> m_Request{};  // the frame sent
    std::size_t m_RequestLength = 0;
    std::int64_t m_SentEndUs = -1;
    // After a give-up: the end of the quiet listening, and whether a late
    // reply was counted in it (a reply in pieces is one).
    std::int64_t m_QuietUntilUs = -1;
    bool m_LateCounted = false;
    rtu::ReplyFramer m_Framer;
    std::int64_t m_SilenceEndUs = -1;  // a reply of unknown length ends then
    // A reply in Modbus/TCP form, not yet read by the owner.
    std::array<unsigned char, MbapFramer::kMaxAdu + rtu::kMaxFrame> m_Out{};
    std::size_t m_OutLength = 0;
    std::array<unsigned char, kReadChunk> m_In{};
    int m_Rejected = 0;
};

void RtuDeviceLink::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_Tracer.LinkTrace(format, args);
    va_end(args);
}

std::int64_t RtuDeviceLink::DeadlineMs() const {
    const std::int64_t wire = m_Wire->DeadlineMs();
    if (m_SilenceEndUs < 0) return wire;
    // The loop's clock counts whole milliseconds: the silence has passed by
    // the next one after it.
    const std::int64_t silence = (m_SilenceEndUs + 999) / 1000 + 1;
    return wire < 0 ? silence : std::min(wire, silence);
}

DeviceLink::Event RtuDeviceLink::OnDeadline(std::int64_t nowMs) {
    if (m_Wire->Opening()) return m_Wire->OnDeadline(nowMs);
    if (m_SilenceEndUs < 0 || platform::MonotonicUs() < m_SilenceEndUs) return Event::none;
    m_SilenceEndUs = -1;
    m_Framer.Silence();
    Finish();
    return m_OutLength > 0 ? Event::readable : Event::none;
}

// Each whole request of the batch becomes one RTU frame; the owner sends
// one at a time.
bool RtuDeviceLink::Send(const unsigned char* data, std::size_t length) {
    while (length >= rtu::kMbapHeader + 1) {
        const std::size_t adu = 6 + static_cast<std::size_t>(ReadWordBE(data + 4));
        if (adu > length) break;
        unsigned char frame[rtu::kMaxFrame];
        const std::size_t n = rtu::AduFrame(data, adu, frame, sizeof frame);
        if (n == 0) return false;
        // What is left of an earlier reply is not this request's, nor is
        // anything that waits on the wire now.
        Forget();
        DrainWire();
        m_LateCounted = false;
        m_Tid = static_cast<std::uint16_t>(ReadWordBE(data));
        m_Unit = data[kUnitByte];
        m_Function = data[kFunctionByte];
        // A broadcast is not answered.
        m_Awaiting = m_Unit != 0;
        std::copy(frame, frame + n, m_Request.begin());
        m_RequestLength = n;
        // The request as it goes on the wire: the RTU frame, or its ASCII
        // form (the request kept above stays RTU, as the replies are).
        unsigned char text[ascii::kMaxFrame];
        const unsigned char* wire = frame;
        std::size_t wireLength = n;
        if (m_Framing.ascii) {
            wireLength = ascii::FromRtu(frame, n, text, sizeof text);
            if (wireLength == 0) return false;
            wire = text;
            Trace("ASCII TX(%d): %.*s%s", static_cast<int>(wireLength),
                  static_cast<int>(wireLength - 2), reinterpret_cast<const char*>(text),
                  m_Awaiting ? "" : " (DIFUSION, SIN RESPUESTA)");
        } else {
            Trace("RTU TX(%d): %s%s", static_cast<int>(n), Hex(frame, n).c_str(),
                  m_Awaiting ? "" : " (DIFUSION, SIN RESPUESTA)");
        }
        const std::int64_t writeUs = platform::MonotonicUs();
        if (!m_Wire->Send(wire, wireLength)) return false;
        m_SentEndUs =
            writeUs + static_cast<std::int64_t>(wireLength) * m_Wire->CharacterNs() / 1000;
        data += adu;
        length -= adu;
    }
    return true;
}

SessionChannel::Io RtuDeviceLink::Read(unsigned char* buffer, std::size_t size) {
    while (m_OutLength == 0) {
        const SessionChannel::Io io = m_Wire->Read(m_In.data(), m_In.size());
        if (io.status != SessionChannel::ok) return io;
        Take(m_In.data(), io.count);
    }
    const std::size_t n = std::min(size, m_OutLength);
    std::copy(m_Out.begin(), m_Out.begin() + static_cast<long>(n), buffer);
    std::copy(m_Out.begin() + static_cast<long>(n), m_Out.begin() + static_cast<long>(m_OutLength),
              m_Out.begin());
    m_OutLength -= n;
    return {SessionChannel::ok, n, 0};
}

// Whatever the wire holds before a send is read and dropped: a reply that
// came after its request was given up, a doubled one, noise.
void RtuDeviceLink::DrainWire() {
    std::size_t total = 0;
    for (;;) {
        const SessionChannel::Io io = m_Wire->Read(m_In.data(), m_In.size());
        // A closed or failed wire shows itself at the next readiness.
        if (io.status != SessionChannel::ok || io.count == 0) break;
        Trace("RTU RX(%d) DESCARTADO ANTES DE ENVIAR: %s", static_cast<int>(io.count),
              Hex(m_In.data(), io.count).c_str());
        total += io.count;
    }
    if (total > 0 && m_Line) m_Line->Count(&CLineaCounters::bytesDiscarded, total);
}

void RtuDeviceLink::GiveUp(long quietUs) {
    Forget();
    m_LateCounted = false;
    m_QuietUntilUs = platform::MonotonicUs() + std::max(quietUs, m_SilenceUs);
}

// Bytes that no request awaits: a late reply (once per give-up, however
// many pieces it comes in), or noise on an idle bus. While the quiet
// listening goes on, each keeps the bus busy for a silence more.
void RtuDeviceLink::Late(const unsigned char* data, std::size_t length) {
    Trace("RTU RX(%d) DESCARTADO, SIN PETICION: %s", static_cast<int>(length),
          Hex(data, length).c_str());
    if (!m_LateCounted) {
        m_LateCounted = true;
        Count(&CLineaCounters::repliesLate);
    }
    const std::int64_t now = platform::MonotonicUs();
    if (m_QuietUntilUs >= 0) m_QuietUntilUs = std::max(m_QuietUntilUs, now + m_SilenceUs);
}

void RtuDeviceLink::Take(const unsigned char* data, std::size_t length) {
    if (m_Framing.ascii) {
        TakeAscii(data, length);
        return;
    }
    if (!m_Awaiting) {
        Late(data, length);
        return;
    }
    if (!m_Framer.Feed(data, length)) {
        Reject("TRAMA DEMASIADO LARGA");
        return;
    }
    if (m_Framer.NeedsSilence()) {
        m_SilenceEndUs = platform::MonotonicUs() + m_SilenceUs;
        return;
    }
    Finish();
}

// ASCII: a frame ends with CR LF, whatever its length; a pause longer than
// the limit between two of its characters cuts it, and what came of it is
// dropped. A whole frame with a good LRC is the RTU reply it carries.
void RtuDeviceLink::TakeAscii(const unsigned char* data, std::size_t length) {
    const std::int64_t now = platform::MonotonicUs();
    if (m_Ascii.InFrame() && m_LastCharacterUs >= 0 &&
        now - m_LastCharacterUs > m_Framing.interCharacterUs) {
        Trace("ASCII RX: PAUSA ENTRE CARACTERES, TRAMA DESCARTADA");
        m_Ascii.Reset();
    }
    m_LastCharacterUs = now;
    for (std::size_t i = 0; i < length; ++i) {
        if (!m_Awaiting) {
            m_Ascii.Reset();
            Late(data + i, length - i);
            return;
        }
        switch (m_Ascii.Feed(data[i])) {
            case ascii::Collector::Step::more:
                break;
            case ascii::Collector::Step::garbage:
                Trace("ASCII RX: CARACTER %02X FUERA DE TRAMA DESCARTADO", data[i]);
                break;
            case ascii::Collector::Step::badLrc:
                Count(&CLineaCounters::repliesBadCrc);
                Reject("LRC ERRONEO");
                break;
            case ascii::Collector::Step::frame: {
                const std::size_t n = m_Ascii.RtuLength();
                const std::size_t expected = rtu::ReplyLength(m_Ascii.Rtu(), n);
                m_Framer.Reset();
                m_Framer.Feed(m_Ascii.Rtu(), n);
                if (expected != rtu::kBySilence && expected != n) {
                    Trace("RTU RX(%d): %s", static_cast<int>(n), Hex(m_Ascii.Rtu(), n).c_str());
                    Count(&CLineaCounters::repliesMismatched);
                    Reject("NO CORRESPONDE A LA PETICION");
                    break;
                }
                m_Framer.Silence();
                Finish();
                break;
            }
        }
    }
}

// The reply is whole: passed on in Modbus/TCP form with the request's id,
// or refused.
void RtuDeviceLink::Finish() {
    if (!m_Awaiting || !m_Framer.Complete()) return;
    const unsigned char* frame = m_Framer.Data();
    const std::size_t n = m_Framer.FrameLength();
    Trace("RTU RX(%d): %s", static_cast<int>(n), Hex(frame, n).c_str());
    if (m_Framer.Extra() > 0)
        Trace("RTU RX: %d BYTES DE MAS DESCARTADOS", static_cast<int>(m_Framer.Extra()));
    if (!rtu::CrcMatches(frame, n)) {
        Count(&CLineaCounters::repliesBadCrc);
        Reject("CRC ERRONEO");
        return;
    }
    if (frame[0] != m_Unit ||
        (frame[1] != m_Function && frame[1] != (m_Function | kExceptionFlag))) {
        Count(&CLineaCounters::repliesMismatched);
        Trace("RTU RX: UNIDAD %u FC %u, PEDIDA UNIDAD %u FC %u", frame[0], frame[1], m_Unit,
              m_Function);
        Reject("UNIDAD O FUNCION DISTINTA");
        return;
    }
    if (!rtu::ReplyFits(m_Request.data(), m_RequestLength, frame, n)) {
        Count(&CLineaCounters::repliesMismatched);
        Reject("NO CORRESPONDE A LA PETICION");
        return;
    }
    m_OutLength = rtu::FrameAdu(frame, n, m_Tid, m_Out.data(), m_Out.size());
    m_Awaiting = false;
    m_Framer.Reset();
}

void RtuDeviceLink::Reject(const char* why) {
    Trace("RTU RESPUESTA RECHAZADA: %s", why);
    ++m_Rejected;
    m_Awaiting = false;
    m_Framer.Reset();
    m_SilenceEndUs = -1;
}

}  // namespace

std::unique_ptr<DeviceLink> MakeRtuDeviceLink(std::unique_ptr<DeviceLink> wire, LineContext* line,
                                              LinkTracer& tracer, long silenceUs,
                                              BusFraming framing) {
    if (!wire) return nullptr;
    return std::unique_ptr<DeviceLink>(
        new (std::nothrow) RtuDeviceLink(std::move(wire), line, tracer, silenceUs, framing));
}
