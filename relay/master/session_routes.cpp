// A session's upstreams (upstream.h): which one a request goes to, and the
// session's place at each.
//
// On a line with routes by unit id (m_RutasUnidad) a routed unit's request
// goes to its target's queue (target.h), after the same checks, with the
// line's offsets. The line's own device is its default target: a request
// without a route goes to it through a queue as well (the line's shared
// one, or one of this session's own on a per-master line), so that a device
// that refuses or is lost answers that request 0x0A or 0x0B and ends
// nothing. A line without an own device (m_ClientIPAddress empty) answers
// such a request 0x0A itself. On a line without routes every request goes
// to the shared queue, or on a per-master line to the session's own
// connection (pass_through.h). The session attaches to an upstream at its
// first request there (to the shared queue and its own connection at its
// start) and leaves every one at its end. A line's sessions live on the
// loop of its queues, so the queues are only ever touched from it.
#include <algorithm>
#include <new>

#include "log/trace.h"
#include "relay/master/session.h"
#include "relay/modbus/modbus_exception.h"

namespace {
constexpr std::size_t kUnitByte = 6;
}

Upstream* CModTCP_Session::UpstreamOf(const unsigned char* adu) {
    // Attached at the start.
    if (!Routed()) return m_pShared ? m_pShared : static_cast<Upstream*>(m_pDirect.get());
    Upstream* upstream = m_pLine->Settings().m_Rutas[adu[kUnitByte]];
    if (upstream == nullptr && !m_ClientIPAddress.empty())
        upstream = m_pShared ? m_pShared : OwnDevice();
    return upstream ? Use(upstream) : nullptr;
}

// Attached at its first use. One that cannot be listed is not attached,
// and answers 0x0A.
Upstream* CModTCP_Session::Use(Upstream* upstream) {
    if (std::find(m_Upstreams.begin(), m_Upstreams.end(), upstream) != m_Upstreams.end())
        return upstream;
    try {
        m_Upstreams.push_back(upstream);
    } catch (const std::bad_alloc&) {
        return upstream;
    }
    upstream->Attach(this);
    return upstream;
}

void CModTCP_Session::DetachUpstreams() {
    for (Upstream* upstream : m_Upstreams) upstream->Detach(this);
    m_Upstreams.clear();
}

// This master's own connection to the line's device, as one more queue: it
// traces to this session, keeps no spare descriptor (the session took one
// for its device at accept) and lets the master pipeline as far as the ids
// allow, as a connection of its own would.
Upstream* CModTCP_Session::OwnDevice() {
    if (!m_pOwn) {
        QueueRules rules;
        rules.owner = this;
        rules.keepSpare = false;
        rules.maxInFlight = kMaxDeviceTid;
        m_pOwn.reset(new (std::nothrow) DeviceQueue(*m_pLine, *Loop(), rules));
    }
    return m_pOwn.get();
}

void CModTCP_Session::AnswerUnavailable(const unsigned char* adu, std::size_t length) {
    Log("SESSION RX UNIDAD %u SIN DESTINO: EXCEPCION 0A", adu[kUnitByte]);
    Count(&CLineaCounters::answersUnavailable);
    unsigned char answer[relay::kExceptionAduSize];
    const std::size_t size =
        relay::BuildException(adu, length, relay::kExceptionPathUnavailable, answer);
    if (size > 0) SendSession(static_cast<int>(size), answer);
}
