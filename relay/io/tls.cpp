// OpenSSL contexts and connections for the two sides of a line.
//
// OpenSSL keeps its errors in a per-thread queue that SSL_get_error also
// reads, so every call that may fail starts with ERR_clear_error and every
// failure path clears what it leaves: a stale entry would make the next
// would-block on the same thread look like a fatal error.
#include "relay/io/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/descriptor.h"

namespace relay {
namespace {

// Asked of a server that resumes sessions with verified clients; any fixed
// text of ours will do.
constexpr unsigned char kSessionIdContext[] = "qorvex";

// ---- A socket BIO that sends with MSG_NOSIGNAL --------------------------
//
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer has reset. This one is the same few calls with send
// and recv; it remembers EOF because OpenSSL asks (BIO_eof) to tell a plain
// close from an error.

struct SocketBioState {
    int fd;
    bool eof;
};

SocketBioState* StateOf(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

int SocketBioWrite(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = send(StateOf(bio)->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int SocketBioRead(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = recv(StateOf(bio)->fd, data, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    if (n == 0 && len > 0) StateOf(bio)->eof = true;
    return static_cast<int>(n);
}

long SocketBioCtrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is buffered here
        case BIO_CTRL_EOF:
            return StateOf(bio)->eof ? 1 : 0;
        default:
            return 0;
    }
}

int SocketBioCreate(BIO* bio) {
    BIO_set_data(bio, nullptr);
    return 1;
}

int SocketBioDestroy(BIO* bio) {
    delete StateOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

// Made once for the process and never freed, as OpenSSL's own methods are.
const BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qorvex socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, SocketBioWrite);
        BIO_meth_set_read(m, SocketBioRead);
        BIO_meth_set_ctrl(m, SocketBioCtrl);
        BIO_meth_set_create(m, SocketBioCreate);
        BIO_meth_set_destroy(m, SocketBioDestroy);
        return m;
    }();
    return method;
}

BIO* NewSocketBio(int fd) {
    const BIO_METHOD* method = SocketBioMethod();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, new SocketBioState{fd, false});
    BIO_set_init(bio, 1);
    return bio;
}

// ---- Loading -------------------------------------------------------------

// An encrypted key would make OpenSSL prompt on the terminal; a service has
// none, so it is refused instead.
int NoPassword(char*, int, int, void*) { return 0; }

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using MemoryBio = std::unique_ptr<BIO, BioFree>;

// Far beyond any certificate chain or CA bundle in use; a bigger file is
// refused rather than read into memory.
constexpr off_t kMaxPemFileBytes = 4 * 1024 * 1024;

// One PEM file of the settings, read whole, with the mode it had when read.
struct PemFile {
    std::string text;
    mode_t mode = 0;
};

// Reads the file at path. It is opened without blocking and judged on the
// open descriptor, so that a FIFO, a device or a directory named in place of
// a PEM file stops the line with a record instead of hanging the start or
// feeding it endless bytes; a link to a regular file is followed, as links
// to certificates are common. OpenSSL is then given the bytes read here, so
// the file judged is the file loaded.
bool ReadPemFile(const std::string& what, const std::string& path, PemFile& out,
                 std::string* error) {
    if (path.empty()) {
        *error = "falta " + what + " (fichero sin indicar)";
        return false;
    }
    const std::string cannot = "no se puede leer " + what + " " + path + ": ";
    platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) {
        *error = cannot + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = cannot + "no es un fichero normal";
        return false;
    }
    if (st.st_size > kMaxPemFileBytes) {
        *error = cannot + "mide mas de 4 MB";
        return false;
    }
    out.mode = st.st_mode;
    out.text.clear();
    char chunk[16384];
    while (out.text.size() <= static_cast<std::size_t>(kMaxPemFileBytes)) {
        const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = cannot + std::strerror(errno);
            return false;
        }
        if (got == 0) return true;
        out.text.append(chunk, static_cast<std::size_t>(got));
    }
    *error = cannot + "mide mas de 4 MB";
    return false;
}

MemoryBio BioOf(const PemFile& file) {
    return MemoryBio(BIO_new_mem_buf(file.text.data(), static_cast<int>(file.text.size())));
}

// True when the reads of a BIO ended at its end rather than at bad PEM.
bool EndedCleanly() {
    const unsigned long err = ERR_peek_last_error();
    const bool clean =
        err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
    ERR_clear_error();
    return clean;
}

