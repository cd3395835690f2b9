// A process that holds the single-instance guard's abstract name, as a local
// user who wants to keep QORVEX from starting would: it binds the name
// first, optionally as another user, and optionally fills its queue of
// callers so that no connect gets through to ask it anything. It holds the
// name until the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace test {

class GuardSquatter {
public:
    enum class State {
        kHolding,      // the name is bound (and its queue full, if asked)
        kCannotSwitch, // this process may not change its user id
        kFailed,       // the name could not be bound or filled
    };

    static constexpr uid_t kSameUser = static_cast<uid_t>(-1);
    static constexpr uid_t kNobody = 65534;

    // name: the abstract name without its leading NUL. Waits, with a
    // deadline, for the process to report its state.
    GuardSquatter(const std::string& name, uid_t user, bool fillQueue);
    ~GuardSquatter();
    GuardSquatter(const GuardSquatter&) = delete;
    GuardSquatter& operator=(const GuardSquatter&) = delete;

    State state() const { return state_; }

private:
    pid_t pid_ = -1;
    int holdFd_ = -1;  // closing it lets the squatter end
    State state_ = State::kFailed;
};

}  // namespace test
