// A one-shot signal between threads that costs no descriptor: Set once,
// observed by a zero-time test (which consumes it) or by a wait with a time
// limit. It marks the end of a session: the loop sets it as its last act on
// the session, and the owner may delete the session only after seeing it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class Signal {
public:
    void Set() {
        std::lock_guard<std::mutex> guard(lock_);
        set_ = true;
        changed_.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(lock_);
        set_ = false;
    }
    // True when set, and clears it.
    bool TryConsume() {
        std::lock_guard<std::mutex> guard(lock_);
        bool was = set_;
        set_ = false;
        return was;
    }
    bool IsSet() const {
        std::lock_guard<std::mutex> guard(lock_);
        return set_;
    }
    // Waits up to timeoutMs for the signal without consuming it.
    bool Wait(int timeoutMs) const {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace platform
