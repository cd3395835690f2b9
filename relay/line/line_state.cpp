// The one reader of a line's state; see line_state.h.
#include "relay/line/line_state.h"

#include "relay/line/line_context.h"

void LineStateReader::AddTarget(const std::string& name, const std::atomic<int>& estado,
                                const CLineaStats& stats) {
    for (const Target& target : m_Targets)
        if (target.estado == &estado) return;
    m_Targets.push_back({name, &estado, &stats});
}

int LineStateReader::Read() const {
    const int estado = m_Own->load(std::memory_order_relaxed);
    if (estado != kEstadoCargada) return estado;
    for (const Target& target : m_Targets) {
        const int own = target.estado->load(std::memory_order_relaxed);
        if (own == kEstadoNoConecta || own == kEstadoNoResponde) return own;
    }
    return estado;
}

CUltimoFallo::Value LineStateReader::LastFailure() const {
    CUltimoFallo::Value latest = m_Stats->lastFailure.Get();
    for (const Target& target : m_Targets) {
        CUltimoFallo::Value failure = target.stats->lastFailure.Get();
        // The clock counts seconds: a tie goes to the target, whose failure
        // the line's state alone would not explain.
        if (failure.text.empty() || (!latest.text.empty() && failure.when < latest.when)) continue;
        latest.text = target.name + ": " + failure.text;
        latest.when = failure.when;
    }
    return latest;
}
