// The io_uring accept of a listener (accept_ring.h).
//
// Two operations live in the ring, each known by its user_data: the
// multishot accept on the listening socket and the one-shot poll on the
// stop descriptor. A flag per operation says whether it is in the ring (or
// queued for the next submission); a wait arms again whichever has ended,
// then submits and waits in one io_uring_enter and takes every completion
// the queue holds.
#include "platform/accept_ring.h"

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "platform/descriptor.h"
#include "platform/socket.h"
#include "platform/uring.h"

namespace platform {

namespace {

constexpr unsigned kSubmissionEntries = 4;
// The probe's connection and the last completions at Close come at once;
// these only bound a kernel that misbehaves.
constexpr int kProbeWaitMs = 2000;
constexpr int kCloseWaitMs = 1000;

enum Operation : std::uint64_t {
    kAccept = 1,
    kStop = 2,
    kCancel = 3,
};

}  // namespace

struct AcceptRing::Ring {
    io_uring ring{};
    bool made = false;
    int listenFd = -1;
    int stopFd = -1;
    bool acceptArmed = false;
    bool acceptMultishot = false;  // the armed accept is the multishot one
    bool oneAtATime = false;       // arm single accepts
    bool stopArmed = false;
    // Sockets accepted beyond the descriptor limit, kept until there is
    // room under it (see Wait).
    std::vector<AcceptedSocket> held;
    // The soft descriptor limit, read once per wait that accepts.
    rlim_t limit = 0;
    bool limitRead = false;

    void CloseHeld() {
        for (const AcceptedSocket& socket : held) close(socket.fd);
        held.clear();
    }

    ~Ring() {
        if (made) io_uring_queue_exit(&ring);
    }

    io_uring_sqe* Sqe() { return NextSqe(ring); }

