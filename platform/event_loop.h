// An event loop: one thread, one epoll set, a timer heap and a post queue.
//
// The loop knows nothing of Modbus. Whoever owns descriptors on a loop is an
// EventLoop::Handler: it registers its descriptors with a small tag (0..7)
// and gets, once per pass, every readiness that the wait reported for any of
// them together (Dispatch). So a handler with two sockets sees both in one
// call and decides their order itself, as a wait on a set of handles with a
// fixed precedence did.
//
// A pass: wait (epoll, level-triggered) until a descriptor is ready, the
// earliest timer is due or another thread posts; gather the readiness per
// handler; dispatch each ready handler once; fire due timers; run posted
// tasks. Only the loop's own thread touches its handlers, timers and
// registrations; other threads reach the loop only through Post, which
// queues a task and wakes the loop through an eventfd.
//
// A handler that ends during its own Dispatch must not be used by the loop
// again in that pass: its entry was taken off the ready list before the
// call, and it removes its timer and closes its descriptors itself (closing
// a descriptor takes it out of the epoll set).
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/thread.h"

namespace platform {

// Milliseconds and microseconds of a monotonic clock.
std::int64_t MonotonicMs();
std::int64_t MonotonicUs();

class EventLoop;

// A deadline on one loop. Its owner embeds it and re-arms it as it likes;
// at most one heap entry exists per timer, so re-arming costs a sift, not an
// allocation.
class LoopTimer {
  public:
    virtual void OnTimer() = 0;
    bool Armed() const { return heapIndex_ != kNotArmed; }

  protected:
    ~LoopTimer() = default;

  private:
    friend class EventLoop;
    static constexpr std::size_t kNotArmed = static_cast<std::size_t>(-1);
    std::int64_t deadlineMs_ = 0;
    std::size_t heapIndex_ = kNotArmed;
};

class EventLoop {
  public:
    static constexpr int kMaxTags = 8;

    class Handler {
      public:
        // Every readiness of this pass, indexed by tag (0 where nothing).
        virtual void Dispatch(const std::array<std::uint32_t, kMaxTags>& ready) = 0;

      protected:
        ~Handler() = default;

      private:
        friend class EventLoop;
        std::array<std::uint32_t, kMaxTags> ready_{};
        bool queued_ = false;
    };

    EventLoop() = default;
    ~EventLoop();  // stops and joins the thread
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Called on the loop thread around each pass (after the wait, and after
    // the pass's tasks). Set before Start.
    void SetPassHooks(std::function<void()> before, std::function<void()> after) {
        beforePass_ = std::move(before);
        afterPass_ = std::move(after);
    }

    // Creates the epoll set and the wake descriptor and starts the thread.
    // False (errno set) when any of them cannot be had.
    bool Start();
    // Asks the thread to end after its current pass and joins it. Tasks still
    // queued are run first.
    void Stop();

    // Thread-safe. The task runs on the loop thread in a later pass, after
    // the dispatch of that pass; tasks run in the order posted. False only
    // when the task cannot be queued (no memory); it is then not run.
    bool Post(std::function<void()> task);

    // Loop thread only. events: EPOLLIN, EPOLLOUT, ...; level-triggered.
    // False and errno on failure.
    bool Add(int fd, Handler* handler, int tag, std::uint32_t events);
    bool Modify(int fd, Handler* handler, int tag, std::uint32_t events);
    // A descriptor leaves the set when its owner closes it.

    // Loop thread only. Arms (or moves) the timer to fire at deadlineMs.
    void Arm(LoopTimer& timer, std::int64_t deadlineMs);
    void Disarm(LoopTimer& timer);
    // The time of the current pass, read once after each wait.
    std::int64_t NowMs() const { return nowMs_; }

    // Loop thread only: a receive buffer shared by every handler of the
    // loop, valid until the handler returns.
    unsigned char* Scratch() { return scratch_.data(); }
    static constexpr std::size_t kScratchSize = 4096;

  private:
    void Run();
    void RunTasks();
    void Wake();
    static std::uint64_t Tagged(Handler* handler, int tag);
    void FireTimers();
    int WaitTimeoutMs() const;
    void SiftUp(std::size_t i);
    void SiftDown(std::size_t i);
    void Place(std::size_t i, LoopTimer* timer);
    void RemoveAt(std::size_t i);

    int epollFd_ = -1;
    int wakeFd_ = -1;
    Thread thread_;
    bool running_ = false;
    // Set by the stop task, or by Stop itself when that task cannot be queued.
    std::atomic<bool> stopping_{false};
    std::int64_t nowMs_ = 0;

    std::mutex postLock_;
    std::vector<std::function<void()>> posted_;
    std::vector<std::function<void()>> running_tasks_;
    bool wakePending_ = false;  // under postLock_: a wake is on its way

    std::function<void()> beforePass_;
    std::function<void()> afterPass_;
    std::vector<LoopTimer*> heap_;
    std::vector<Handler*> readyList_;
    std::array<unsigned char, kScratchSize> scratch_{};
};

}  // namespace platform
