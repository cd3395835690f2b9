// A notification to the window thread, with two deliveries.
//
// Send() runs the handler before it returns and is only ever called from the
// window thread; Post() queues the notification to the window thread and never
// waits, so a worker thread can give it while the window thread is blocked
// waiting for that worker. The window installs its handler; with none
// installed a notification goes nowhere (headless runs and tests).
#pragma once

#include <functional>
#include <mutex>

namespace platform {

class Notification {
public:
    using Delivery = std::function<void()>;

    void Install(Delivery send, Delivery post);
    void Uninstall();
    void Send() const;
    void Post() const;

private:
    mutable std::mutex lock_;
    Delivery send_;
    Delivery post_;
};

}  // namespace platform