    // Queues whichever of the two operations is not in the ring; the
    // accept only when asked.
    bool Arm(bool accept) {
        if (accept && !acceptArmed) {
            io_uring_sqe* sqe = Sqe();
            if (sqe == nullptr) return false;
            if (oneAtATime)
                io_uring_prep_accept(sqe, listenFd, nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            else
                io_uring_prep_multishot_accept(sqe, listenFd, nullptr, nullptr,
                                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            io_uring_sqe_set_data64(sqe, kAccept);
            acceptArmed = true;
            acceptMultishot = !oneAtATime;
        }
        if (!stopArmed && stopFd != -1) {
            io_uring_sqe* sqe = Sqe();
            if (sqe == nullptr) return false;
            io_uring_prep_poll_add(sqe, stopFd, POLLIN);
            io_uring_sqe_set_data64(sqe, kStop);
            stopArmed = true;
        }
        return true;
    }

    // Whether a socket number lies at or beyond the soft descriptor limit.
    bool BeyondLimit(int fd) {
        if (!limitRead) {
            rlimit current{};
            limit = getrlimit(RLIMIT_NOFILE, &current) == 0 ? current.rlim_cur : RLIM_INFINITY;
            limitRead = true;
        }
        return limit != RLIM_INFINITY && static_cast<rlim_t>(fd) >= limit;
    }

    // One completion. An accepted socket goes to accepted, or to held when
    // it lies beyond the limit, or is closed when there is nowhere to put it
    // (Close) or its peer is already gone.
    void Take(const io_uring_cqe& cqe, std::vector<AcceptedSocket>* accepted, int* error,
              bool* stop) {
        switch (cqe.user_data) {
            case kAccept:
                if (!(cqe.flags & IORING_CQE_F_MORE)) acceptArmed = false;
                if (cqe.res >= 0) {
                    std::uint32_t peer = 0;
                    std::uint16_t port = 0;
                    if (accepted == nullptr || !PeerAddress(cqe.res, &peer, &port)) {
                        close(cqe.res);
                    } else if (BeyondLimit(cqe.res)) {
                        held.push_back({cqe.res, peer, port});
                        *error = EMFILE;
                    } else {
                        accepted->push_back({cqe.res, peer, port});
                    }
                } else if (error != nullptr && cqe.res != -ECANCELED) {
                    *error = -cqe.res;
                }
                break;
            case kStop:
                stopArmed = false;
                if (stop != nullptr) *stop = true;
                break;
            default:
                break;
        }
    }

    // Ends the armed accept; its last completion says when. False when no
    // entry could be had (the accept then stays until the next try).
    bool CancelAccept() {
        io_uring_sqe* sqe = Sqe();
        if (sqe == nullptr) return false;
        io_uring_prep_cancel64(sqe, kAccept, 0);
        io_uring_sqe_set_data64(sqe, kCancel);
        return io_uring_submit(&ring) >= 0;
    }

    // Cancels both operations and takes completions until neither is in
    // the ring, closing any socket they still carry.
    void Drain() {
        for (Operation operation : {kAccept, kStop}) {
            if (!(operation == kAccept ? acceptArmed : stopArmed)) continue;
            io_uring_sqe* sqe = Sqe();
            if (sqe == nullptr) break;
            io_uring_prep_cancel64(sqe, operation, 0);
            io_uring_sqe_set_data64(sqe, kCancel);
        }
        io_uring_submit(&ring);
        CloseHeld();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
        while (acceptArmed || stopArmed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            __kernel_timespec limit = Timespec(static_cast<int>(left));
            io_uring_cqe* cqe = nullptr;
            const int rc = io_uring_wait_cqe_timeout(&ring, &cqe, &limit);
            if (rc == -EINTR) continue;
            if (rc < 0) break;
            Take(*cqe, nullptr, nullptr, nullptr);
            io_uring_cqe_seen(&ring, cqe);
        }
    }

    // A multishot accept on a listening socket of the ring's own (an
    // abstract AF_UNIX name, which takes no port) must give the connection
    // made to it and stay armed. 0, or the errno of what failed.
    int ProbeMultishotAccept() {
        Descriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener.IsValid()) return errno;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A name of the family alone asks for an abstract name of the kernel's choice.
        socklen_t length = sizeof address.sun_family;
        if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener.Get(), 1) != 0)
            return errno;
        length = sizeof address;
        if (getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return errno;
        listenFd = listener.Get();
        Arm(true);
        int err = 0;
        if (const int rc = io_uring_submit(&ring); rc < 0) err = -rc;
        Descriptor client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (err == 0 && (!client.IsValid() ||
                         connect(client.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0))
            err = errno;
        bool delivered = false;
        if (err == 0) {
            __kernel_timespec limit = Timespec(kProbeWaitMs);
            io_uring_cqe* cqe = nullptr;
            if (const int rc = io_uring_wait_cqe_timeout(&ring, &cqe, &limit); rc < 0) {
                err = -rc;
            } else {
                delivered =
                    cqe->user_data == kAccept && cqe->res >= 0 && (cqe->flags & IORING_CQE_F_MORE);
                if (cqe->res < 0) err = -cqe->res;
                Take(*cqe, nullptr, nullptr, nullptr);
                io_uring_cqe_seen(&ring, cqe);
            }
        }
        Drain();
        listenFd = -1;
        if (delivered && !acceptArmed) return 0;
        return err != 0 ? err : EOPNOTSUPP;
    }
};

AcceptRing::AcceptRing() = default;

AcceptRing::~AcceptRing() {
    Close();
}

bool AcceptRing::Open(int listenFd, int stopFd, unsigned batch) {
    Close();
    refusal_.clear();
    refusalError_ = 0;
    auto refuse = [this](const char* what, int err) {
        refusal_ = what;
        refusalError_ = err;
        return false;
    };
    std::unique_ptr<Ring> ring(new (std::nothrow) Ring);
    if (!ring) return refuse("sin memoria", ENOMEM);
    int err = 0;
    if (const char* what =
            SetUpRing(ring->ring, kSubmissionEntries, std::max(batch, 2 * kSubmissionEntries), 0,
                      {IORING_OP_ACCEPT, IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL}, err,
                      ring->made))
        return refuse(what, err);
    if (const int err = ring->ProbeMultishotAccept(); err != 0)
        return refuse("aceptacion multishot", err);
    ring->listenFd = listenFd;
    ring->stopFd = stopFd;
    ring_ = std::move(ring);
    return true;
}

AcceptRing::WaitResult AcceptRing::Wait(int timeoutMs, std::vector<AcceptedSocket>& accepted,
                                        int& error) {
    accepted.clear();
    error = 0;
    if (!ring_) {
        error = EBADF;
        return WaitResult::failed;
    }
    Ring& r = *ring_;
    r.limitRead = false;
    // Sockets held for want of descriptors go out once there is room for
    // one more (the room accept4 would need), without blocking; until then
    // the wait says EMFILE again, and the accept stays down so that it is
    // armed under the limit of that moment.
    bool armAccept = true;
    if (!r.held.empty()) {
        const int room = fcntl(r.listenFd, F_DUPFD_CLOEXEC, 0);
        if (room >= 0 && !r.BeyondLimit(room)) {
            accepted.swap(r.held);
        } else {
            error = EMFILE;
            armAccept = false;
        }
        if (room >= 0) close(room);
        timeoutMs = 0;
    }
    if (!r.Arm(armAccept)) {
        error = EBUSY;
        return WaitResult::failed;
    }
    __kernel_timespec limit = Timespec(std::max(timeoutMs, 0));
    io_uring_cqe* cqe = nullptr;
    const int rc = io_uring_submit_and_wait_timeout(&r.ring, &cqe, 1,
                                                    timeoutMs >= 0 ? &limit : nullptr, nullptr);
    // A time-out or a signal: nothing came, the caller waits again.
    if (rc == -ETIME || rc == -EINTR) return WaitResult::accepted;
    if (rc < 0) {
        r.held.insert(r.held.end(), accepted.begin(), accepted.end());
        accepted.clear();
        error = -rc;
        return WaitResult::failed;
    }
    bool stop = false;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&r.ring, head, cqe) {
        r.Take(*cqe, &accepted, &error, &stop);
        ++seen;
    }
    io_uring_cq_advance(&r.ring, seen);
    // Accepted under a limit since lowered (an accept takes the limit when
    // it is armed): ended, so that the next wait arms it under the new one.
    if (!r.held.empty() && r.acceptArmed) r.CancelAccept();
    if (!stop) return WaitResult::accepted;
    for (const AcceptedSocket& socket : accepted) close(socket.fd);
    accepted.clear();
    r.CloseHeld();
    error = 0;
    return WaitResult::stop;
}

void AcceptRing::OneAtATime(bool one) {
    if (!ring_) return;
    Ring& r = *ring_;
    const bool narrowed = one && !r.oneAtATime;
    r.oneAtATime = one;
    // A multishot accept would go on taking connections beyond the room
    // the caller has: it goes now, and the next wait arms a single one.
    if (narrowed && r.acceptArmed && r.acceptMultishot) r.CancelAccept();
}

void AcceptRing::Close() {
    if (!ring_) return;
    ring_->Drain();
    ring_.reset();
}

}  // namespace platform
