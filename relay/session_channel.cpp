#include "relay/session_channel.h"

#include <cerrno>
#include <new>

#include "platform/socket.h"

void SessionChannel::Attach(int fd) {
    Close();
    fd_ = fd;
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
    if (tls_) tls_->Shutdown();
    tls_.reset();
    fd_ = -1;
    readWantsWrite_ = writeWantsRead_ = false;
}
