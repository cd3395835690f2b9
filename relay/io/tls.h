// TLS for one side of a line (Modbus/TCP Security), OpenSSL 3 behind two
// small classes. Non-blocking throughout and never a thread: the event loop
// calls Handshake, Read and Write when the socket is ready and is told what
// readiness the connection waits for next.
//
//   TlsContext     one per line and side, loaded at start. Server side
//                  (toward the masters: m_Certificado, m_ClavePrivada, m_CA)
//                  requires a client certificate and verifies it against the
//                  CA. Client side (toward the device: m_CertificadoCliente,
//                  m_ClavePrivadaCliente, m_CACliente) presents its own
//                  certificate and verifies the device's against the CA and,
//                  given the device's address, that it names that address.
//                  TLS 1.2 is the minimum on both. Load fails, with a
//                  Spanish, secret-free text for the main log, when a file is
//                  missing, unreadable or not PEM, when the key is encrypted
//                  or does not match the certificate, and when the key file
//                  can be read by others than its owner and group
//                  (mode & 0007; owner root, group of the service, mode 0640
//                  is the usual set-up).
//
//   TlsConnection  one connection on a non-blocking socket it does not own
//                  (the session closes the fd, after Shutdown). Handshake()
//                  returns done, wantRead, wantWrite or failed; after failed
//                  Failure() and FailureText() say why, for the trace.
//                  Read and Write return a count, or wantRead/wantWrite (wait
//                  for that readiness and call again; a Write must be called
//                  again with the same bytes, which may have moved), or
//                  closed (close_notify or plain EOF), or error. OpenSSL may
//                  hold decrypted bytes the socket no longer signals:
//                  HasPending() tells the loop to read again before waiting.
//                  PeerRole() is the text of the Modbus role extension of the
//                  verified peer certificate (empty without one, and empty
//                  with a reason when the extension is odd). Under
//                  TLS 1.3 a client's handshake ends before the server has
//                  judged the client's certificate: a device that refuses
//                  the relay's certificate shows as error (rejectedByPeer)
//                  at the first Read.
//
// A loaded context may be shared by the threads of a line; a connection
// belongs to the one thread that drives its socket.
//
// Sending goes through send() with MSG_NOSIGNAL, as every other send of the
// relay, so a vanished peer never raises SIGPIPE. No text produced here holds
// key material; file paths are the only names quoted.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>

namespace relay {

inline constexpr char kModbusRoleOid[] = "1.3.6.1.4.1.50316.802.1";

enum class TlsSide { server, client };

struct TlsFiles {
    std::string certificate;
    std::string privateKey;
    std::string ca;
};

class TlsContext {
public:
    TlsContext() = default;
    ~TlsContext();
    TlsContext(TlsContext&& other) noexcept;
    TlsContext& operator=(TlsContext&& other) noexcept;
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    bool Load(TlsSide side, const TlsFiles& files, std::string* error);
    bool Loaded() const { return ctx_ != nullptr; }
    TlsSide Side() const { return side_; }
    SSL_CTX* Native() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
    TlsSide side_ = TlsSide::server;
};

enum class TlsStep { done, wantRead, wantWrite, failed };

enum class TlsFailure {
    none,
    noPeerCertificate,     // the master sent no certificate
    unknownCa,             // the peer's certificate is not from our CA
    expired,               // the peer's certificate has expired
    notYetValid,
    addressMismatch,       // the device's certificate names another address
    badCertificate,        // any other verification error
    protocolVersion,       // below TLS 1.2, or no common version
    notTls,                // plain Modbus (or anything else) on a TLS side
    rejectedByPeer,        // the peer refused our certificate (alert)
    closedByPeer,          // EOF or reset during the handshake
    other,
};

struct TlsIo {
    enum Status { ok, wantRead, wantWrite, closed, error };
    Status status;
    std::size_t count;  // bytes moved, for ok
};

class TlsConnection {
public:
    // peerAddress (client side only): the device address its certificate
    // must name in its subjectAltName (IP or DNS); empty skips that check.
    TlsConnection(const TlsContext& context, int fd, const std::string& peerAddress = "");
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // False when OpenSSL could not allocate the connection: treat as failed.
    bool Valid() const { return ssl_ != nullptr; }

    TlsStep Handshake();
    bool HandshakeDone() const;
    TlsFailure Failure() const { return failure_; }
    // Short Spanish reason for the trace, e.g. "certificado caducado"; also
    // set when Read or Write return error.
    const std::string& FailureText() const { return failureText_; }

    TlsIo Read(void* buf, std::size_t len);
    TlsIo Write(const void* buf, std::size_t len);
    bool HasPending() const;

    // The verified peer's role, empty without one. A role extension that
    // appears twice, is not a UTF8String or has bytes after the string gives
    // no role either, and then *oddity (when given) says why.
    std::string PeerRole(std::string* oddity = nullptr) const;

    // Sends close_notify if the socket takes it now; never waits.
    void Shutdown();

    SSL* Native() const { return ssl_; }

private:
    TlsIo Finish(int result);
    void Classify(int sslError);

    SSL* ssl_ = nullptr;
    TlsFailure failure_ = TlsFailure::none;
    std::string failureText_;
};

}  // namespace relay
