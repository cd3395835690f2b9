#include "relay/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "relay/session_loops.h"
#include "relay/timings.h"

namespace {

// The running lines, and the descriptors all sessions hold. Taking is made
// under the lock (one listener at a time weighs the others' shares); giving
// back is a pair of atomic subtractions.
struct Registry {
    std::mutex lock;
    std::vector<DescriptorShare*> lines;
    std::atomic<int> total{0};
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

int SessionBudget(std::size_t lines) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return INT_MAX / 2;
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY
                            ? static_cast<rlim_t>(INT_MAX / 2)
                            : std::min<rlim_t>(limit.rlim_cur, INT_MAX / 2);
    const long reserve = kDescriptorReserve + 2 * static_cast<long>(SessionLoops::Count()) +
                         kDescriptorReservePerLine * static_cast<long>(lines);
    return static_cast<int>(std::max<long>(static_cast<long>(soft) - reserve, 0));
}

}  // namespace

DescriptorShare::~DescriptorShare() {
    Leave();
}

void DescriptorShare::Join() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (joined_) return;
    registry.lines.push_back(this);
    joined_ = true;
}

void DescriptorShare::Leave() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (!joined_) return;
    std::erase(registry.lines, this);
    joined_ = false;
}

bool DescriptorShare::Take(int count) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const std::size_t lines = std::max<std::size_t>(registry.lines.size(), 1);
    budget_ = SessionBudget(lines);
    share_ = budget_ / static_cast<int>(lines);
    const int used = used_.load(std::memory_order_relaxed);
    bool granted = used + count <= share_;
    if (!granted) {
        long setAside = 0;
        for (const DescriptorShare* other : registry.lines)
            if (other != this) setAside += std::max(share_ - other->Used(), 0);
        granted = registry.total.load(std::memory_order_relaxed) + count + setAside <= budget_;
    }
    if (!granted) return false;
    used_.fetch_add(count, std::memory_order_relaxed);
    registry.total.fetch_add(count, std::memory_order_relaxed);
    return true;
}

void DescriptorShare::Give(int count) {
    used_.fetch_sub(count, std::memory_order_relaxed);
    TheRegistry().total.fetch_sub(count, std::memory_order_relaxed);
}
