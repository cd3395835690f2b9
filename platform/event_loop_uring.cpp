// The io_uring engine of the event loop.
//
// One ring per loop, made and probed at Start: the ring itself, the
// opcodes the loop uses, and a multishot receive through a provided-buffer
// ring on a socket pair, which shows that this kernel delivers what the
// streams rely on. Whatever fails there is the refusal, and the loop runs
// on epoll instead.
//
// A pass: submit what the last pass queued and wait in the same
// io_uring_enter (with the earliest timer's timeout), then take every
// completion, each kind by a handler of its own (Ring::OnWake, OnEpoll,
// OnRecv, OnSend): the wake descriptor's read (the tasks are due), the
// epoll set's poll (readiness of the descriptors registered with Add, read
// with one epoll_wait that does not block), and the streams' receives and
// sends, each gathered as readiness of its handler. Then the handlers are
// dispatched, the timers fired and the tasks run as on epoll, and the
// receives that ended are armed again.
//
// A full submission queue. Every entry is taken through Ring::Sqe, which
// submits what is queued to free one. When even that leaves none (the
// kernel takes nothing), the operation is not lost: the loop's own read
// and poll, a receive to arm again and a cancel are tried again next pass
// (which then does not block), and a send fails as a failed send on the
// socket would, so its owner traces it.
//
// The table of streams. An operation's user_data holds its kind, the
// entry's index and the entry's generation, never a pointer: when a stream
// is closed its entry stays until the ring has given back every operation
// it had (each receive and send ends with a completion, cancelled or not),
// and only then is its generation raised and the entry reused. A completion
// of a closed entry is dropped, and signals deferred to the next pass carry
// the generation too, as do the receives to arm again. The send buffer of
// an entry lives in the entry, so it outlives the stream's owner until its
// completion; the entries live in a deque, which never moves them, and
// cannot be moved at all (a vector of them would not compile).
//
// Memory: the buffer ring is the loop's (kRingBuffers of kRingBufferSize);
// a receive's bytes are copied out into their stream at once and the buffer
// is given back, so an idle stream holds no buffer, and its entry holds
// storage only while bytes wait to be read or to be sent. Back-pressure: a
// stream's receive is cancelled when its owner stops reading (its interest
// loses EPOLLIN) or when kStreamRecvBound bytes wait unread, so the peer's
// further bytes wait in the kernel and its window closes; sends are taken
// up to kStreamSendBound, and the owner keeps the rest.
#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include "platform/event_loop.h"
#include "platform/uring.h"

namespace platform {

namespace {

constexpr unsigned kSubmissionEntries = 256;
constexpr unsigned kCompletionEntries = 8192;
constexpr unsigned short kBufferGroup = 0;
// The probe's byte and the completions of its cancel come at once; this only
// bounds a kernel that misbehaves.
constexpr int kProbeWaitMs = 2000;

enum Kind : std::uint64_t {
    kWake = 1,
    kEpoll = 2,
    kRecv = 3,
    kSend = 4,
    kIgnored = 5,  // cancels of sends and of the probe
    kProbe = 6,
    kRecvCancel = 7,  // a receive's cancel (a miss is tried again)
};

std::uint64_t UserData(Kind kind, std::uint32_t index, std::uint32_t generation) {
    return (static_cast<std::uint64_t>(kind) << 56) |
           (static_cast<std::uint64_t>(generation & 0xFFFFFF) << 32) | index;
}
Kind KindOf(std::uint64_t data) {
    return static_cast<Kind>(data >> 56);
}
std::uint32_t IndexOf(std::uint64_t data) {
    return static_cast<std::uint32_t>(data);
}
std::uint32_t GenerationOf(std::uint64_t data) {
    return static_cast<std::uint32_t>(data >> 32) & 0xFFFFFF;
}

}  // namespace

// One stream of the table. The kernel reads a send's bytes from `sending`
// until its completion, so an entry never moves once made (see Ring).
struct EventLoop::Stream {
    Stream() = default;
    // Neither copied nor moved: a container that would move its entries
    // (a vector growing) does not compile with it.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int fd = -1;
    Handler* handler = nullptr;
    int tag = 0;
    std::uint32_t generation = 1;
    std::uint32_t interest = 0;
    bool live = false;            // open, its owner alive
    bool recvArmed = false;       // a multishot receive is in the ring
    bool recvCancelling = false;  // and its cancel too
    bool sendArmed = false;       // a send is in the ring
    bool ended = false;           // the peer's orderly close came
    int error = 0;                // the first error of a receive
    int sendError = 0;            // the first error of a send
    // Bytes received and not read yet, and where each receive's bytes end:
    // a read hands out at most one receive, as a recv on the socket would
    // have when the bytes came apart.
    std::vector<unsigned char> in;
    std::size_t inBegin = 0;
    std::vector<std::size_t> inEnds;
    // The send in the ring (from `sent` on) and what waits behind it, with
    // where each StreamSend's bytes end: each call leaves in a send of its
    // own, as a send on the socket would have, because a device may read
    // one request per receive and the owner sends one request per call.
    std::vector<unsigned char> sending;
    std::size_t sent = 0;
    std::vector<unsigned char> queued;
    std::size_t queuedBegin = 0;
    std::vector<std::size_t> queuedEnds;
    std::size_t queuedEndsBegin = 0;

