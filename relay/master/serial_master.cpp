// A bus line's slave side; see serial_master.h.
//
// RTU frames on the bus carry no length: a request's end follows from its
// function code (rtu::RequestLength), so that it is handed on as soon as
// its last byte is read, and otherwise from 3.5 characters of silence, which
// the loop's microsecond timer serves. A silence also ends whatever was
// being dropped (a frame with a wrong CRC may be a misread reply of another
// slave, so nothing in it is trusted up to the next silence). ASCII frames
// end with CR LF; a pause longer than m_TiempoEntreCaracteres cuts one.
//
// Each request becomes a Modbus/TCP request with a transaction id of the
// bus's own, counting up: the answer is matched by it, so a late answer to
// a request already given up (0x0B) can never be taken for the next one's.
#include "relay/master/serial_master.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <new>

#include "log/event_log.h"
#include "relay/modbus/modbus_exception.h"
#include "relay/modbus/request_check.h"

namespace {

constexpr std::size_t kReadChunk = 256;
constexpr std::size_t kUnitByte = 6;
constexpr std::size_t kFunctionByte = 7;
// Broadcasts whose settling is still awaited; beyond this the oldest is
// forgotten (its answer, should one come, is then dropped as late).
constexpr std::size_t kMaxBroadcasts = 64;

SerialFormat FormatOf(const std::string& text) {
    SerialFormat format;
    ParseSerialFormat(text, format);
    return format;
}

}  // namespace

SerialMaster::SerialMaster(LineContext& line, SessionLoop& loop, Upstream* shared)
    : m_Line(line),
      m_Loop(loop),
      m_pShared(shared),
      m_Ascii(line.Settings().m_Tipo == kTipoAscii),
      m_SilenceUs(RtuSilenceUs(line.Settings().m_Velocidad, FormatOf(line.Settings().m_Formato))),
      m_InterCharacterUs(line.Settings().m_TiempoEntreCaracteres * 1000L),
      m_Port(SerialLinkSettingsOf(line.Settings(), line.Settings().m_NumLinea)) {
    // Judged at configuration: a line whose list does not parse never starts.
    ParseUnitList(line.Settings().m_Unidades, m_Unidades, nullptr);
}

SerialMaster::~SerialMaster() = default;

void SerialMaster::Start() {
    (void)m_Loop.loop.Post([this] {
        m_Stopped = false;
        m_BackoffMs = kBackoffFirstMs;
        Open();
    });
}

bool SerialMaster::Shutdown(int timeoutMs) {
    auto done = std::make_shared<platform::Signal>();
    if (!m_Loop.loop.Post([this, done] {
            m_Stopped = true;
            m_Loop.loop.Disarm(*this);
            ClosePort();
            m_Waiting = false;
            m_Broadcasts.clear();
            // An own queue's link is closed and its timer off; the object
            // goes with this one.
            for (Upstream* upstream : m_Upstreams) upstream->Detach(this);
            m_Upstreams.clear();
            done->Set();
        }))
        return false;
    return done->Wait(timeoutMs);
}

void SerialMaster::MasterTrace(const char* format, va_list args) {
    m_Line.Trace(format, args);
}

void SerialMaster::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_Line.Trace(format, args);
    va_end(args);
}

void SerialMaster::Open() {
    if (m_Stopped || m_Fd.IsValid()) return;
    m_ReopenUs = -1;
    const SerialOpenResult opened = OpenSerialPort(m_Port, m_Fd);
    if (!opened.Ok()) {
        PortFailed(opened.Text());
        return;
    }
    m_Interest = EPOLLIN;
    if (!m_Loop.loop.Add(m_Fd.Get(), this, 0, m_Interest)) {
        PortFailed(SerialErrorText("epoll", errno));
        return;
    }
    m_BackoffMs = kBackoffFirstMs;
    Log("BUS %s %s %d %s <ABIERTO>", m_Ascii ? "ASCII" : "RTU", m_Port.path.c_str(), m_Port.baud,
        m_Line.Settings().m_Formato.c_str());
    if (m_Failing) {
        m_Failing = false;
        LineContext::LogMain("PUERTO SERIE ABIERTO Linea %d%s %s", m_Port.destino,
                             NameBeside(m_Line.Settings().m_Nombre).c_str(), m_Port.path.c_str());
    }
    m_Line.ChangeState(kEstadoNoConecta, kEstadoCargada);
}

