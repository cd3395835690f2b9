// Calls from other threads into the window thread, safe against the
// window's end.
//
// The relay's threads post "refresh the status" and the single-instance
// guard's thread asks "show the window" at any moment, also while the window
// is closing. A delivery bound here queues its work to the window's thread
// only while the gate is open; Close() waits for a delivery that is queuing
// right now and lets none through afterwards, so no thread ever touches a
// window that has gone. Work already queued is dropped by Qt with the window.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

class WindowThreadGate {
public:
    explicit WindowThreadGate(QObject* target);
    ~WindowThreadGate();
    WindowThreadGate(const WindowThreadGate&) = delete;
    WindowThreadGate& operator=(const WindowThreadGate&) = delete;

    // A callable for any thread that queues work to the target's thread.
    std::function<void()> Bind(std::function<void()> work) const;
    void Close();

private:
    struct State {
        std::mutex lock;
        QObject* target = nullptr;
    };
    std::shared_ptr<State> m_State;
};