    std::size_t InSize() const { return in.size() - inBegin; }
    std::size_t OutSize() const { return sending.size() - sent + queued.size() - queuedBegin; }
    void DropQueued() {
        std::vector<unsigned char>().swap(queued);
        std::vector<std::size_t>().swap(queuedEnds);
        queuedBegin = 0;
        queuedEndsBegin = 0;
    }
    // The next call's bytes become the send: false when none waits (or
    // there is no room for them, which fails the sends).
    bool TakeQueued() {
        if (queuedEndsBegin == queuedEnds.size()) {
            DropQueued();
            return false;
        }
        const std::size_t end = queuedEnds[queuedEndsBegin++];
        sending.assign(queued.begin() + static_cast<std::ptrdiff_t>(queuedBegin),
                       queued.begin() + static_cast<std::ptrdiff_t>(end));
        sent = 0;
        queuedBegin = end;
        if (queuedEndsBegin == queuedEnds.size()) DropQueued();
        return true;
    }
    // What the stream signals of itself now, of the bits asked (level-
    // triggered, as a readiness wait would report them).
    std::uint32_t Level(std::uint32_t asked) const {
        std::uint32_t events = asked & interest;
        if ((events & EPOLLIN) && InSize() == 0 && !ended && error == 0)
            events &= ~std::uint32_t{EPOLLIN};
        if ((events & EPOLLOUT) && OutSize() >= kStreamSendBound)
            events &= ~std::uint32_t{EPOLLOUT};
        return events;
    }
};

// The ring of one loop and what the pass does with its completions: one
// handler per kind of completion (OnWake, OnEpoll, OnRecv, OnSend), the
// signals a pass defers to the next, and the receives armed again at its
// end. It reaches the loop it belongs to for the handlers' readiness.
struct EventLoop::Ring {
    explicit Ring(EventLoop& owner) : loop(owner) {}

    EventLoop& loop;
    io_uring ring{};
    bool ringMade = false;
    io_uring_buf_ring* buffers = nullptr;  // the ring of buffer ids
    std::size_t buffersBytes = 0;
    unsigned char* storage = nullptr;  // kRingBuffers buffers of kRingBufferSize
    std::uint64_t wakeValue = 0;
    // The wake descriptor's read and the epoll set's poll are in the ring.
    bool wakeArmed = false;
    bool epollArmed = false;
    // The table. A deque, which never moves what it holds as it grows: the
    // kernel writes into nothing of an entry, but reads its send's bytes
    // (held by the entry's vector) until the send completes, and the
    // entry's fields are reached through references across the pass.
    std::deque<Stream> streams;
    std::vector<std::uint32_t> freeEntries;
    // An entry named beyond the pass in which it was named: by its index and
    // its generation, so that a retired and reused entry does not match.
    struct Named {
        std::uint32_t index;
        std::uint32_t generation;
        std::uint32_t events;  // the bits of a deferred signal
    };
    // Signals for the next pass.
    std::vector<Named> deferred;
    std::vector<Named> delivering;
    // Entries whose receive ended and may have to be armed again.
    std::vector<Named> rearm;
    std::vector<Named> rearming;
    // Cancels that found no free submission entry, tried again each pass
    // (the user_data of the operation to cancel, and of the cancel).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cancels;
    // Something could not be queued this pass: the next does not block.
    bool retry = false;
    bool woken = false;
    bool epollReady = false;