// The leaf certificate and the chain after it, as a chain file gives them.
bool UseCertificateChain(SSL_CTX* ctx, const PemFile& file) {
    const MemoryBio bio = BioOf(file);
    Certificate leaf(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassword, nullptr)
                         : nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
    while (Certificate next{PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)}) {
        if (SSL_CTX_add0_chain_cert(ctx, next.get()) != 1) return false;
        (void)next.release();  // the context owns it now
    }
    return EndedCleanly();
}

// The CA certificates into the context's store and, toward the masters, the
// list of CA names offered to them. At least one certificate is needed.
bool UseCertificateAuthorities(SSL_CTX* ctx, TlsSide side, const PemFile& file) {
    const MemoryBio bio = BioOf(file);
    if (!bio) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    int count = 0;
    while (Certificate ca{PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassword, nullptr)}) {
        if (X509_STORE_add_cert(store, ca.get()) != 1) break;
        ++count;
        const X509_NAME* subject = X509_get_subject_name(ca.get());
        bool known = false;
        for (int i = 0; names != nullptr && i < sk_X509_NAME_num(names); ++i)
            known = known || X509_NAME_cmp(sk_X509_NAME_value(names, i), subject) == 0;
        if (names != nullptr && !known) {
            X509_NAME* copy = X509_NAME_dup(subject);
            if (copy != nullptr && sk_X509_NAME_push(names, copy) == 0) X509_NAME_free(copy);
        }
    }
    const bool ok = EndedCleanly() && count > 0;
    if (ok && side == TlsSide::server && names != nullptr)
        SSL_CTX_set_client_CA_list(ctx, names);  // the context owns the list now
    else
        sk_X509_NAME_pop_free(names, X509_NAME_free);
    return ok;
}

std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool LoadInto(SSL_CTX* ctx, TlsSide side, const TlsFiles& files, std::string* error) {
    // Every file is read first, so the texts can name the file and the
    // system's reason rather than OpenSSL's.
    PemFile cert, key, ca;
    if (!ReadPemFile("el certificado", files.certificate, cert, error) ||
        !ReadPemFile("la clave privada", files.privateKey, key, error) ||
        !ReadPemFile("la CA", files.ca, ca, error))
        return false;

    // Judged on the descriptor read, so the mode checked is that of the
    // bytes loaded.
    if ((key.mode & 0007) != 0) {
        *error = "la clave privada " + files.privateKey +
                 " es legible por cualquier usuario (modo " + OctalMode(key.mode) +
                 "); se rechaza: debe ser 0600 o 0640";
        return false;
    }

    if (!UseCertificateChain(ctx, cert)) {
        *error = "el fichero " + files.certificate + " no contiene un certificado PEM valido";
        return false;
    }
    const MemoryBio keyBio = BioOf(key);
    const std::unique_ptr<EVP_PKEY, KeyFree> pkey(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassword, nullptr) : nullptr);
    // The key's text is not needed any more; it leaves memory at once.
    OPENSSL_cleanse(key.text.data(), key.text.size());
    if (!pkey) {
        *error = "el fichero " + files.privateKey +
                 " no contiene una clave privada PEM valida sin cifrar";
        return false;
    }
    X509* leaf = SSL_CTX_get0_certificate(ctx);
    if (leaf == nullptr || X509_check_private_key(leaf, pkey.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1) {
        *error = "la clave privada " + files.privateKey + " no corresponde al certificado " +
                 files.certificate;
        return false;
    }
    if (!UseCertificateAuthorities(ctx, side, ca)) {
        *error = "el fichero " + files.ca + " no contiene certificados de CA PEM validos";
        return false;
    }

    if (side == TlsSide::server) {
        // Mutual authentication: no certificate, no session.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
        // One TLS 1.3 session ticket rather than OpenSSL's two: a master
        // that reconnects can still resume, and a full handshake does not
        // pay for a second ticket it will almost never use (each costs a
        // serialised session, certificate included, and its encryption).
        SSL_CTX_set_num_tickets(ctx, 1);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return true;
}

bool IsProtocolVersionReason(int reason) {
    switch (reason) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_UNSUPPORTED_SSL_VERSION:
        case SSL_R_VERSION_TOO_LOW:
            return true;
        default:
            return false;
    }
}

