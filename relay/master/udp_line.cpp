// A Modbus/UDP line; see udp_line.h.
//
// A pass reads at most a batch of datagrams, so that a flood on one line
// never holds the loop that its queues and other lines share; what remains
// is reported again by the next pass (level-triggered readiness).
#include "relay/master/udp_line.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <new>

#include "platform/signal.h"
#include "platform/socket.h"
#include "relay/modbus/mbap_framer.h"
#include "relay/modbus/modbus_exception.h"

namespace {

constexpr int kSocketTag = 0;
constexpr int kDatagramsPerPass = 64;
constexpr std::size_t kUnitByte = 6;
constexpr std::size_t kFunctionByte = 7;

std::uint64_t SenderKey(std::uint32_t address, std::uint16_t port) {
    return (static_cast<std::uint64_t>(address) << 16) | port;
}

}  // namespace

// One sender as the upstreams see it: its answers go back to its address
// and port, its traces to the line's.
class UdpLine::Sender final : public UpstreamMaster {
  public:
    Sender(UdpLine& line, std::uint32_t address, std::uint16_t port)
        : m_UdpLine(line), m_Address(address), m_Port(port) {}

    void DeliverReply(const unsigned char* data, std::size_t length) override {
        if (length > 0) m_UdpLine.Answer(m_Address, m_Port, data, length);
        m_UdpLine.Answered(*this);
    }

    // Attached at its first request there, detached at the sweep.
    void Use(Upstream* upstream) {
        if (std::find(m_Upstreams.begin(), m_Upstreams.end(), upstream) != m_Upstreams.end())
            return;
        try {
            m_Upstreams.push_back(upstream);
        } catch (const std::bad_alloc&) {
            return;
        }
        upstream->Attach(this);
    }
    void Leave() {
        for (Upstream* upstream : m_Upstreams) upstream->Detach(this);
        m_Upstreams.clear();
    }

    std::uint64_t Key() const { return SenderKey(m_Address, m_Port); }
    int m_Unanswered = 0;

  private:
    void MasterTrace(const char* format, va_list args) override {
        m_UdpLine.m_Line.Trace(format, args);
    }

    UdpLine& m_UdpLine;
    std::uint32_t m_Address;
    std::uint16_t m_Port;
    std::vector<Upstream*> m_Upstreams;
};

UdpLine::UdpLine(LineContext& line, SessionLoop& loop, int socket,
                 const relay::AllowList& allowList, Upstream* shared)
    : m_Line(line), m_Loop(loop), m_Socket(socket), m_AllowList(allowList), m_pShared(shared) {}

UdpLine::~UdpLine() = default;

void UdpLine::Trace(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    m_Line.Trace(format, args);
    va_end(args);
}

bool UdpLine::Start(int timeoutMs) {
    auto done = std::make_shared<platform::Signal>();
    auto joined = std::make_shared<bool>(false);
    if (!m_Loop.loop.Post([this, done, joined] {
            m_Channel.Attach(m_Socket);
            // Never a stream of the loop: a stream's receives run datagrams
            // together.
            m_Joined = m_Channel.Join(m_Loop.loop, *this, kSocketTag, EPOLLIN, false);
            *joined = m_Joined;
            done->Set();
        }))
        return false;
    return done->Wait(timeoutMs) && *joined;
}

bool UdpLine::End(int timeoutMs) {
    auto done = std::make_shared<platform::Signal>();
    if (!m_Loop.loop.Post([this, done] {
            for (auto& entry : m_Senders) entry.second->Leave();
            m_Senders.clear();
            m_Idle.clear();
            m_Outstanding = 0;
            if (m_Joined) m_Channel.Close();
            m_Joined = false;
            done->Set();
        }))
        return false;
    if (!done->Wait(timeoutMs)) return false;
    return !m_pOwn || m_pOwn->Shutdown(timeoutMs);
}

void UdpLine::Dispatch(const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) {
    Sweep();
    if (!m_Joined || !(ready[kSocketTag] & (EPOLLIN | EPOLLERR))) return;
    unsigned char* buffer = m_Loop.loop.Scratch();
    for (int i = 0; i < kDatagramsPerPass; ++i) {
        std::uint32_t from = 0;
        std::uint16_t port = 0;
        // One byte beyond the largest ADU: a longer datagram shows as such.
        const long n = platform::RecvDatagram(m_Socket, buffer,
                                              static_cast<long>(MbapFramer::kMaxAdu + 1), &from,
                                              &port);
        if (n < 0) {
            // An ICMP error for an earlier answer says nothing of this line.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno != ECONNREFUSED) Trace("recv() error %d\n", errno);
            continue;
        }
        OnDatagram(buffer, static_cast<std::size_t>(n), from, port);
    }
    Sweep();
}

