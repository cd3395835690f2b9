// The epoll engine of the event loop, and what both engines share: the
// post queue, the dispatch of a pass's readiness and the timer heap (the
// io_uring engine is event_loop_uring.cpp).
//
// On epoll a pass is one epoll_wait, level-triggered, with the earliest
// timer's timeout; the wake eventfd is in the set (with no handler), and
// every descriptor's owner makes its own system calls when it is ready.
// There are no streams: OpenStream refuses, and a channel stays on
// readiness.
//
// Readiness is gathered per handler before any handler runs, so that a
// handler with several descriptors sees them all in one Dispatch and applies
// its own precedence. Timers live in a binary min-heap whose entries know
// their own index, so a timer is moved or removed in O(log n) without a
// search. Posted tasks are swapped out under the lock and run without it, so
// a task may post again.
#include "platform/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <ctime>

namespace platform {

namespace {

constexpr int kMaxEventsPerWait = 256;

}  // namespace

std::int64_t MonotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::int64_t MonotonicMs() {
    return MonotonicUs() / 1000;
}

const char* LoopEngineName(LoopEngine engine) {
    switch (engine) {
        case LoopEngine::automatic:
            return "auto";
        case LoopEngine::epoll:
            return "epoll";
        case LoopEngine::io_uring:
            return "io_uring";
    }
    return "?";
}

bool ParseLoopEngine(std::string_view word, LoopEngine& engine) {
    for (LoopEngine candidate : {LoopEngine::automatic, LoopEngine::epoll, LoopEngine::io_uring})
        if (word == LoopEngineName(candidate)) {
            engine = candidate;
            return true;
        }
    return false;
}

bool EventLoop::Start() {
    if (running_) return true;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) return false;
    engine_ = LoopEngine::epoll;
    refusal_.clear();
    refusalError_ = 0;
    // The ring reads the wake descriptor itself, with a read that waits: it
    // is made blocking for that engine (a write never blocks either way).
    const bool ring = wanted_ != LoopEngine::epoll;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | (ring ? 0 : EFD_NONBLOCK));
    bool ok = wakeFd_ >= 0;
    if (ok && ring) {
        if (StartRing()) {
            engine_ = LoopEngine::io_uring;
        } else {
            close(wakeFd_);
            wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            ok = wakeFd_ >= 0;
        }
    }
    if (ok && engine_ == LoopEngine::epoll) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0;  // no handler: the wake descriptor
        ok = epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) == 0;
    }
    if (!ok || !thread_.Create([this] { Run(); }, ThreadPriority::kNormal)) {
        int err = errno;
        StopRing();
        if (wakeFd_ >= 0) close(wakeFd_);
        close(epollFd_);
        wakeFd_ = epollFd_ = -1;
        errno = err;
        return false;
    }
    running_ = true;
    thread_.Resume();
    return true;
}

void EventLoop::Stop() {
    if (!running_) return;
    // The stop is a task, so that the tasks posted before it still run. When
    // not even that task can be queued (no memory), the flag is set directly
    // and the loop woken: it then ends after its current pass, rather than
    // the caller waiting for ever for a thread that was never told.
    if (!Post([this] { stopping_.store(true, std::memory_order_relaxed); })) {
        stopping_.store(true, std::memory_order_relaxed);
        Wake();
    }
    thread_.Join();
    StopRing();
    close(wakeFd_);
    close(epollFd_);
    wakeFd_ = epollFd_ = -1;
    running_ = false;
}

bool EventLoop::Post(std::function<void()> task) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(postLock_);
        try {
            posted_.push_back(std::move(task));
        } catch (const std::bad_alloc&) {
            return false;
        }
        // One wake per batch of posts: the loop takes them all at once.
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake) Wake();
    return true;
}