// What OpenSSL says of bytes that are no TLS record at all: a plain Modbus
// request starts 00 xx 00 00, which reads as a record of version 0.0.
bool IsNotTlsReason(int reason) {
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_HTTP_REQUEST ||
           reason == SSL_R_HTTPS_PROXY_REQUEST;
}

// Alerts by which the peer says it did not accept our side of the handshake.
bool IsPeerRejection(int reason) {
    switch (reason) {
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
            return true;
        default:
            return false;
    }
}

std::string ReasonText(unsigned long err) {
    const char* reason = ERR_reason_error_string(err);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(err));
}

}  // namespace

// ---- TlsContext ----------------------------------------------------------

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

TlsContext::TlsContext(TlsContext&& other) noexcept : ctx_(other.ctx_), side_(other.side_) {
    other.ctx_ = nullptr;
}

TlsContext& TlsContext::operator=(TlsContext&& other) noexcept {
    if (this != &other) {
        SSL_CTX_free(ctx_);
        ctx_ = other.ctx_;
        side_ = other.side_;
        other.ctx_ = nullptr;
    }
    return *this;
}

bool TlsContext::Load(TlsSide side, const TlsFiles& files, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    side_ = side;

    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(side == TlsSide::server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        *error = "OpenSSL no puede crear el contexto TLS";
        ERR_clear_error();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassword);
    // Partial writes and a moving buffer suit an event loop that sends what
    // the socket takes and keeps the rest in its own queue. Idle sessions
    // give their buffers back: a line may hold thousands.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // Modbus frames carry their own length, so a close without close_notify
    // cannot truncate a request unnoticed: treat it as a plain close, as
    // many devices and masters end that way. Renegotiation is a cost a peer
    // could impose at will; Modbus/TCP Security has no use for it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);

    const bool loaded = LoadInto(ctx, side, files, error);
    ERR_clear_error();
    if (!loaded) {
        SSL_CTX_free(ctx);
        return false;
    }
    ctx_ = ctx;
    return true;
}

// ---- TlsConnection -------------------------------------------------------

TlsConnection::TlsConnection(const TlsContext& context, int fd, const std::string& peerAddress) {
    if (!context.Loaded()) return;
    ERR_clear_error();
    SSL* ssl = SSL_new(context.Native());
    BIO* bio = ssl != nullptr ? NewSocketBio(fd) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    SSL_set_bio(ssl, bio, bio);
    if (context.Side() == TlsSide::server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
        if (!peerAddress.empty()) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (X509_VERIFY_PARAM_set1_ip_asc(param, peerAddress.c_str()) != 1)
                SSL_set1_host(ssl, peerAddress.c_str());
        }
    }
    ERR_clear_error();
    ssl_ = ssl;
}

TlsConnection::~TlsConnection() { SSL_free(ssl_); }

bool TlsConnection::HandshakeDone() const { return ssl_ != nullptr && SSL_is_init_finished(ssl_); }

TlsStep TlsConnection::Handshake() {
    if (ssl_ == nullptr) {
        failure_ = TlsFailure::other;
        failureText_ = "error TLS: conexion sin crear";
        return TlsStep::failed;
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) return TlsStep::done;
    const int sslError = SSL_get_error(ssl_, result);
    if (sslError == SSL_ERROR_WANT_READ) return TlsStep::wantRead;
    if (sslError == SSL_ERROR_WANT_WRITE) return TlsStep::wantWrite;
    Classify(sslError);
    return TlsStep::failed;
}

