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
// The channel is also the session's one way into its loop, whatever the
// loop's engine: the socket joins the loop (Join), its interest changes
// (Watch) and it leaves (Close) here, and neither the session nor its links
// know how the loop carries it. On epoll the socket is watched for readiness
// and the channel makes the system calls. On io_uring a plain connected
// socket becomes a stream of the loop: Recv hands out the bytes a receive
// completion delivered (HasPending while some remain, as under TLS), and
// Send hands a copy of the bytes to the stream, which sends them behind
// what it already sends; it answers again once the stream holds its bound,
// and the stream signals writability when room comes back. A send taken so
// may fail after Send returned: SendFailed says so, with an error readiness,
// and the next Send fails with it. A socket still connecting, and TLS, stay
// on readiness on either engine; Established lets a plain one that joined
// while connecting become a stream once it is up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "relay/io/tls.h"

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
    // The attached socket joins loop, signalled to handler under tag and
    // watched for events. established: connected, with no TLS to come, so
    // that the loop may carry its I/O itself. False (errno set) when it
    // cannot join.
    bool Join(platform::EventLoop& loop, platform::EventLoop::Handler& handler, int tag,
              std::uint32_t events, bool established);
    // A socket that joined while connecting (or negotiating TLS) is up: the
    // loop may carry a plain one's I/O from now on, with the same interest.
    void Established();
    // What the socket is watched for from now on. False (errno set) when
    // the loop refuses it, or after Close.
    bool Watch(std::uint32_t events);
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
    // A send that Send had taken failed after the call returned (the loop
    // carries a plain socket's sends on some engines): the next Send fails
    // with its error, and the owner makes one (of no bytes) to learn of it,
    // as it would have learnt at the call.
    bool SendFailed() const { return Streaming() && loop_->StreamSendError(stream_) != 0; }
    // Sends close_notify if TLS is up and the socket takes it now, and
    // forgets the socket.
    void Close();

  private:
    bool Streaming() const { return stream_ != platform::EventLoop::kNoStream; }
    // The socket leaves readiness for a stream where the loop has one for
    // it; removing: it is in the epoll set now.
    bool OpenStream(bool removing);

    int fd_ = -1;
    platform::EventLoop* loop_ = nullptr;
    platform::EventLoop::Handler* handler_ = nullptr;
    int tag_ = 0;
    std::uint32_t interest_ = 0;
    platform::EventLoop::StreamId stream_ = platform::EventLoop::kNoStream;
    std::unique_ptr<relay::TlsConnection> tls_;
    bool readWantsWrite_ = false;
    bool writeWantsRead_ = false;
};