void UdpLine::OnDatagram(unsigned char* data, std::size_t length, std::uint32_t from,
                         std::uint16_t port) {
    const std::string address = platform::DottedAddress(from);
    if (!m_AllowList.Allows(from)) {
        m_Line.Count(&CLineaCounters::mastersRefused);
        m_Line.Count(&CLineaCounters::mastersRefusedAllowList);
        Trace("DATAGRAMA RECHAZADO %s:%u: NO PERMITIDO", address.c_str(), port);
        if (m_Line.AllowMainLogRecord(from))
            LineContext::LogMain("MAESTRO RECHAZADO %s Linea %d: NO PERMITIDO", address.c_str(),
                                 m_Line.Settings().m_NumLinea);
        return;
    }
    m_Line.Count(&CLineaCounters::bytesFromMasters, length);
    Trace("DATAGRAMA RX(%d) %s:%u", static_cast<int>(length), address.c_str(), port);
    if (length > MbapFramer::kMaxAdu || !MbapFramer::WholeAdu(data, length)) {
        Trace("DATAGRAMA DESCARTADO %s:%u: %d BYTES, NO ES UNA PETICION ENTERA", address.c_str(),
              port, static_cast<int>(length));
        m_Line.Count(&CLineaCounters::datagramsDropped);
        return;
    }
    if (m_Outstanding >= m_Line.Settings().m_MaxCola) {
        Trace("DATAGRAMA DESCARTADO %s:%u: %d PETICIONES EN CURSO", address.c_str(), port,
              m_Outstanding);
        m_Line.Count(&CLineaCounters::datagramsDropped);
        return;
    }
    if (Refused(data, length, from, port)) return;
    Upstream* upstream = UpstreamOf(data);
    Sender* sender = upstream ? SenderOf(from, port) : nullptr;
    if (sender == nullptr) {
        Trace("DATAGRAMA UNIDAD %u SIN DESTINO: EXCEPCION 0A", data[kUnitByte]);
        m_Line.Count(&CLineaCounters::answersUnavailable);
        unsigned char answer[relay::kExceptionAduSize];
        const std::size_t size =
            relay::BuildException(data, length, relay::kExceptionPathUnavailable, answer);
        if (size > 0) Answer(from, port, answer, size);
        return;
    }
    sender->Use(upstream);
    // Counted before it is handed over: an upstream may answer at once.
    ++sender->m_Unanswered;
    ++m_Outstanding;
    upstream->Submit(sender, data, length, &m_Line);
}

// As on a TCP line: the length against the function code, then the write
// rules. A plain line's masters may all write, within the rules.
bool UdpLine::Refused(const unsigned char* adu, std::size_t length, std::uint32_t from,
                      std::uint16_t port) {
    const relay::Verdict verdict = m_Line.Settings().m_Reglas.Judge(adu, length, true);
    if (verdict == relay::Verdict::pass) return false;
    const unsigned char code = relay::ExceptionCode(verdict);
    Trace("DATAGRAMA RECHAZADO FC %d: EXCEPCION %02X", adu[kFunctionByte], code);
    m_Line.Count(verdict == relay::Verdict::illegalDataValue
                     ? &CLineaCounters::requestsDroppedCheck
                     : &CLineaCounters::requestsRefusedRules);
    unsigned char answer[relay::kExceptionAduSize];
    const std::size_t size = relay::BuildException(adu, length, code, answer);
    if (size > 0) Answer(from, port, answer, size);
    return true;
}

// The unit's target, or the line's own device: its shared queue, or the
// UDP line's one queue toward it. Null when the line has no own device.
Upstream* UdpLine::UpstreamOf(const unsigned char* adu) {
    const LineSettings& settings = m_Line.Settings();
    if (settings.m_HayRutas)
        if (Upstream* routed = settings.m_Rutas[adu[kUnitByte]]) return routed;
    if (settings.m_ClientIPAddress.empty()) return nullptr;
    if (m_pShared) return m_pShared;
    if (!m_pOwn) m_pOwn.reset(new (std::nothrow) DeviceQueue(m_Line, m_Loop));
    return m_pOwn.get();
}

UdpLine::Sender* UdpLine::SenderOf(std::uint32_t from, std::uint16_t port) {
    const std::uint64_t key = SenderKey(from, port);
    auto it = m_Senders.find(key);
    if (it != m_Senders.end()) return it->second.get();
    try {
        auto sender = std::make_unique<Sender>(*this, from, port);
        Sender* raw = sender.get();
        m_Senders.emplace(key, std::move(sender));
        return raw;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void UdpLine::Answer(std::uint32_t to, std::uint16_t port, const unsigned char* data,
                     std::size_t length) {
    const long sent = platform::SendDatagram(m_Socket, data, static_cast<long>(length), to, port);
    if (sent < 0) {
        // Lost as on the network: the master's own time-out covers it.
        Trace("Imposible enviar %d", errno);
        return;
    }
    Trace("DATAGRAMA TX(%ld) %s:%u", sent, platform::DottedAddress(to).c_str(), port);
    m_Line.Count(&CLineaCounters::bytesToMasters, static_cast<std::uint64_t>(sent));
}

void UdpLine::Answered(Sender& sender) {
    if (sender.m_Unanswered > 0) --sender.m_Unanswered;
    if (m_Outstanding > 0) --m_Outstanding;
    if (sender.m_Unanswered == 0) {
        try {
            m_Idle.push_back(sender.Key());
        } catch (const std::bad_alloc&) {
            // Swept with the line's end instead.
        }
    }
}

void UdpLine::Sweep() {
    for (std::uint64_t key : m_Idle) {
        auto it = m_Senders.find(key);
        if (it == m_Senders.end() || it->second->m_Unanswered > 0) continue;
        it->second->Leave();
        m_Senders.erase(it);
    }
    m_Idle.clear();
}
