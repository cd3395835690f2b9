// A line as its sessions and its shared connection see it, without a
// listener: settings, state, counters, descriptors and a listening socket
// that never exists. Header only, so that targets outside the test support
// (the fuzz target) can use it too.
#pragma once

#include <atomic>

#include "platform/socket.h"
#include "relay/io/descriptor_budget.h"
#include "relay/line/line_context.h"
#include "relay/io/line_stats.h"

namespace test {

struct DetachedLine {
    LineSettings settings;
    std::atomic<int> state{kEstadoCargada};
    CLineaStats stats;
    DescriptorShare descriptors;
    platform::SocketHandle listenSocket;
    LineContext context{settings, state, stats, descriptors, listenSocket};
};

}  // namespace test