void SerialMaster::PortFailed(const std::string& failure) {
    Log("BUS %s <%s>", m_Port.path.c_str(), failure.c_str());
    if (!m_Failing) {
        m_Failing = true;
        LineContext::LogMain(kLineaPortErrorFormat, m_Port.destino,
                             NameBeside(m_Line.Settings().m_Nombre).c_str(),
                             (m_Port.path + ": " + failure).c_str());
    }
    m_Line.Stats().lastFailure.Set("ERROR <PUERTO SERIE> %s: %s", m_Port.path.c_str(),
                                   failure.c_str());
    m_Line.ChangeState({kEstadoCargada, kEstadoNoResponde}, kEstadoNoConecta);
    ClosePort();
    m_ReopenUs = platform::MonotonicUs() + m_BackoffMs * 1000L;
    m_BackoffMs = std::min(m_BackoffMs * 2, kBackoffMaxMs);
    ArmTimer();
}

void SerialMaster::ClosePort() {
    if (m_Fd.IsValid()) Log("BUS %s <CERRADO>", m_Port.path.c_str());
    // Closing takes the descriptor out of the loop's set.
    m_Fd.Close();
    m_Interest = 0;
    m_ToBus.Release();
    m_FrameLength = 0;
    m_Discarding = false;
    m_AsciiFrame.Reset();
}