void TlsConnection::Classify(int sslError) {
    const int savedErrno = errno;
    // The first SSL-library entry is the one that names the cause; later
    // ones are the calls it went up through.
    unsigned long first = 0;
    for (unsigned long err; (err = ERR_get_error()) != 0;)
        if (first == 0 && ERR_GET_LIB(err) == ERR_LIB_SSL) first = err;
    const int reason = first != 0 ? ERR_GET_REASON(first) : 0;
    const long verify = SSL_get_verify_result(ssl_);

    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
        switch (verify) {
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_CERT_SIGNATURE_FAILURE:
                failure_ = TlsFailure::unknownCa;
                failureText_ = "certificado de una CA desconocida";
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
                failure_ = TlsFailure::expired;
                failureText_ = "certificado caducado";
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                failure_ = TlsFailure::notYetValid;
                failureText_ = "certificado aun no valido";
                break;
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                failure_ = TlsFailure::addressMismatch;
                failureText_ = "el certificado no es de la direccion del equipo";
                break;
            default:
                failure_ = TlsFailure::badCertificate;
                failureText_ = std::string("certificado no valido: ") + X509_verify_cert_error_string(verify);
                break;
        }
    } else if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        failure_ = TlsFailure::noPeerCertificate;
        failureText_ = "sin certificado del cliente";
    } else if (IsNotTlsReason(reason)) {
        failure_ = TlsFailure::notTls;
        failureText_ = "el otro extremo no habla TLS";
    } else if (IsProtocolVersionReason(reason)) {
        failure_ = TlsFailure::protocolVersion;
        failureText_ = "version de TLS no admitida (minimo TLS 1.2)";
    } else if (IsPeerRejection(reason)) {
        failure_ = TlsFailure::rejectedByPeer;
        failureText_ = "el otro extremo rechaza el saludo: " + ReasonText(first);
    } else if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
               (first == 0 && (sslError == SSL_ERROR_ZERO_RETURN || sslError == SSL_ERROR_SYSCALL))) {
        failure_ = TlsFailure::closedByPeer;
        const char* when = SSL_is_init_finished(ssl_) ? "" : " durante el saludo";
        failureText_ = savedErrno != 0 && sslError == SSL_ERROR_SYSCALL
                           ? std::string("error de red") + when + ": " + std::strerror(savedErrno)
                           : std::string("el otro extremo cerro la conexion") + when;
    } else {
        failure_ = TlsFailure::other;
        failureText_ = first != 0 ? "error TLS: " + ReasonText(first) : "error TLS " + std::to_string(sslError);
    }
    ERR_clear_error();
}

TlsIo TlsConnection::Finish(int result) {
    const int sslError = SSL_get_error(ssl_, result);
    switch (sslError) {
        case SSL_ERROR_WANT_READ:
            return {TlsIo::wantRead, 0};
        case SSL_ERROR_WANT_WRITE:
            return {TlsIo::wantWrite, 0};
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return {TlsIo::closed, 0};
        default:
            Classify(sslError);
            return {TlsIo::error, 0};
    }
}

TlsIo TlsConnection::Read(void* buf, std::size_t len) {
    if (ssl_ == nullptr) return {TlsIo::error, 0};
    if (len == 0) return {TlsIo::ok, 0};
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, buf, len, &n);
    if (result == 1) return {TlsIo::ok, n};
    return Finish(result);
}

TlsIo TlsConnection::Write(const void* buf, std::size_t len) {
    if (ssl_ == nullptr) return {TlsIo::error, 0};
    if (len == 0) return {TlsIo::ok, 0};
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, buf, len, &n);
    if (result == 1) return {TlsIo::ok, n};
    return Finish(result);
}

bool TlsConnection::HasPending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

std::string TlsConnection::PeerRole(std::string* oddity) const {
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_) || SSL_get_verify_result(ssl_) != X509_V_OK) return "";
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (cert == nullptr) return "";
    ASN1_OBJECT* oid = OBJ_txt2obj(kModbusRoleOid, 1);
    if (oid == nullptr) {
        ERR_clear_error();
        return "";
    }
    const int index = X509_get_ext_by_OBJ(cert, oid, -1);
    const bool twice = index >= 0 && X509_get_ext_by_OBJ(cert, oid, index) >= 0;
    ASN1_OBJECT_free(oid);
    if (index < 0) return "";
    // Whatever is odd about the extension leaves the master without a role,
    // so without write rights: of two roles either could be meant, and bytes
    // after the role are something other readers of the certificate may take
    // for part of it.
    auto without = [oddity](const char* why) {
        if (oddity) *oddity = why;
        return std::string();
    };
    if (twice) return without("el certificado tiene mas de una extension de rol");
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    const unsigned char* der = ASN1_STRING_get0_data(value);
    const unsigned char* const end = der + ASN1_STRING_length(value);
    // The role is a UTF8String; any other type carries no role, so no rights.
    ASN1_UTF8STRING* text = d2i_ASN1_UTF8STRING(nullptr, &der, end - der);
    if (text == nullptr) {
        ERR_clear_error();
        return without("la extension de rol no es un UTF8String");
    }
    std::string role(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
    ASN1_UTF8STRING_free(text);
    if (der != end) return without("la extension de rol tiene bytes tras el rol");
    return role;
}

void TlsConnection::Shutdown() {
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace relay