    ~Ring() {
        if (ringMade) io_uring_queue_exit(&ring);
        if (buffers) munmap(buffers, buffersBytes);
        delete[] storage;
    }

    // The next submission entry, submitting what is queued to free one.
    // Null when even then none is free (the kernel has not taken the queue):
    // each caller then tries again next pass or fails its operation.
    io_uring_sqe* Sqe() {
        io_uring_sqe* sqe = NextSqe(ring);
        if (sqe == nullptr) retry = true;
        return sqe;
    }
    void GiveBack(unsigned id) {
        io_uring_buf_ring_add(buffers, storage + std::size_t{id} * kRingBufferSize, kRingBufferSize,
                              static_cast<unsigned short>(id), io_uring_buf_ring_mask(kRingBuffers),
                              0);
        io_uring_buf_ring_advance(buffers, 1);
    }
    bool Valid(std::uint32_t index, std::uint32_t generation) const {
        return index < streams.size() && streams[index].generation == generation;
    }
    // A closed entry whose operations have all come back: its generation
    // moves on (24 bits, never 0), so that nothing that named it matches.
    void Retire(std::uint32_t index) {
        Stream& s = streams[index];
        s.generation = (s.generation + 1) & 0xFFFFFF;
        if (s.generation == 0) s.generation = 1;
        std::vector<unsigned char>().swap(s.sending);
        s.sent = 0;
        freeEntries.push_back(index);
    }
    void Defer(std::uint32_t index, std::uint32_t events) {
        deferred.push_back({index, streams[index].generation, events});
    }
    void Rearm(std::uint32_t index) { rearm.push_back({index, streams[index].generation, 0}); }

    // An operation's cancel; queued for the next pass when no entry is free,
    // so that it is never lost (a receive left in the ring would hold its
    // socket open after its owner closed the descriptor).
    void Cancel(std::uint64_t target, std::uint64_t as) {
        io_uring_sqe* sqe = Sqe();
        if (sqe == nullptr) {
            cancels.emplace_back(target, as);
            return;
        }
        io_uring_prep_cancel64(sqe, target, 0);
        io_uring_sqe_set_data64(sqe, as);
    }
    // The stream's multishot receive goes (its last completion says when).
    void CancelRecv(std::uint32_t index) {
        Stream& s = streams[index];
        if (!s.recvArmed || s.recvCancelling) return;
        Cancel(UserData(kRecv, index, s.generation), UserData(kRecvCancel, index, s.generation));
        s.recvCancelling = true;
    }
    // A send of the stream's bytes from `sent` on. False when no entry is
    // free: the send fails, as the owner hears at its next call.
    bool ArmSend(std::uint32_t index) {
        Stream& s = streams[index];
        io_uring_sqe* sqe = Sqe();
        if (sqe == nullptr) {
            FailSends(s, EBUSY);
            return false;
        }
        io_uring_prep_send(sqe, s.fd, s.sending.data() + s.sent, s.sending.size() - s.sent,
                           MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, UserData(kSend, index, s.generation));
        s.sendArmed = true;
        return true;
    }
    static void FailSends(Stream& s, int err) {
        if (s.sendError == 0) s.sendError = err;
        std::vector<unsigned char>().swap(s.sending);
        s.DropQueued();
        s.sent = 0;
    }

