#include "relay/io/session_channel.h"

#include <cerrno>
#include <new>

#include "platform/socket.h"

void SessionChannel::Attach(int fd) {
    Close();
    fd_ = fd;
}

bool SessionChannel::Join(platform::EventLoop& loop, platform::EventLoop::Handler& handler,
                          int tag, std::uint32_t events, bool established) {
    loop_ = &loop;
    handler_ = &handler;
    tag_ = tag;
    interest_ = events;
    if (established && OpenStream(false)) return true;
    return loop.Add(fd_, &handler, tag, events);
}

void SessionChannel::Established() {
    if (loop_ != nullptr && !Streaming()) OpenStream(true);
}

bool SessionChannel::OpenStream(bool removing) {
    if (tls_ || fd_ < 0 || !loop_->Completions()) return false;
    if (removing) loop_->Remove(fd_);
    stream_ = loop_->OpenStream(fd_, handler_, tag_);
    if (!Streaming()) {
        // No entry for it: the socket stays on readiness, as it was.
        if (removing) {
            const int err = errno;
            loop_->Add(fd_, handler_, tag_, interest_);
            errno = err;
        }
        return false;
    }
    loop_->StreamInterest(stream_, interest_);
    return true;
}

bool SessionChannel::Watch(std::uint32_t events) {
    interest_ = events;
    // Closed, or never joined: nothing to watch (as a Modify of a closed
    // descriptor would fail).
    if (loop_ == nullptr) {
        errno = EBADF;
        return false;
    }
    if (!Streaming()) return loop_->Modify(fd_, handler_, tag_, events);
    loop_->StreamInterest(stream_, events);
    return true;
}

bool SessionChannel::StartTls(const relay::TlsContext& context, const std::string& peerAddress) {
    tls_.reset(new (std::nothrow) relay::TlsConnection(context, fd_, peerAddress));
    if (tls_ && tls_->Valid()) return true;
    tls_.reset();
    return false;
}

relay::TlsStep SessionChannel::Handshake() {
    return tls_ ? tls_->Handshake() : relay::TlsStep::done;
}

const std::string& SessionChannel::FailureText() const {
    static const std::string none;
    return tls_ ? tls_->FailureText() : none;
}

std::string SessionChannel::PeerRole(std::string* oddity) const {
    return tls_ ? tls_->PeerRole(oddity) : std::string();
}

SessionChannel::Io SessionChannel::Recv(unsigned char* buffer, std::size_t length) {
    if (Streaming()) {
        int err = 0;
        const long n = loop_->StreamRecv(stream_, buffer, length, err);
        if (n > 0) return {ok, static_cast<std::size_t>(n), 0};
        if (n == 0) return {again, 0, 0};
        if (err == 0 || err == ECONNRESET) return {closed, 0, err};
        return {failed, 0, err};
    }
    if (!tls_) {
        const long n = platform::RecvSocket(fd_, buffer, static_cast<long>(length));
        if (n > 0) return {ok, static_cast<std::size_t>(n), 0};
        if (n == 0 || errno == ECONNRESET) return {closed, 0, errno};
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {again, 0, 0};
        return {failed, 0, errno};
    }
    const Io result = FromTls(tls_->Read(buffer, length), relay::TlsIo::wantWrite, readWantsWrite_);
    // A peer that vanishes without close_notify shows as an error of the
    // network, not of TLS: a close like any other.
    if (result.status == failed && tls_->Failure() == relay::TlsFailure::closedByPeer)
        return {closed, 0, 0};
    return result;
}

SessionChannel::Io SessionChannel::Send(const unsigned char* data, std::size_t length) {
    if (Streaming()) {
        int err = 0;
        const long n = loop_->StreamSend(stream_, data, length, err);
        if (n > 0 || (n == 0 && length == 0)) return {ok, static_cast<std::size_t>(n), 0};
        if (n == 0) return {again, 0, 0};
        return {failed, 0, err};
    }
    if (!tls_) {
        const long n = platform::SendSocket(fd_, data, static_cast<long>(length));
        if (n >= 0) return {ok, static_cast<std::size_t>(n), 0};
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {again, 0, 0};
        return {failed, 0, errno};
    }
    return FromTls(tls_->Write(data, length), relay::TlsIo::wantRead, writeWantsRead_);
}

// A TLS result as a channel's: crossed records whether the operation must
// first wait for the opposite readiness (a read that has to send, a write
// that has to receive).
SessionChannel::Io SessionChannel::FromTls(const relay::TlsIo& io, relay::TlsIo::Status opposite,
                                           bool& crossed) {
    crossed = io.status == opposite;
    switch (io.status) {
        case relay::TlsIo::ok:
            return {ok, io.count, 0};
        case relay::TlsIo::wantRead:
        case relay::TlsIo::wantWrite:
            return {again, 0, 0};
        case relay::TlsIo::closed:
            return {closed, 0, 0};
        case relay::TlsIo::error:
            break;
    }
    return {failed, 0, 0};
}

void SessionChannel::Close() {
    if (Streaming()) loop_->CloseStream(stream_);
    stream_ = platform::EventLoop::kNoStream;
    loop_ = nullptr;
    handler_ = nullptr;
    interest_ = 0;
    if (tls_) tls_->Shutdown();
    tls_.reset();
    fd_ = -1;
    readWantsWrite_ = writeWantsRead_ = false;
}
