// A session's routes by unit id: on a line with m_RutasUnidad a request
// whose unit is routed goes to that target's queue (target.h) instead of
// the line's own device, after the same checks, with the line's offsets.
// The session attaches to a queue at its first request there and leaves
// every queue at its end. The line's sessions live on the targets' loop, so
// the queues are only ever touched from it.
#include <algorithm>

#include "relay/session.h"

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
