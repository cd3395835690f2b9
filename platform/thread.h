// Threads with a start gate and a priority.
//
// Windows creates the relay's threads suspended and resumes them once the
// owner has stored the thread's handle; here Create() starts a std::thread
// whose body waits at a gate until Resume(). Below-normal priority is a nice
// value of +1 on that thread (setpriority on its thread id). Creation never
// throws: it reports failure, and the owner decides what that means.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace platform {

enum class ThreadPriority { kNormal, kBelowNormal };

class Thread {
public:
    Thread() = default;
    ~Thread();  // joins a thread that was neither joined nor detached
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;

    // Creates the thread held at its gate; false when no thread can be made.
    bool Create(std::function<void()> body, ThreadPriority priority);
    // Opens the gate: the body runs from now on.
    void Resume();
    bool Joinable() const;
    void Join();
    void Detach();

private:
    struct Gate;
    std::shared_ptr<Gate> gate_;
    std::thread thread_;
};

}  // namespace platform
