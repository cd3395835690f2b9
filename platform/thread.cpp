// Threads held at a start gate until their owner has stored what it needs.
// A thread whose owner never opens the gate is cancelled, not run, when it is
// joined or destroyed, so an abandoned start never deadlocks the owner.
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace platform {

struct Thread::Gate {
    enum class State { kClosed, kOpen, kCancelled };
    std::mutex lock;
    std::condition_variable changed;
    State state = State::kClosed;

    void Move(State to) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (state == State::kClosed) state = to;
        }
        changed.notify_all();
    }
    bool WaitOpen() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return state != State::kClosed; });
        return state == State::kOpen;
    }
};

namespace {

// Nice is per thread on Linux, and a new thread inherits its creator's: a
// session started by a below-normal listener would run below normal too. So
// each thread sets its own value from the main thread's ("normal"): the same
// for normal priority, one step more for below normal. Going back down a step
// needs CAP_SYS_NICE or an RLIMIT_NICE allowance; without either a thread
// keeps what it inherited.
void SetOwnPriority(ThreadPriority priority) {
    errno = 0;
    int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno != 0) return;
    int wanted = priority == ThreadPriority::kBelowNormal ? normal + 1 : normal;
    id_t self = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    int current = getpriority(PRIO_PROCESS, self);
    if (errno == 0 && current != wanted) setpriority(PRIO_PROCESS, self, wanted);
}

}  // namespace

Thread::~Thread() {
    if (thread_.joinable()) Join();
}

Thread::Thread(Thread&& other) noexcept
    : gate_(std::move(other.gate_)), thread_(std::move(other.thread_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) Join();
        gate_ = std::move(other.gate_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

bool Thread::Create(std::function<void()> body, ThreadPriority priority) {
    if (thread_.joinable()) return false;
    auto gate = std::make_shared<Gate>();
    try {
        thread_ = std::thread([gate, body = std::move(body), priority] {
            if (!gate->WaitOpen()) return;
            SetOwnPriority(priority);
            body();
        });
    } catch (const std::system_error&) {
        return false;
    }
    gate_ = std::move(gate);
    return true;
}

void Thread::Resume() {
    if (gate_) gate_->Move(Gate::State::kOpen);
}

bool Thread::Joinable() const { return thread_.joinable(); }

void Thread::Join() {
    if (!thread_.joinable()) return;
    if (gate_) gate_->Move(Gate::State::kCancelled);
    thread_.join();
}

void Thread::Detach() {
    if (thread_.joinable()) thread_.detach();
}

}  // namespace platform