    // The operations of the loop itself, armed again when they have ended
    // (or could not be queued).
    void ArmLoopOperations() {
        if (!wakeArmed) {
            if (io_uring_sqe* sqe = Sqe()) {
                io_uring_prep_read(sqe, loop.wakeFd_, &wakeValue, sizeof wakeValue, 0);
                io_uring_sqe_set_data64(sqe, UserData(kWake, 0, 0));
                wakeArmed = true;
            }
        }
        if (!epollArmed) {
            if (io_uring_sqe* sqe = Sqe()) {
                io_uring_prep_poll_add(sqe, loop.epollFd_, POLLIN);
                io_uring_sqe_set_data64(sqe, UserData(kEpoll, 0, 0));
                epollArmed = true;
            }
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> waiting;
        waiting.swap(cancels);
        for (const auto& [target, as] : waiting) Cancel(target, as);
    }

    // Submits what the last pass queued and waits, up to timeoutUs (none
    // when negative), for a completion.
    void Wait(std::int64_t timeoutUs) {
        if (timeoutUs < 0) {
            io_uring_submit_and_wait(&ring, 1);
        } else if (timeoutUs == 0) {
            io_uring_submit(&ring);
        } else {
            io_uring_cqe* cqe = nullptr;
            __kernel_timespec limit{};
            limit.tv_sec = timeoutUs / 1000000;
            limit.tv_nsec = static_cast<long long>(timeoutUs % 1000000) * 1000;
            io_uring_submit_and_wait_timeout(&ring, &cqe, 1, &limit, nullptr);
        }
    }

    // Signals deferred by the last pass, for streams still open.
    void DeliverDeferred() {
        delivering.swap(deferred);
        for (const Named& d : delivering) {
            if (!Valid(d.index, d.generation)) continue;
            Stream& s = streams[d.index];
            if (!s.live) continue;
            if (const std::uint32_t events = s.Level(d.events)) loop.Gather(s.handler, s.tag, events);
        }
        delivering.clear();
    }

    // Every completion the queue holds, each to its handler.
    void Reap() {
        woken = false;
        epollReady = false;
        unsigned head;
        unsigned seen = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring, head, cqe) {
            ++seen;
            switch (KindOf(cqe->user_data)) {
                case kWake:
                    OnWake();
                    break;
                case kEpoll:
                    OnEpoll();
                    break;
                case kRecv:
                    OnRecv(*cqe);
                    break;
                case kSend:
                    OnSend(*cqe);
                    break;
                case kRecvCancel:
                    OnRecvCancel(*cqe);
                    break;
                default:
                    break;
            }
        }
        io_uring_cq_advance(&ring, seen);
    }

    // Tasks are due; the read is armed again at the next pass's start.
    void OnWake() {
        woken = true;
        wakeArmed = false;
    }

    // The epoll set has readiness: read after the completions, without
    // waiting, and the poll armed again.
    void OnEpoll() {
        epollReady = true;
        epollArmed = false;
    }

    void OnRecv(const io_uring_cqe& cqe) {
        const std::uint32_t index = IndexOf(cqe.user_data);
        const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
        const unsigned bid = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        if (!Valid(index, GenerationOf(cqe.user_data))) {
            if (hasBuffer) GiveBack(bid);
            return;
        }
        Stream& s = streams[index];
        const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
        if (!more) {
            s.recvArmed = false;
            s.recvCancelling = false;
        }
        const int res = cqe.res;
        std::uint32_t events = 0;
        if (res > 0 && hasBuffer && s.live) {
            const unsigned char* bytes = storage + std::size_t{bid} * kRingBufferSize;
            try {
                s.in.insert(s.in.end(), bytes, bytes + res);
                s.inEnds.push_back(s.in.size());
                events = EPOLLIN;
                // Enough waits unread, or the owner reads no more: the
                // receive goes until the owner has read it (back-pressure
                // toward a peer whose bytes the owner cannot pass on).
                if (s.InSize() >= kStreamRecvBound || !(s.interest & EPOLLIN)) CancelRecv(index);
            } catch (const std::bad_alloc&) {
                s.error = ENOMEM;
                events = EPOLLIN | EPOLLERR;
            }
        } else if (res == 0) {
            s.ended = true;
            events = EPOLLIN | EPOLLRDHUP;
        } else if (res < 0 && res != -ENOBUFS && res != -ECANCELED) {
            if (s.error == 0) s.error = -res;
            events = EPOLLIN | EPOLLERR;
        }
        if (hasBuffer) GiveBack(bid);
        if (!s.live) {
            if (s.recvArmed)
                CancelRecv(index);  // again, after a cancel that missed it
            else if (!s.sendArmed)
                Retire(index);
            return;
        }
        if (!more) Rearm(index);
        if ((events & EPOLLERR) || (events & s.interest & EPOLLIN))
            loop.Gather(s.handler, s.tag, events);
    }

