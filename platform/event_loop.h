// An event loop: one thread, one epoll set, a timer heap and a post queue,
// and with the io_uring engine a ring that carries the I/O of plain sockets.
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
//
// Engines. With epoll every descriptor is watched for readiness and its
// owner makes the system calls. With io_uring the loop waits in its ring
// (one io_uring_enter a pass carries the wait, the timer's timeout and every
// send and receive the pass asked for); descriptors registered with Add stay
// in the epoll set, whose own descriptor is polled through the ring, and a
// plain connected socket may instead be opened as a stream (OpenStream): a
// multishot receive into the loop's buffer ring delivers its bytes, which
// wait in the stream until read, and its sends are copies that the stream
// keeps until they complete. A stream signals its handler with the same
// readiness bits: EPOLLIN when bytes (or the end) wait, EPOLLOUT when room
// for sends came back, EPOLLERR on an error. Streams live in a table of the
// loop with a generation per entry; the ring's operations name an entry and
// its generation, never an object, and a completion of an entry that was
// closed is dropped. CloseStream must come before the descriptor is closed:
// it cancels what the ring holds for it (closing the descriptor would not).
// The relay's sessions and links reach streams and registrations alike
// through one channel (relay/session_channel.h), never by engine.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread.h"

namespace platform {

// Milliseconds and microseconds of a monotonic clock.
std::int64_t MonotonicMs();
std::int64_t MonotonicUs();

class EventLoop;

// The engine a loop is asked for: automatic takes io_uring when this kernel
// offers all it needs, else epoll.
enum class LoopEngine { automatic, epoll, io_uring };
const char* LoopEngineName(LoopEngine engine);  // "auto", "epoll", "io_uring"
// The engine named by m_Motor's word; false for another word.
bool ParseLoopEngine(std::string_view word, LoopEngine& engine);

// A deadline on one loop. Its owner embeds it and re-arms it as it likes;
// at most one heap entry exists per timer, so re-arming costs a sift, not an
// allocation. A timer armed in milliseconds fires in the first pass whose
// millisecond has reached it, as the loop's clock has always counted; one
// armed in microseconds (ArmUs, for a serial bus's silences) fires in the
// first pass after its microsecond, and only while such a timer is the
// earliest does the wait take a finer time-out.
class LoopTimer {
  public:
    virtual void OnTimer() = 0;
    bool Armed() const { return heapIndex_ != kNotArmed; }

  protected:
    ~LoopTimer() = default;

  private:
    friend class EventLoop;
    static constexpr std::size_t kNotArmed = static_cast<std::size_t>(-1);
    std::int64_t deadlineUs_ = 0;  // ms timers: their millisecond's first µs
    bool fine_ = false;            // armed in microseconds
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

    // A stream: an entry of the loop's table (0: none).
    using StreamId = std::uint64_t;
    static constexpr StreamId kNoStream = 0;
    // What a stream keeps of its owner's sends before it says "not now".
    static constexpr std::size_t kStreamSendBound = 16 * 1024;
    // What a stream keeps of received bytes its owner has not read before
    // its receive goes (and comes back once they are read).
    static constexpr std::size_t kStreamRecvBound = 16 * 1024;
    // The buffer ring of one loop: its buffers hold a receive's bytes only
    // until the loop has copied them into their stream. A multishot receive
    // takes the peer's bytes as they come, before the loop sees them; the
    // ring's size bounds what a stream can take in one pass beyond
    // kStreamRecvBound before its receive is cancelled (256 KiB), and a
    // receive that finds the ring empty ends and is armed again next pass.
    static constexpr unsigned kRingBuffers = 256;
    static constexpr unsigned kRingBufferSize = 1024;

