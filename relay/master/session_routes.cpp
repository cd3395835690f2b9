// A session's routes by unit id: on a line with m_RutasUnidad a request
// whose unit is routed goes to that target's queue (target.h) instead of
// the line's own device, after the same checks, with the line's offsets.
// The session attaches to a queue at its first request there and leaves
// every queue at its end.
//
// The line's own device is its default target: a request without a route
// goes to it through a queue as well (the line's shared one, or one of this
// session's own on a per-master line), so that a device that refuses or is
// lost answers that request 0x0A or 0x0B and ends nothing. A line without an
// own device (m_ClientIPAddress empty) answers such a request 0x0A itself.
// The line's sessions live on the targets' loop, so
// the queues are only ever touched from it.
#include <algorithm>
#include <new>

#include "log/trace.h"
#include "relay/modbus/modbus_exception.h"
#include "relay/master/session.h"

namespace {
constexpr std::size_t kUnitByte = 6;
}

CSharedDevice* CModTCP_Session::RouteOf(const unsigned char* adu) {
    if (m_pLine == nullptr || !m_pLine->Settings().m_HayRutas) return nullptr;
    CSharedDevice* target = m_pLine->Settings().m_Rutas[adu[kUnitByte]];
    if (target == nullptr) return nullptr;
    if (std::find(m_Destinos.begin(), m_Destinos.end(), target) == m_Destinos.end()) {
        try {
            m_Destinos.push_back(target);
        } catch (const std::bad_alloc&) {
            return target;  // not attached: the queue answers 0x0A
        }
        target->Attach(this);
    }
    return target;
}

SessionLoop* CModTCP_Session::RoutesLoop() const {
    return m_pLine ? m_pLine->Settings().m_pBucleRutas : nullptr;
}

void CModTCP_Session::DetachRoutes() {
    for (CSharedDevice* target : m_Destinos) target->Detach(this);
    m_Destinos.clear();
}

void CModTCP_Session::ToOwnDevice(unsigned char* adu, std::size_t length) {
    CSharedDevice* own = m_ClientIPAddress.empty() ? nullptr : m_pShared ? m_pShared : OwnQueue();
    if (own == nullptr) {
        Log("SESSION RX UNIDAD %u SIN DESTINO: EXCEPCION 0A", adu[kUnitByte]);
        Count(&CLineaCounters::answersUnavailable);
        unsigned char answer[relay::kExceptionAduSize];
        const std::size_t size =
            relay::BuildException(adu, length, relay::kExceptionPathUnavailable, answer);
        if (size > 0) SendSession(static_cast<int>(size), answer);
        return;
    }
    // Counted before it is handed over: a refusal of the queue comes back
    // at once, from inside Submit.
    ++m_Unanswered;
    own->Submit(this, adu, length);
}

CSharedDevice* CModTCP_Session::OwnQueue() {
    if (m_pOwn) return m_pOwn.get();
    m_pOwn.reset(new (std::nothrow) CSharedDevice(*m_pLine, *Loop(), this));
    if (m_pOwn) m_pOwn->Attach(this);
    return m_pOwn.get();
}