    void OnRecvCancel(const io_uring_cqe& cqe) {
        const std::uint32_t index = IndexOf(cqe.user_data);
        if (!Valid(index, GenerationOf(cqe.user_data))) return;
        Stream& s = streams[index];
        if (cqe.res >= 0 || !s.recvArmed || !s.recvCancelling) return;
        // The cancel missed a receive that goes on (the kernel may hold it
        // between two of its receives where a cancel does not find it).
        // Asked again: at once for a closed stream, whose receive would hold
        // the socket open; for an open one at its next bytes, which is when
        // a receive left running could take more than the bound.
        s.recvCancelling = false;
        if (!s.live) CancelRecv(index);
    }

    void OnSend(const io_uring_cqe& cqe) {
        const std::uint32_t index = IndexOf(cqe.user_data);
        if (!Valid(index, GenerationOf(cqe.user_data))) return;
        Stream& s = streams[index];
        s.sendArmed = false;
        if (!s.live) {
            if (!s.recvArmed) Retire(index);
            return;
        }
        if (cqe.res < 0) {
            // Said to the owner's next call (StreamRecv, StreamSend).
            FailSends(s, -cqe.res);
            loop.Gather(s.handler, s.tag, EPOLLOUT | EPOLLERR);
            return;
        }
        const std::size_t before = s.OutSize();
        s.sent += static_cast<std::size_t>(cqe.res);
        if (s.sent >= s.sending.size()) {
            bool taken = false;
            try {
                taken = s.TakeQueued();
            } catch (const std::bad_alloc&) {
                FailSends(s, ENOMEM);
                loop.Gather(s.handler, s.tag, EPOLLOUT | EPOLLERR);
                return;
            }
            if (!taken) {
                std::vector<unsigned char>().swap(s.sending);
                s.sent = 0;
            }
        }
        // The rest of a send the socket took in part, or what waited
        // behind it.
        if (s.sent < s.sending.size() && !ArmSend(index)) {
            loop.Gather(s.handler, s.tag, EPOLLOUT | EPOLLERR);
            return;
        }
        if ((s.interest & EPOLLOUT) && s.OutSize() < kStreamSendBound &&
            (before >= kStreamSendBound || s.OutSize() == 0))
            loop.Gather(s.handler, s.tag, EPOLLOUT);
    }

