// The window notification. The handlers are copied out under the lock and
// called outside it, so a handler may itself install, send or post.
#include "platform/notification.h"

namespace platform {

void Notification::Install(Delivery send, Delivery post) {
    std::lock_guard<std::mutex> guard(lock_);
    send_ = std::move(send);
    post_ = std::move(post);
}

void Notification::Uninstall() { Install(nullptr, nullptr); }

void Notification::Send() const {
    Delivery send;
    {
        std::lock_guard<std::mutex> guard(lock_);
        send = send_;
    }
    if (send) send();
}

void Notification::Post() const {
    Delivery post;
    {
        std::lock_guard<std::mutex> guard(lock_);
        post = post_;
    }
    if (post) post();
}

}  // namespace platform
