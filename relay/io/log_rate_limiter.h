// At most one main-log record per key (an IPv4 address) per window, in
// bounded memory, with the time passed in by the caller.
//
// Keys are remembered in order of admission and forgotten as their window
// ends; when maxKeys are being remembered, further new keys are refused
// until some window ends, so a flood from many addresses still writes at
// most maxKeys records a window. Times must not go backwards between calls.
// Not thread-safe: the owner serialises the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace relay {

class LogRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit LogRateLimiter(Clock::duration window = std::chrono::seconds(60),
                            std::size_t maxKeys = 4096);
    // True when a record about key may be written now (and remembers it).
    bool Allow(std::uint32_t key, Clock::time_point now);
    std::size_t Remembered() const { return since_.size(); }

  private:
    Clock::duration window_;
    std::size_t maxKeys_;
    std::unordered_map<std::uint32_t, Clock::time_point> since_;
    std::deque<std::pair<Clock::time_point, std::uint32_t>> order_;
};

}  // namespace relay
