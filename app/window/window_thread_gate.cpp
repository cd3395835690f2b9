// The gate's state is shared with every bound delivery, so a delivery that
// outlives the gate (a copy held by a notification) finds it closed rather
// than dangling.
#include "app/window/window_thread_gate.h"

#include <QMetaObject>

WindowThreadGate::WindowThreadGate(QObject* target) : m_State(std::make_shared<State>()) {
    m_State->target = target;
}

WindowThreadGate::~WindowThreadGate() { Close(); }

std::function<void()> WindowThreadGate::Bind(std::function<void()> work) const {
    return [state = m_State, work = std::move(work)] {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->target != nullptr) {
            QMetaObject::invokeMethod(state->target, work, Qt::QueuedConnection);
        }
    };
}

void WindowThreadGate::Close() {
    std::lock_guard<std::mutex> guard(m_State->lock);
    m_State->target = nullptr;
}
