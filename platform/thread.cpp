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
#include <new>

namespace platform {

struct Thread::Gate {
    enum class State { kClosed, kOpen, kCancelled };
    std::mutex lock;
    std::condition_variable changed;
    State state = State::kClosed;
    std::function<void()> body;
    ThreadPriority priority = ThreadPriority::kNormal;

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

void* Thread::Run(void* arg) {
    std::shared_ptr<Gate> gate = std::move(*static_cast<std::shared_ptr<Gate>*>(arg));
    delete static_cast<std::shared_ptr<Gate>*>(arg);
    if (!gate->WaitOpen()) return nullptr;
    SetOwnPriority(gate->priority);
    gate->body();
    return nullptr;
}

Thread::~Thread() {
    if (joinable_) Join();
}

Thread::Thread(Thread&& other) noexcept
    : gate_(std::move(other.gate_)), thread_(other.thread_), joinable_(other.joinable_) {
    other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) Join();
        gate_ = std::move(other.gate_);
        thread_ = other.thread_;
        joinable_ = other.joinable_;
        other.joinable_ = false;
    }
    return *this;
}

bool Thread::Create(std::function<void()> body, ThreadPriority priority) {
    if (joinable_) return false;
    std::shared_ptr<Gate> gate;
    std::shared_ptr<Gate>* handoff = nullptr;
    try {
        gate = std::make_shared<Gate>();
        gate->body = std::move(body);
        gate->priority = priority;
        handoff = new std::shared_ptr<Gate>(gate);
    } catch (const std::bad_alloc&) {
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStackSize);
    int err = pthread_create(&thread_, &attributes, &Thread::Run, handoff);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        delete handoff;
        errno = err;
        return false;
    }
    gate_ = std::move(gate);
    joinable_ = true;
    return true;
}

void Thread::Resume() {
    if (gate_) gate_->Move(Gate::State::kOpen);
}

bool Thread::Joinable() const { return joinable_; }

void Thread::Join() {
    if (!joinable_) return;
    if (gate_) gate_->Move(Gate::State::kCancelled);
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

void Thread::Detach() {
    if (!joinable_) return;
    pthread_detach(thread_);
    joinable_ = false;
}

}  // namespace platform
