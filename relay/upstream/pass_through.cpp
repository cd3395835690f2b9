// A master's own connection to its device; see pass_through.h.
#include "relay/upstream/pass_through.h"

#include <sys/epoll.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "relay/io/timings.h"
#include "relay/modbus/request_check.h"

CMsg::CMsg(int len, const unsigned char* data) {
    if (len <= 0 || data == nullptr) return;
    m_pData.reset(new (std::nothrow) unsigned char[len]);
    if (!m_pData) return;  // no copy could be had: the record stays empty
    std::memcpy(m_pData.get(), data, static_cast<std::size_t>(len));
    m_Len = len;
}

PassThrough::PassThrough(LineContext* line, platform::EventLoop& loop,
                         platform::EventLoop::Handler& handler, int tag, LinkTracer& tracer,
                         DeviceLinkSettings settings, std::vector<std::unique_ptr<CMsg>>& held,
                         const PendingBytes& toMaster)
    : m_pLine(line),
      m_Loop(loop),
      m_Tracer(tracer),
      m_Settings(std::move(settings)),
      m_pLink(MakeDeviceLink(loop, handler, tag, line, tracer, m_Settings)),
      m_Msgs(held),
      m_ToMaster(toMaster) {}

void PassThrough::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_Tracer.LinkTrace(format, args);
    va_end(args);
}

void PassThrough::Detach(UpstreamMaster*) {
    m_pMaster = nullptr;
    m_Framer.Drop();
}

void PassThrough::Close() {
    if (m_pLink) m_pLink->Close();
    m_Conectado = false;
}

// A connect that fails at once ends the session: a session without a
// device could only hold requests back and never answer them. A connect
// that goes on is bounded by the session's idle limit.
bool PassThrough::Open() {
    if (m_pLink->Descriptor() >= 0) return true;
    m_Conectado = false;
    return m_pLink->Open() == DeviceLink::Event::none;
}

void PassThrough::Submit(UpstreamMaster*, unsigned char* adu, std::size_t length,
                         const LineContext*) {
    if (m_Conectado) {
        if (Prepare(static_cast<int>(length), adu)) Send(adu, length);
    } else {
        HoldBack(static_cast<int>(length), adu);
    }
}

bool PassThrough::Handle(DeviceLink::Event event, std::uint32_t events) {
    switch (event) {
        case DeviceLink::Event::failed:  // traced by the link: the session ends
        case DeviceLink::Event::lost:
            m_Conectado = false;
            return true;
        case DeviceLink::Event::up:
            // The requests held back meanwhile go first, in order.
            m_Conectado = true;
            SendHeldBack();
            return false;
        case DeviceLink::Event::readable:
            if (Reading()) return ReadAll();
            break;
        case DeviceLink::Event::none:
            break;
    }
    if (m_Conectado && !Reading() && (events & (EPOLLERR | EPOLLHUP))) {
        // Not reading (the master has not taken the last replies yet) and
        // the connection has failed: ended now rather than on every pass.
        Trace("FIN CONEXION CLIENTE");
        m_Conectado = false;
        return true;
    }
    return false;
}

// At most kMaxReadsPerPass receives, and more than one only while the pass
// has delivered less than one receive.
bool PassThrough::ReadAll() {
    constexpr int kMaxReadsPerPass = 64;
    if (!Reading()) return false;
    std::size_t delivered = 0;
    bool end = false;
    for (int i = 0; i < kMaxReadsPerPass && !end; ++i) {
        end = Read(delivered);
        const bool more = (m_pLink->Tls() && m_pLink->HasPending()) ||
                          ((m_MoreToRead || m_pLink->HasPending()) && delivered < kDeviceBufferSize);
        if (!more || !Reading()) break;
    }
    return end;
}

