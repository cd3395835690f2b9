#include "relay/io/log_rate_limiter.h"

namespace relay {

LogRateLimiter::LogRateLimiter(Clock::duration window, std::size_t maxKeys)
    : window_(window), maxKeys_(maxKeys) {}

bool LogRateLimiter::Allow(std::uint32_t key, Clock::time_point now) {
    // Admission times only grow, so the windows that have ended are at the
    // front and forgetting costs nothing per call on average.
    while (!order_.empty() && now - order_.front().first >= window_) {
        since_.erase(order_.front().second);
        order_.pop_front();
    }
    if (since_.count(key) != 0 || since_.size() >= maxKeys_) return false;
    since_.emplace(key, now);
    order_.emplace_back(now, key);
    return true;
}

}  // namespace relay
