// A submission entry of an io_uring, for the loops' rings and the
// listeners' accept rings alike.
#pragma once

#include <liburing.h>

namespace platform {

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

}  // namespace platform