    // Receives that ended (buffers ran out, a cancel, a reading that came
    // back) are armed again for the streams that read; one that finds no
    // free entry waits for the next pass.
    void RearmReceives() {
        rearming.swap(rearm);
        for (const Named& named : rearming) {
            if (!Valid(named.index, named.generation)) continue;
            Stream& s = streams[named.index];
            if (!s.live || s.recvArmed || s.ended || s.error != 0 || !(s.interest & EPOLLIN) ||
                s.InSize() >= kStreamRecvBound)
                continue;
            io_uring_sqe* sqe = Sqe();
            if (sqe == nullptr) {
                rearm.push_back(named);
                continue;
            }
            io_uring_prep_recv_multishot(sqe, s.fd, nullptr, 0, 0);
            sqe->flags |= IOSQE_BUFFER_SELECT;
            sqe->buf_group = kBufferGroup;
            io_uring_sqe_set_data64(sqe, UserData(kRecv, named.index, s.generation));
            s.recvArmed = true;
        }
        rearming.clear();
    }
};

EventLoop::EventLoop(LoopEngine wanted) : wanted_(wanted) {}

EventLoop::~EventLoop() {
    Stop();
}

// The ring, its buffer ring and the probe. On failure refusal_ says what
// was refused and refusalError_ the errno; nothing of the ring is left.
bool EventLoop::StartRing() {
    auto refuse = [this](const char* what, int err) {
        refusal_ = what;
        refusalError_ = err;
        ring_.reset();
        return false;
    };
    ring_.reset(new (std::nothrow) Ring(*this));
    if (!ring_) return refuse("sin memoria", ENOMEM);
    Ring& r = *ring_;
    int err = 0;
    if (const char* what = SetUpRing(r.ring, kSubmissionEntries, kCompletionEntries,
                                     IORING_SETUP_TASKRUN_FLAG,
                                     {IORING_OP_READ, IORING_OP_POLL_ADD, IORING_OP_RECV,
                                      IORING_OP_SEND, IORING_OP_ASYNC_CANCEL},
                                     err, r.ringMade))
        return refuse(what, err);

    // The buffer ring.
    r.buffersBytes = sizeof(io_uring_buf) * kRingBuffers;
    void* mapped =
        mmap(nullptr, r.buffersBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mapped == MAP_FAILED) return refuse("mmap", errno);
    r.buffers = static_cast<io_uring_buf_ring*>(mapped);
    r.storage = new (std::nothrow) unsigned char[std::size_t{kRingBuffers} * kRingBufferSize];
    if (r.storage == nullptr) return refuse("sin memoria", ENOMEM);
    // Made resident now: receives land in every buffer in turn from the
    // first busy moments, so the loop's fixed cost is paid at start rather
    // than by page faults inside the kernel's receive path.
    std::memset(r.storage, 0, std::size_t{kRingBuffers} * kRingBufferSize);
    io_uring_buf_ring_init(r.buffers);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(r.buffers);
    reg.ring_entries = kRingBuffers;
    reg.bgid = kBufferGroup;
    int rc = io_uring_register_buf_ring(&r.ring, &reg, 0);
    if (rc < 0) return refuse("io_uring_register_buf_ring", -rc);
    for (unsigned id = 0; id < kRingBuffers; ++id) r.GiveBack(id);

    // A multishot receive on a socket pair must deliver a byte through the
    // buffer ring and stay armed.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return refuse("socketpair", errno);
    io_uring_sqe* sqe = io_uring_get_sqe(&r.ring);
    io_uring_prep_recv_multishot(sqe, pair[0], nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    io_uring_sqe_set_data64(sqe, UserData(kProbe, 0, 0));
    const char byte = 'x';
    err = 0;
    bool delivered = false;
    if (io_uring_submit(&r.ring) < 0 || write(pair[1], &byte, 1) != 1) err = errno;
    io_uring_cqe* cqe = nullptr;
    if (err == 0) {
        __kernel_timespec limit = Timespec(kProbeWaitMs);
        rc = io_uring_wait_cqe_timeout(&r.ring, &cqe, &limit);
        if (rc < 0) {
            err = -rc;
        } else {
            delivered = cqe->res == 1 && (cqe->flags & IORING_CQE_F_BUFFER) &&
                        (cqe->flags & IORING_CQE_F_MORE);
            err = cqe->res < 0 ? -cqe->res : 0;
            if (cqe->flags & IORING_CQE_F_BUFFER) r.GiveBack(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
            io_uring_cqe_seen(&r.ring, cqe);
        }
    }
    // The receive is cancelled and its last completion taken before the
    // pair goes.
    sqe = io_uring_get_sqe(&r.ring);
    io_uring_prep_cancel64(sqe, UserData(kProbe, 0, 0), 0);
    io_uring_sqe_set_data64(sqe, UserData(kIgnored, 0, 0));
    io_uring_submit(&r.ring);
    for (int waited = 0; waited < 2;) {
        __kernel_timespec limit = Timespec(kProbeWaitMs);
        if (io_uring_wait_cqe_timeout(&r.ring, &cqe, &limit) < 0) break;
        const bool last = KindOf(cqe->user_data) == kIgnored ||
                          (KindOf(cqe->user_data) == kProbe && !(cqe->flags & IORING_CQE_F_MORE));
        if (cqe->flags & IORING_CQE_F_BUFFER) r.GiveBack(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
        io_uring_cqe_seen(&r.ring, cqe);
        if (last) ++waited;
    }
    close(pair[0]);
    close(pair[1]);
    if (!delivered) return refuse("recepcion multishot", err != 0 ? err : EOPNOTSUPP);

    // The wake descriptor's read and the epoll set's poll wait in the ring.
    r.ArmLoopOperations();
    if (!r.wakeArmed || !r.epollArmed) return refuse("io_uring_get_sqe", EBUSY);
    return true;
}

void EventLoop::StopRing() {
    // Exiting the ring cancels whatever it still holds and waits for it,
    // before the buffers go.
    ring_.reset();
}

EventLoop::StreamId EventLoop::OpenStream(int fd, Handler* handler, int tag) {
    if (!ring_) {
        errno = EOPNOTSUPP;
        return kNoStream;
    }
    Ring& r = *ring_;
    std::uint32_t index;
    if (!r.freeEntries.empty()) {
        index = r.freeEntries.back();
        r.freeEntries.pop_back();
    } else {
        try {
            r.streams.emplace_back();
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return kNoStream;
        }
        index = static_cast<std::uint32_t>(r.streams.size() - 1);
    }
    Stream& s = r.streams[index];
    s.fd = fd;
    s.handler = handler;
    s.tag = tag;
    s.live = true;
    s.interest = 0;
    s.ended = false;
    s.error = 0;
    s.sendError = 0;
    return (static_cast<StreamId>(s.generation) << 32) | index;
}

namespace {

std::uint32_t StreamIndex(EventLoop::StreamId id) {
    return static_cast<std::uint32_t>(id);
}
std::uint32_t StreamGeneration(EventLoop::StreamId id) {
    return static_cast<std::uint32_t>(id >> 32);
}

}  // namespace

void EventLoop::StreamInterest(StreamId id, std::uint32_t events) {
    if (!ring_ || !ring_->Valid(StreamIndex(id), StreamGeneration(id))) return;
    Ring& r = *ring_;
    const std::uint32_t index = StreamIndex(id);
    Stream& s = r.streams[index];
    if (!s.live) return;
    const bool wasReading = (s.interest & EPOLLIN) != 0;
    const bool wasWriting = (s.interest & EPOLLOUT) != 0;
    s.interest = events;
    if (events & EPOLLIN) {
        if (!s.recvArmed && !s.ended && s.error == 0) r.Rearm(index);
        // Bytes that wait, the end or an error are reported as the
        // readiness a level-triggered wait would report.
        if (!wasReading && (s.InSize() > 0 || s.ended || s.error != 0))
            r.Defer(index, EPOLLIN);
    } else {
        // Not read now: the receive goes, so that the peer's bytes wait in
        // the kernel (and the peer's window closes) rather than here.
        r.CancelRecv(index);
    }
    if ((events & EPOLLOUT) && !wasWriting && s.OutSize() < kStreamSendBound)
        r.Defer(index, EPOLLOUT);
}

long EventLoop::StreamRecv(StreamId id, unsigned char* buffer, std::size_t length, int& error) {
    error = 0;
    if (!ring_ || !ring_->Valid(StreamIndex(id), StreamGeneration(id))) {
        error = EBADF;
        return -1;
    }
    Stream& s = ring_->streams[StreamIndex(id)];
    const std::size_t waiting = s.InSize();
    if (waiting > 0) {
        const std::size_t received = s.inEnds.front() - s.inBegin;
        const std::size_t n = received < length ? received : length;
        std::memcpy(buffer, s.in.data() + s.inBegin, n);
        s.inBegin += n;
        if (s.inBegin == s.inEnds.front()) s.inEnds.erase(s.inEnds.begin());
        if (s.inBegin == s.in.size()) {
            std::vector<unsigned char>().swap(s.in);
            std::vector<std::size_t>().swap(s.inEnds);
            s.inBegin = 0;
        }
        if (!s.recvArmed && s.InSize() < kStreamRecvBound) ring_->Rearm(StreamIndex(id));
        // Level-triggered: what is left (bytes, the end, an error) is
        // reported in the next pass unless it is read in this one.
        if ((s.InSize() > 0 || s.ended || s.error != 0) && (s.interest & EPOLLIN))
            ring_->Defer(StreamIndex(id), EPOLLIN);
        return static_cast<long>(n);
    }
    if (s.ended) return -1;
    if (s.error != 0) {
        error = s.error;
        return -1;
    }
    return 0;
}

int EventLoop::StreamSendError(StreamId id) const {
    if (!ring_ || !ring_->Valid(StreamIndex(id), StreamGeneration(id))) return 0;
    return ring_->streams[StreamIndex(id)].sendError;
}

bool EventLoop::StreamPending(StreamId id) const {
    return ring_ && ring_->Valid(StreamIndex(id), StreamGeneration(id)) &&
           ring_->streams[StreamIndex(id)].InSize() > 0;
}

long EventLoop::StreamSend(StreamId id, const unsigned char* data, std::size_t length, int& error) {
    error = 0;
    if (!ring_ || !ring_->Valid(StreamIndex(id), StreamGeneration(id))) {
        error = EBADF;
        return -1;
    }
    Ring& r = *ring_;
    const std::uint32_t index = StreamIndex(id);
    Stream& s = r.streams[index];
    if (s.sendError != 0) {
        error = s.sendError;
        return -1;
    }
    if (length == 0 || s.OutSize() >= kStreamSendBound) return 0;
    try {
        if (s.sendArmed) {
            s.queued.insert(s.queued.end(), data, data + length);
            try {
                s.queuedEnds.push_back(s.queued.size());
            } catch (const std::bad_alloc&) {
                s.queued.resize(s.queued.size() - length);
                throw;
            }
        } else {
            s.sending.insert(s.sending.end(), data, data + length);
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        return -1;
    }
    // Not armed: nothing was in flight, so `sending` holds these bytes
    // alone. Without a free entry they are dropped and the send fails (and
    // every later one with it), as a failed send on the socket would.
    if (!s.sendArmed && !r.ArmSend(index)) {
        error = s.sendError;
        return -1;
    }
    return static_cast<long>(length);
}

void EventLoop::CloseStream(StreamId id) {
    if (!ring_ || !ring_->Valid(StreamIndex(id), StreamGeneration(id))) return;
    Ring& r = *ring_;
    const std::uint32_t index = StreamIndex(id);
    Stream& s = r.streams[index];
    if (!s.live) return;
    s.live = false;
    s.handler = nullptr;
    s.interest = 0;
    r.CancelRecv(index);
    // A send the socket takes at once still goes (it comes first in the
    // queue); one that waits for room is given up, as the bytes a closed
    // socket had not taken always were.
    if (s.sendArmed)
        r.Cancel(UserData(kSend, index, s.generation), UserData(kIgnored, index, s.generation));
    // The queue names the descriptor by number: it must reach the kernel
    // before the owner closes it and the number can be reused. (A cancel
    // that found no entry names the operation, not the descriptor: it goes
    // next pass.)
    io_uring_submit(&r.ring);
    std::vector<unsigned char>().swap(s.in);
    std::vector<std::size_t>().swap(s.inEnds);
    s.DropQueued();
    s.inBegin = 0;
    s.fd = -1;
    if (!s.recvArmed && !s.sendArmed) r.Retire(index);
}

// A pass of the ring: the loop's own operations armed, one io_uring_enter
// (submit and wait), the deferred signals and the completions gathered per
// handler, the epoll set read when its poll came, then the handlers, the
// timers and the tasks as on epoll, and the receives armed again last.
void EventLoop::RunRing() {
    Ring& r = *ring_;
    nowUs_ = MonotonicUs();
    nowMs_ = nowUs_ / 1000;
    while (!stopping_.load(std::memory_order_relaxed)) {
        r.ArmLoopOperations();
        // Signals to deliver, or something to queue again: no waiting.
        const bool busy = !r.deferred.empty() || r.retry;
        r.retry = false;
        r.Wait(busy ? 0 : WaitTimeoutUs());
        nowUs_ = MonotonicUs();
        nowMs_ = nowUs_ / 1000;
        if (beforePass_) beforePass_();
        r.DeliverDeferred();
        r.Reap();
        bool woken = r.woken;
        if (r.epollReady) woken = GatherEpoll(0) || woken;
        DispatchReady();
        FireTimers();
        if (woken) RunTasks();
        r.RearmReceives();
        if (afterPass_) afterPass_();
    }
}

}  // namespace platform
