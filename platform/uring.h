// What the io_uring users of the platform share: the loops' rings
// (event_loop_uring.cpp) and the listeners' accept rings (accept_ring.h).
#pragma once

#include <liburing.h>

#include <initializer_list>

namespace platform {

// Sets up ring with sqEntries submissions and cqEntries completions, with
// the cooperative task running (and extraFlags) where the kernel has them
// and without where it does not, then checks what every ring here relies
// on: a wait with a time limit in one call (IORING_FEAT_EXT_ARG), no
// completion lost when the queue is full (IORING_FEAT_NODROP) and the given
// operations. Null when all holds; otherwise the name of what failed, with
// err set. made: whether the ring exists (and must be exited).
const char* SetUpRing(io_uring& ring, unsigned sqEntries, unsigned cqEntries, unsigned extraFlags,
                      std::initializer_list<int> operations, int& err, bool& made);

// The next free entry; when the queue is full, what it holds goes first (in
// order), and null only when even then none is free.
inline io_uring_sqe* NextSqe(io_uring& ring) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
        io_uring_submit(&ring);
        sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
}

// A time limit of ms milliseconds, as the ring's waits take it.
inline __kernel_timespec Timespec(int ms) {
    __kernel_timespec limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_nsec = static_cast<long long>(ms % 1000) * 1000000;
    return limit;
}

}  // namespace platform
