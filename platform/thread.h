// Threads with a start gate and a priority.
//
// Windows creates the relay's threads suspended and resumes them once the
// owner has stored the thread's handle; here Create() starts a thread whose
// body waits at a gate until Resume(). Below-normal priority is a nice value
// of +1 on that thread (setpriority on its thread id). Creation never throws:
// it reports failure, and the owner decides what that means.
//
// The threads are POSIX threads with a stack of kThreadStackSize rather than
// the 8 MiB default (std::thread cannot set it): a session uses about 12 KiB
// of stack with its traces on, and a fresh 8 MiB mapping made every session
// start pay for a large page on its first touch.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

enum class ThreadPriority { kNormal, kBelowNormal };

inline constexpr std::size_t kThreadStackSize = 256 * 1024;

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
    static void* Run(void* gate);

    std::shared_ptr<Gate> gate_;
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace platform