void EventLoop::Wake() {
    std::uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The tag rides in the low bits of the handler's address.
static_assert(alignof(EventLoop::Handler) >= EventLoop::kMaxTags,
              "a handler's address must leave room for the tag in its low bits");

std::uint64_t EventLoop::Tagged(Handler* handler, int tag) {
    assert(tag >= 0 && tag < kMaxTags);
    assert((reinterpret_cast<std::uintptr_t>(handler) & std::uintptr_t{kMaxTags - 1}) == 0);
    return reinterpret_cast<std::uintptr_t>(handler) | static_cast<std::uintptr_t>(tag);
}

bool EventLoop::Add(int fd, Handler* handler, int tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = Tagged(handler, tag);
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::Modify(int fd, Handler* handler, int tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = Tagged(handler, tag);
    return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

bool EventLoop::Remove(int fd) {
    return epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr) == 0;
}

void EventLoop::Run() {
    if (engine_ == LoopEngine::io_uring)
        RunRing();
    else
        RunEpoll();
}

void EventLoop::Gather(Handler* handler, int tag, std::uint32_t events) {
    handler->ready_[tag] |= events;
    if (!handler->queued_) {
        handler->queued_ = true;
        readyList_.push_back(handler);
    }
}

// Readiness of the epoll set, gathered per handler; true when the wake
// descriptor was among it.
bool EventLoop::GatherEpoll(std::int64_t timeoutUs) {
    epoll_event events[kMaxEventsPerWait];
    int n;
    if (timeoutUs > 0 && timeoutUs % 1000 != 0) {
        // A microsecond timer is the earliest.
        const timespec limit{static_cast<time_t>(timeoutUs / 1000000),
                             static_cast<long>(timeoutUs % 1000000) * 1000};
        n = epoll_pwait2(epollFd_, events, kMaxEventsPerWait, &limit, nullptr);
        // A kernel without it waits the millisecond that contains the deadline.
        if (n < 0 && errno == ENOSYS)
            n = epoll_wait(epollFd_, events, kMaxEventsPerWait,
                           static_cast<int>((timeoutUs + 999) / 1000));
    } else {
        n = epoll_wait(epollFd_, events, kMaxEventsPerWait,
                       timeoutUs < 0 ? -1 : static_cast<int>(timeoutUs / 1000));
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        std::uintptr_t data = events[i].data.u64;
        if (data == 0) {
            woken = true;
            continue;
        }
        // The low bits carry the tag (see Tagged).
        Gather(reinterpret_cast<Handler*>(data & ~std::uintptr_t{kMaxTags - 1}),
               static_cast<int>(data & (kMaxTags - 1)), events[i].events);
    }
    return woken;
}

void EventLoop::DispatchReady() {
    for (std::size_t i = 0; i < readyList_.size(); ++i) {
        Handler* handler = readyList_[i];
        std::array<std::uint32_t, kMaxTags> ready = handler->ready_;
        handler->ready_ = {};
        handler->queued_ = false;
        // From here on the handler may end and be freed by its owner.
        handler->Dispatch(ready);
    }
    readyList_.clear();
}

void EventLoop::RunEpoll() {
    nowUs_ = MonotonicUs();
    nowMs_ = nowUs_ / 1000;
    while (!stopping_.load(std::memory_order_relaxed)) {
        // The pass's hooks come after the wait; the readiness is read by
        // epoll_wait itself, so the wait and the gathering are one call.
        const bool woken = GatherEpoll(WaitTimeoutUs());
        nowUs_ = MonotonicUs();
        nowMs_ = nowUs_ / 1000;
        if (beforePass_) beforePass_();
        DispatchReady();
        FireTimers();
        if (woken) {
            std::uint64_t count;
            while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
            RunTasks();
        }
        if (afterPass_) afterPass_();
    }
}

void EventLoop::RunTasks() {
    {
        std::lock_guard<std::mutex> guard(postLock_);
        running_tasks_.swap(posted_);
        wakePending_ = false;
    }
    for (auto& task : running_tasks_) task();
    running_tasks_.clear();
}

std::int64_t EventLoop::WaitTimeoutUs() const {
    if (heap_.empty()) return -1;
    const LoopTimer& first = *heap_.front();
    const std::int64_t nowUs = MonotonicUs();
    std::int64_t wait = first.fine_ ? first.deadlineUs_ - nowUs
                                    : (first.deadlineUs_ / 1000 - nowUs / 1000) * 1000;
    if (wait <= 0) return 0;
    constexpr std::int64_t kMaxWaitUs = static_cast<std::int64_t>(INT_MAX) * 1000;
    return std::min(wait, kMaxWaitUs);
}

void EventLoop::FireTimers() {
    // A ms timer's first microsecond is reached exactly when its millisecond is.
    while (!heap_.empty() && heap_.front()->deadlineUs_ <= nowUs_) {
        LoopTimer* timer = heap_.front();
        RemoveAt(0);
        // The owner may re-arm the timer or end (and be freed) inside OnTimer.
        timer->OnTimer();
    }
}

void EventLoop::Arm(LoopTimer& timer, std::int64_t deadlineMs) {
    Schedule(timer, deadlineMs * 1000, false);
}

void EventLoop::ArmUs(LoopTimer& timer, std::int64_t deadlineUs) {
    Schedule(timer, deadlineUs, true);
}

void EventLoop::Schedule(LoopTimer& timer, std::int64_t deadlineUs, bool fine) {
    timer.fine_ = fine;
    if (timer.Armed()) {
        std::int64_t old = timer.deadlineUs_;
        timer.deadlineUs_ = deadlineUs;
        if (deadlineUs < old)
            SiftUp(timer.heapIndex_);
        else
            SiftDown(timer.heapIndex_);
        return;
    }
    timer.deadlineUs_ = deadlineUs;
    heap_.push_back(&timer);
    timer.heapIndex_ = heap_.size() - 1;
    SiftUp(timer.heapIndex_);
}

void EventLoop::Disarm(LoopTimer& timer) {
    if (timer.Armed()) RemoveAt(timer.heapIndex_);
}

void EventLoop::Place(std::size_t i, LoopTimer* timer) {
    heap_[i] = timer;
    timer->heapIndex_ = i;
}

void EventLoop::SiftUp(std::size_t i) {
    LoopTimer* timer = heap_[i];
    while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (heap_[parent]->deadlineUs_ <= timer->deadlineUs_) break;
        Place(i, heap_[parent]);
        i = parent;
    }
    Place(i, timer);
}

void EventLoop::SiftDown(std::size_t i) {
    LoopTimer* timer = heap_[i];
    const std::size_t n = heap_.size();
    while (true) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && heap_[child + 1]->deadlineUs_ < heap_[child]->deadlineUs_) ++child;
        if (heap_[child]->deadlineUs_ >= timer->deadlineUs_) break;
        Place(i, heap_[child]);
        i = child;
    }
    Place(i, timer);
}

void EventLoop::RemoveAt(std::size_t i) {
    LoopTimer* removed = heap_[i];
    LoopTimer* last = heap_.back();
    heap_.pop_back();
    removed->heapIndex_ = LoopTimer::kNotArmed;
    if (removed == last) return;
    Place(i, last);
    SiftUp(i);
    SiftDown(last->heapIndex_);
}

}  // namespace platform
