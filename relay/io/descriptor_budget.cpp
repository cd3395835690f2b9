#include "relay/io/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "relay/io/session_loops.h"
#include "relay/io/timings.h"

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

// Under the lock: the figures of this moment, and the most that may be
// taken, within the share or out of what is free once every other line's
// unused share is set aside.
int DescriptorShare::RoomLocked() {
    Registry& registry = TheRegistry();
    const std::size_t lines = std::max<std::size_t>(registry.lines.size(), 1);
    budget_ = SessionBudget(lines);
    share_ = budget_ / static_cast<int>(lines);
    const int used = used_.load(std::memory_order_relaxed);
    long setAside = 0;
    for (const DescriptorShare* other : registry.lines)
        if (other != this) setAside += std::max(share_ - other->Used(), 0);
    const long free = budget_ - registry.total.load(std::memory_order_relaxed) - setAside;
    return static_cast<int>(std::max<long>({share_ - used, free, 0}));
}

bool DescriptorShare::Take(int count) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (count > RoomLocked()) return false;
    used_.fetch_add(count, std::memory_order_relaxed);
    registry.total.fetch_add(count, std::memory_order_relaxed);
    return true;
}

int DescriptorShare::Room() {
    std::lock_guard<std::mutex> guard(TheRegistry().lock);
    return RoomLocked();
}

void DescriptorShare::Give(int count) {
    used_.fetch_sub(count, std::memory_order_relaxed);
    TheRegistry().total.fetch_sub(count, std::memory_order_relaxed);
}
