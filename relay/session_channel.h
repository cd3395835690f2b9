// One side of a session as the session reads and writes it: the plain
// socket, or TLS over that socket.
//
// The session's steps (read the master, send to the device, flush what
// waits, ...) are the same on either kind; only the calls below differ. A
// channel never owns the descriptor: the session keeps it in its
// SocketHandle and closes it after Close() here.
//
// Under TLS two things differ that the session must know of. OpenSSL may
// hold decrypted bytes that the socket no longer signals (HasPending: read
// again in the same pass), and a read may have to send (a TLS 1.3 key
// update) or a write may have to receive before it can go on:
// ReadWantsWrite and WriteWantsRead say so, and the session watches for that
// readiness instead.
//
// On a loop with completion I/O (the io_uring engine) a plain connected
// socket becomes a stream of the loop (StartStream): Recv hands out the
// bytes a receive completion delivered (HasPending while some remain, as
// under TLS), and Send hands a copy of the bytes to the stream, which sends
// them behind what it already sends; it answers again once the stream holds
// its bound, and the stream signals writability when room comes back. The
// channel's interest then goes to the stream (Watch), and Close cancels the
// stream's operations before the owner closes the descriptor. TLS channels
// stay on readiness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "relay/tls.h"

class SessionChannel {
  public:
    enum Status {
        ok,      // count bytes moved
        again,   // nothing now: wait for readiness
        closed,  // the peer's orderly close, or a reset
        failed,  // unusable: error holds errno (plain) or FailureText says why (TLS)
    };
    struct Io {
        Status status;
        std::size_t count;
        int error;
    };

    // The socket the channel reads and writes from now on, plain.
    void Attach(int fd);
    // Makes the attached plain socket a stream of loop, signalled to
    // handler under tag. False when the loop has no completion I/O, under
    // TLS, or when no stream could be had: readiness then stays, and the
    // descriptor's registration (Add) is the owner's. remove: the
    // descriptor is in the loop's epoll set and leaves it.
    bool StartStream(platform::EventLoop& loop, platform::EventLoop::Handler& handler, int tag,
                     bool remove);
    bool Streaming() const { return stream_ != platform::EventLoop::kNoStream; }
    // What the socket is watched for: the stream's interest, or the epoll
    // set's (Modify of a descriptor already added).
    bool Watch(platform::EventLoop& loop, platform::EventLoop::Handler& handler, int tag,
               std::uint32_t events);
    // Puts TLS over the attached socket; the handshake is to follow. False
    // when OpenSSL could not make the connection.
    bool StartTls(const relay::TlsContext& context, const std::string& peerAddress = "");
    bool Tls() const { return tls_ != nullptr; }
    bool Handshaking() const { return tls_ != nullptr && !tls_->HandshakeDone(); }
    // One handshake step; wantRead or wantWrite is the readiness to wait for.
    relay::TlsStep Handshake();
    const std::string& FailureText() const;
    std::string PeerRole(std::string* oddity = nullptr) const;

    Io Recv(unsigned char* buffer, std::size_t length);
    Io Send(const unsigned char* data, std::size_t length);
    static Io FromTls(const relay::TlsIo& io, relay::TlsIo::Status opposite, bool& crossed);
    bool HasPending() const {
        return tls_ != nullptr ? tls_->HasPending() : Streaming() && loop_->StreamPending(stream_);
    }
    // Under TLS: the last read could not go on before sending, the last
    // write before receiving. Always false on a plain channel.
    bool ReadWantsWrite() const { return readWantsWrite_; }
    bool WriteWantsRead() const { return writeWantsRead_; }
    // A stream's send failed after Send had taken its bytes: the next Send
    // fails with its error, and the owner should make one (of no bytes) to
    // learn of it. Always false on readiness.
    bool SendFailed() const { return Streaming() && loop_->StreamSendError(stream_) != 0; }

    // Sends close_notify if TLS is up and the socket takes it now, and
    // forgets the socket.
    void Close();

  private:
    int fd_ = -1;
    platform::EventLoop* loop_ = nullptr;
    platform::EventLoop::StreamId stream_ = platform::EventLoop::kNoStream;
    std::unique_ptr<relay::TlsConnection> tls_;
    bool readWantsWrite_ = false;
    bool writeWantsRead_ = false;
};