bool PassThrough::Read(std::size_t& delivered) {
    unsigned char* buffer = m_Loop.Scratch();
    m_MoreToRead = false;
    const SessionChannel::Io io = m_pLink->Read(buffer, kDeviceBufferSize);
    if (io.status == SessionChannel::closed) {
        Trace("FIN CONEXION CLIENTE");
        m_Conectado = false;
        return true;
    }
    if (io.status == SessionChannel::again) return false;
    if (io.status == SessionChannel::failed) {
        if (!m_pLink->Tls()) {
            Trace("ERROR LECTURA CLIENTE");
            return false;
        }
        // Under TLS 1.3 a device that refuses the relay's certificate says
        // so here, at the first read after the handshake.
        Trace("Cliente: %s:%d <ERROR TLS: %s>", m_Settings.address.c_str(), m_Settings.port,
              m_pLink->FailureText().c_str());
        m_Conectado = false;
        return true;
    }
    m_MoreToRead = io.count == kDeviceBufferSize;
    Trace("CLIENT RX(%d)", static_cast<int>(io.count));
    if (m_pLine && m_RequestSentUs >= 0) {
        m_pLine->Stats().AddReplyTime(
            static_cast<std::uint64_t>(platform::MonotonicUs() - m_RequestSentUs));
        m_RequestSentUs = -1;
    }
    auto deliver = [this, &delivered](const unsigned char* data, std::size_t length) {
        delivered += length;
        if (m_pMaster && length > 0) m_pMaster->DeliverReply(data, length);
    };
    if (!m_FrameReplies) {
        deliver(buffer, io.count);
        return false;
    }
    const int offsetCoils = m_pLine ? m_pLine->Settings().m_OffsetCoils : 0;
    m_Framer.Feed(
        buffer, io.count,
        [offsetCoils, &deliver](unsigned char* adu, std::size_t length) {
            RestoreEchoedAddress(static_cast<int>(length), adu, offsetCoils);
            deliver(adu, length);
        },
        [this, &deliver](const unsigned char* kept, std::size_t keptLength,
                         const unsigned char* rest, std::size_t restLength) {
            // A reply that cannot be framed goes to the master as it came, and
            // so does everything after it.
            m_FrameReplies = false;
            deliver(kept, keptLength);
            deliver(rest, restLength);
        });
    return false;
}

void PassThrough::HoldBack(int len, const unsigned char* data) {
    // A master that keeps sending while the device never answers the connect
    // must not grow the session without limit.
    if (m_Msgs.size() >= kMaxHeldRequests) {
        Trace("SESSION RX(%d) DESCARTADO: %d PETICIONES EN ESPERA", len,
              static_cast<int>(m_Msgs.size()));
        Count(&CLineaCounters::heldDropped);
        return;
    }
    std::unique_ptr<CMsg> msg(new (std::nothrow) CMsg(len, data));
    if (!msg) return;
    try {
        m_Msgs.push_back(std::move(msg));
    } catch (const std::bad_alloc&) {
    }
}

void PassThrough::SendHeldBack() {
    // In order of arrival, each at most once and in a send of its own. A
    // failed send clears m_Conectado, and the records that follow go unsent.
    for (std::unique_ptr<CMsg>& msg : m_Msgs) {
        if (m_Conectado && Prepare(msg->m_Len, msg->m_pData.get()))
            Send(msg->m_pData.get(), static_cast<std::size_t>(msg->m_Len));
        msg.reset();
    }
    std::vector<std::unique_ptr<CMsg>>().swap(m_Msgs);
}

// A request on its way to the device: checked against its length field and
// moved by the line's offsets, in place. False when it is dropped.
bool PassThrough::Prepare(int len, unsigned char* data) {
    const int offsetInputs = m_pLine ? m_pLine->Settings().m_OffsetInputs : 0;
    const int offsetCoils = m_pLine ? m_pLine->Settings().m_OffsetCoils : 0;
    if (!PrepareRequest(len, data, offsetInputs, offsetCoils)) {
        Count(&CLineaCounters::requestsDroppedCheck);
        return false;
    }
    Count(&CLineaCounters::requestsForwarded);
    return true;
}

// One prepared request, in a send of its own on the device link. A failed
// send (traced by the link) ends the session with both sides closed.
void PassThrough::Send(const unsigned char* data, std::size_t length) {
    if (!m_Conectado) return;
    if (m_pLine && m_RequestSentUs < 0) m_RequestSentUs = platform::MonotonicUs();
    if (!m_pLink->Send(data, length)) {
        m_Conectado = false;
        if (m_pMaster) m_pMaster->UpstreamLost();
    }
}