    explicit EventLoop(LoopEngine wanted = LoopEngine::epoll);
    ~EventLoop();  // stops and joins the thread
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Called on the loop thread around each pass (after the wait, and after
    // the pass's tasks). Set before Start.
    void SetPassHooks(std::function<void()> before, std::function<void()> after) {
        beforePass_ = std::move(before);
        afterPass_ = std::move(after);
    }

    // Creates the epoll set and the wake descriptor (and, for io_uring, the
    // ring, after probing it) and starts the thread. False (errno set) when
    // any of them cannot be had; a refused ring is not a failure: the loop
    // runs on epoll and EngineRefusal says why.
    bool Start();
    // The engine in use once started.
    LoopEngine Engine() const { return engine_; }
    // Why io_uring, asked for, is not in use ("" when it is or was not
    // asked for), and the errno of the refusal.
    const std::string& EngineRefusal() const { return refusal_; }
    int EngineRefusalError() const { return refusalError_; }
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
    // A descriptor leaves the set when its owner closes it, or here.
    bool Remove(int fd);

    // Streams (io_uring only; loop thread only). OpenStream: kNoStream
    // (errno set) when the engine has none or no entry can be had. The
    // interest takes EPOLLIN (receive) and EPOLLOUT (signal room).
    bool Completions() const { return engine_ == LoopEngine::io_uring; }
    StreamId OpenStream(int fd, Handler* handler, int tag);
    void StreamInterest(StreamId id, std::uint32_t events);
    // > 0: bytes; 0: none now; -1: the end (error 0) or error's errno.
    long StreamRecv(StreamId id, unsigned char* buffer, std::size_t length, int& error);
    bool StreamPending(StreamId id) const;
    // length (all taken), 0 when the stream holds its bound already, or -1
    // after a failed send (error).
    long StreamSend(StreamId id, const unsigned char* data, std::size_t length, int& error);
    // The errno of a send that failed after StreamSend took its bytes (0:
    // none); every later StreamSend fails with it.
    int StreamSendError(StreamId id) const;
    // Cancels the stream's receive and sends and hands what the ring holds
    // for it to the kernel now, while the descriptor is still open; its
    // completions go nowhere from here on.
    void CloseStream(StreamId id);

    // Loop thread only. Arms (or moves) the timer to fire at deadlineMs.
    void Arm(LoopTimer& timer, std::int64_t deadlineMs);
    // The same to the microsecond of MonotonicUs.
    void ArmUs(LoopTimer& timer, std::int64_t deadlineUs);
    void Disarm(LoopTimer& timer);
    // The time of the current pass, read once after each wait.
    std::int64_t NowMs() const { return nowMs_; }

    // Loop thread only: a receive buffer shared by every handler of the
    // loop, valid until the handler returns.
    unsigned char* Scratch() { return scratch_.data(); }
    static constexpr std::size_t kScratchSize = 4096;

  private:
    struct Ring;
    struct Stream;
    bool StartRing();
    void StopRing();
    bool GatherEpoll(std::int64_t timeoutUs);
    void RunEpoll();
    void RunRing();
    void Gather(Handler* handler, int tag, std::uint32_t events);
    void DispatchReady();
    void Run();
    void RunTasks();
    void Wake();
    static std::uint64_t Tagged(Handler* handler, int tag);
    void FireTimers();
    // Until the earliest timer, in µs (-1: none); a ms timer's in whole ms.
    std::int64_t WaitTimeoutUs() const;
    void Schedule(LoopTimer& timer, std::int64_t deadlineUs, bool fine);
    void SiftUp(std::size_t i);
    void SiftDown(std::size_t i);
    void Place(std::size_t i, LoopTimer* timer);
    void RemoveAt(std::size_t i);

    LoopEngine wanted_;
    LoopEngine engine_ = LoopEngine::epoll;
    std::string refusal_;
    int refusalError_ = 0;
    std::unique_ptr<Ring> ring_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    Thread thread_;
    bool running_ = false;
    // Set by the stop task, or by Stop itself when that task cannot be queued.
    std::atomic<bool> stopping_{false};
    std::int64_t nowMs_ = 0;
    std::int64_t nowUs_ = 0;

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