void SerialMaster::Dispatch(const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) {
    const std::uint32_t events = ready[0];
    if (m_Stopped || !m_Fd.IsValid() || events == 0) return;
    if ((events & EPOLLOUT) && !m_ToBus.Empty()) {
        const bool ok = m_ToBus.FlushWith(
            false, [this](const unsigned char* bytes, std::size_t n) { return Write(bytes, n); },
            [](long) {});
        if (!ok) return;
        if (m_ToBus.Empty() && m_Fd.IsValid()) {
            m_Interest = EPOLLIN;
            m_Loop.loop.Modify(m_Fd.Get(), this, 0, m_Interest);
        }
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadBus();
}

void SerialMaster::ReadBus() {
    unsigned char buffer[kReadChunk];
    while (m_Fd.IsValid()) {
        const ssize_t n = ::read(m_Fd.Get(), buffer, sizeof buffer);
        if (n > 0) {
            Count(&CLineaCounters::bytesFromMasters, static_cast<std::uint64_t>(n));
            const std::int64_t now = platform::MonotonicUs();
            if (m_Ascii)
                TakeAscii(buffer, static_cast<std::size_t>(n), now);
            else
                TakeRtu(buffer, static_cast<std::size_t>(n), now);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // 0 is a hang-up; a pseudo-terminal whose other end went says EIO.
        PortFailed(n == 0 ? std::string("read: fin del puerto") : SerialErrorText("read", errno));
        return;
    }
    ArmTimer();
}

// RTU: a frame ends at the length its function code gives, or with the
// bus's silence; bytes after a silence start a new frame.
void SerialMaster::TakeRtu(const unsigned char* data, std::size_t length, std::int64_t now) {
    if (m_LastByteUs >= 0 && now - m_LastByteUs >= m_SilenceUs) EndRtuFrameBySilence();
    m_LastByteUs = now;
    for (std::size_t i = 0; i < length; ++i) {
        if (m_Discarding) {
            Count(&CLineaCounters::bytesDiscarded);
            continue;
        }
        if (m_FrameLength == m_Frame.size()) {
            Log("BUS RX: TRAMA DEMASIADO LARGA, DESCARTADO HASTA EL SILENCIO");
            Count(&CLineaCounters::requestsDroppedCheck);
            m_FrameLength = 0;
            m_Discarding = true;
            continue;
        }
        m_Frame[m_FrameLength++] = data[i];
        const std::size_t expected = rtu::RequestLength(m_Frame.data(), m_FrameLength);
        if (expected == 0 || expected == rtu::kBySilence || m_FrameLength < expected) continue;
        const std::size_t frameLength = m_FrameLength;
        m_FrameLength = 0;
        // A frame cut by a length it does not have may be a misread reply
        // of another slave: nothing after it is trusted up to the silence.
        if (!OnFrame(m_Frame.data(), frameLength)) {
            Log("BUS RX: DESCARTADO HASTA EL SILENCIO");
            m_Discarding = true;
        }
    }
}

void SerialMaster::EndRtuFrameBySilence() {
    if (m_Discarding) {
        m_Discarding = false;
        Log("BUS RX: SILENCIO, FIN DEL DESCARTE");
    }
    if (m_FrameLength == 0) return;
    const std::size_t frameLength = m_FrameLength;
    m_FrameLength = 0;
    if (rtu::RequestLength(m_Frame.data(), frameLength) == rtu::kBySilence) {
        OnFrame(m_Frame.data(), frameLength);
        return;
    }
    Log("BUS RX(%d): TRAMA INCOMPLETA DESCARTADA", static_cast<int>(frameLength));
    Count(&CLineaCounters::requestsDroppedCheck);
}

void SerialMaster::TakeAscii(const unsigned char* data, std::size_t length, std::int64_t now) {
    if (m_AsciiFrame.InFrame() && m_LastByteUs >= 0 && now - m_LastByteUs > m_InterCharacterUs) {
        Log("BUS RX: PAUSA ENTRE CARACTERES, TRAMA DESCARTADA");
        Count(&CLineaCounters::requestsDroppedCheck);
        m_AsciiFrame.Reset();
    }
    m_LastByteUs = now;
    for (std::size_t i = 0; i < length; ++i) {
        switch (m_AsciiFrame.Feed(data[i])) {
            case ascii::Collector::Step::more:
                break;
            case ascii::Collector::Step::garbage:
                Count(&CLineaCounters::bytesDiscarded);
                break;
            case ascii::Collector::Step::badLrc:
                Log("BUS RX: LRC ERRONEO, TRAMA DESCARTADA");
                Count(&CLineaCounters::requestsDroppedCheck);
                break;
            case ascii::Collector::Step::frame:
                OnFrame(m_AsciiFrame.Rtu(), m_AsciiFrame.RtuLength());
                break;
        }
    }
}

// One whole frame off the bus, in RTU form (an ASCII one with a CRC of its
// own): a request to hand on, or something to leave alone.
bool SerialMaster::OnFrame(const unsigned char* frame, std::size_t length) {
    if (!rtu::CrcMatches(frame, length)) {
        Log("BUS RX(%d): CRC ERRONEO, DESCARTADA", static_cast<int>(length));
        Count(&CLineaCounters::requestsDroppedCheck);
        return false;
    }
    const unsigned char unit = frame[0];
    // Another slave's: not ours to answer, nor to count.
    if (unit != 0 && !m_Unidades[unit]) return true;
    // Unit and PDU, in a Modbus/TCP request with an id of the bus's own.
    unsigned char adu[MbapFramer::kMaxAdu];
    const auto tid = static_cast<std::uint16_t>(m_NextTid + 1);
    const std::size_t aduLength = rtu::FrameAdu(frame, length, tid, adu, sizeof adu);
    if (aduLength == 0) return true;
    m_NextTid = tid;
    Log("BUS RX UNIDAD %u FC %u TID %u", unit, frame[1], tid);

    if (unit == 0) {
        // Nobody answers a broadcast; one the rules refuse goes nowhere.
        Upstream* upstream = UpstreamOf(0);
        if (m_Line.Settings().m_Reglas.Judge(adu, aduLength, true) != relay::Verdict::pass ||
            upstream == nullptr) {
            Log("BUS RX DIFUSION TID %u: NO SE PASA", tid);
            Count(&CLineaCounters::requestsRefusedRules);
            return true;
        }
        if (m_Broadcasts.size() == kMaxBroadcasts) m_Broadcasts.erase(m_Broadcasts.begin());
        m_Broadcasts.push_back(tid);
        upstream->Submit(this, adu, aduLength, &m_Line);
        return true;
    }
    if (m_Waiting) {
        // The bus's master has one request out; this one replaces nothing.
        Log("BUS RX UNIDAD %u TID %u: OTRA PETICION EN CURSO (TID %u), DESCARTADA", unit, tid,
            m_Tid);
        Count(&CLineaCounters::requestsDroppedCheck);
        return true;
    }
    m_Waiting = true;
    m_Tid = tid;
    std::copy(adu, adu + aduLength, m_Request.begin());
    m_RequestLength = aduLength;
    m_DeadlineUs = platform::MonotonicUs() + m_Line.Settings().m_TiempoRespuesta * 1000L;
    const relay::Verdict verdict = m_Line.Settings().m_Reglas.Judge(adu, aduLength, true);
    if (verdict != relay::Verdict::pass) {
        Log("BUS RX RECHAZADO FC %u: EXCEPCION %02X", frame[1], relay::ExceptionCode(verdict));
        Count(verdict == relay::Verdict::illegalDataValue ? &CLineaCounters::requestsDroppedCheck
                                                          : &CLineaCounters::requestsRefusedRules);
        AnswerException(relay::ExceptionCode(verdict));
        return true;
    }
    Upstream* upstream = UpstreamOf(unit);
    if (upstream == nullptr) {
        Log("BUS RX UNIDAD %u SIN DESTINO: EXCEPCION 0A", unit);
        Count(&CLineaCounters::answersUnavailable);
        AnswerException(relay::kExceptionPathUnavailable);
        return true;
    }
    ArmTimer();
    upstream->Submit(this, adu, aduLength, &m_Line);
    return true;
}

void SerialMaster::DeliverReply(const unsigned char* data, std::size_t length) {
    if (m_Stopped) return;
    if (length == 0) {
        // A broadcast settled on a bus target: the oldest one out.
        if (!m_Broadcasts.empty()) m_Broadcasts.erase(m_Broadcasts.begin());
        return;
    }
    const std::uint16_t tid =
        length >= 2 ? static_cast<std::uint16_t>(ReadWordBE(data)) : std::uint16_t{0};
    if (auto it = std::find(m_Broadcasts.begin(), m_Broadcasts.end(), tid);
        it != m_Broadcasts.end()) {
        m_Broadcasts.erase(it);
        Log("BUS DIFUSION TID %u: RESPUESTA DESCARTADA", tid);
        return;
    }
    if (!m_Waiting || tid != m_Tid) {
        Log("BUS TID %u: RESPUESTA TARDIA DESCARTADA", tid);
        Count(&CLineaCounters::repliesLate);
        return;
    }
    Answer(data, length);
}

// The answer to the request in progress, on the bus in its framing. One
// that names another unit never goes out: the bus's master would take it
// for another slave's.
void SerialMaster::Answer(const unsigned char* adu, std::size_t length) {
    m_Waiting = false;
    ArmTimer();
    if (length <= kFunctionByte || adu[kUnitByte] != m_Request[kUnitByte]) {
        Log("BUS TX TID %u: RESPUESTA NO VALIDA, NO SE ENVIA", m_Tid);
        return;
    }
    unsigned char frame[rtu::kMaxFrame];
    const std::size_t frameLength = rtu::AduFrame(adu, length, frame, sizeof frame);
    if (frameLength == 0) return;
    if (!m_Ascii) {
        Log("BUS TX(%d) TID %u", static_cast<int>(frameLength), m_Tid);
        WriteBus(frame, frameLength);
        return;
    }
    unsigned char text[ascii::kMaxFrame];
    const std::size_t n = ascii::FromRtu(frame, frameLength, text, sizeof text);
    Log("BUS TX(%d) TID %u", static_cast<int>(n), m_Tid);
    if (n > 0) WriteBus(text, n);
}

void SerialMaster::AnswerException(unsigned char code) {
    unsigned char answer[relay::kExceptionAduSize];
    const std::size_t size = relay::BuildException(m_Request.data(), m_RequestLength, code, answer);
    if (size > 0)
        Answer(answer, size);
    else
        m_Waiting = false;
}

bool SerialMaster::WriteBus(const unsigned char* data, std::size_t length) {
    if (!m_Fd.IsValid()) return false;
    Count(&CLineaCounters::bytesToMasters, length);
    const PendingBytes::Outcome outcome = m_ToBus.SendOrKeep(
        data, length, [this](const unsigned char* bytes, std::size_t n) { return Write(bytes, n); });
    if ((outcome.kind == PendingBytes::Outcome::partly ||
         outcome.kind == PendingBytes::Outcome::behind) &&
        m_Fd.IsValid()) {
        m_Interest = EPOLLIN | EPOLLOUT;
        m_Loop.loop.Modify(m_Fd.Get(), this, 0, m_Interest);
    }
    return outcome.Ok();
}

long SerialMaster::Write(const unsigned char* data, std::size_t length) {
    const ssize_t sent = ::write(m_Fd.Get(), data, length);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        PortFailed(SerialErrorText("write", errno));
        return -1;
    }
    return sent > 0 ? static_cast<long>(sent) : 0;
}

// As a TCP master's session picks it (session_routes.cpp): the unit's
// route, else the line's own device, shared or this bus's own queue.
Upstream* SerialMaster::UpstreamOf(unsigned char unit) {
    const LineSettings& settings = m_Line.Settings();
    Upstream* upstream = settings.m_HayRutas ? settings.m_Rutas[unit] : nullptr;
    if (upstream == nullptr && !settings.m_ClientIPAddress.empty()) {
        if (m_pShared) {
            upstream = m_pShared;
        } else {
            if (!m_pOwn) {
                QueueRules rules;
                rules.owner = this;
                rules.keepSpare = false;
                m_pOwn.reset(new (std::nothrow) DeviceQueue(m_Line, m_Loop, rules));
            }
            upstream = m_pOwn.get();
        }
    }
    return upstream ? Use(upstream) : nullptr;
}

Upstream* SerialMaster::Use(Upstream* upstream) {
    if (std::find(m_Upstreams.begin(), m_Upstreams.end(), upstream) != m_Upstreams.end())
        return upstream;
    try {
        m_Upstreams.push_back(upstream);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    upstream->Attach(this);
    return upstream;
}

// One timer for the reply limit, the silence that ends a frame and the
// port's reopening: armed for the earliest that is due.
void SerialMaster::ArmTimer() {
    std::int64_t next = -1;
    auto consider = [&next](std::int64_t at) {
        if (at >= 0 && (next < 0 || at < next)) next = at;
    };
    if (m_Waiting) consider(m_DeadlineUs);
    if (!m_Ascii && (m_FrameLength > 0 || m_Discarding) && m_LastByteUs >= 0)
        consider(m_LastByteUs + m_SilenceUs);
    if (!m_Fd.IsValid()) consider(m_ReopenUs);
    if (next < 0)
        m_Loop.loop.Disarm(*this);
    else
        m_Loop.loop.ArmUs(*this, next);
}

void SerialMaster::OnTimer() {
    if (m_Stopped) return;
    const std::int64_t now = platform::MonotonicUs();
    if (!m_Ascii && (m_FrameLength > 0 || m_Discarding) && m_LastByteUs >= 0 &&
        now >= m_LastByteUs + m_SilenceUs)
        EndRtuFrameBySilence();
    if (m_Waiting && now >= m_DeadlineUs) {
        Log("BUS TID %u SIN RESPUESTA: EXCEPCION 0B", m_Tid);
        Count(&CLineaCounters::deviceTimeouts);
        AnswerException(relay::kExceptionNoResponse);
    }
    if (!m_Fd.IsValid() && m_ReopenUs >= 0 && now >= m_ReopenUs) Open();
    ArmTimer();
}
