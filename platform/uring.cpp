// See uring.h.
#include "platform/uring.h"

#include <cerrno>

namespace platform {

const char* SetUpRing(io_uring& ring, unsigned sqEntries, unsigned cqEntries, unsigned extraFlags,
                      std::initializer_list<int> operations, int& err, bool& made) {
    made = false;
    io_uring_params params{};
    params.flags =
        IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | extraFlags;
    params.cq_entries = cqEntries;
    int rc = io_uring_queue_init_params(sqEntries, &ring, &params);
    if (rc == -EINVAL) {
        params = {};
        params.flags = IORING_SETUP_CQSIZE;
        params.cq_entries = cqEntries;
        rc = io_uring_queue_init_params(sqEntries, &ring, &params);
    }
    if (rc < 0) {
        err = -rc;
        return "io_uring_queue_init";
    }
    made = true;
    if (!(params.features & IORING_FEAT_EXT_ARG) || !(params.features & IORING_FEAT_NODROP)) {
        err = EOPNOTSUPP;
        return "io_uring sin IORING_FEAT_EXT_ARG/NODROP";
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (probe == nullptr) {
        err = ENOMEM;
        return "io_uring_get_probe";
    }
    bool supported = true;
    for (int op : operations) supported = supported && io_uring_opcode_supported(probe, op);
    io_uring_free_probe(probe);
    if (!supported) {
        err = EOPNOTSUPP;
        return "io_uring_get_probe: operacion no disponible";
    }
    return nullptr;
}

}  // namespace platform
