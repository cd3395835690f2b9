// TLS for both sides of a line, against certificates that openssl makes at
// run time: loading and its refusals (missing files, a key others can read,
// a key that is not the certificate's, an encrypted key), handshakes that
// succeed with the role they carry and those that fail with the reason the
// trace will show (against our own client and against openssl s_client),
// and data both ways on non-blocking sockets, including a megabyte each way
// that fills the socket buffers.
//
// Both ends run in this thread over a non-blocking socket pair, stepped in
// turn and waiting in poll() for the readiness they ask for, as an event loop
// would drive them; every wait has a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "relay/io/tls.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pki.h"

namespace {

using relay::TlsConnection;
using relay::TlsContext;
using relay::TlsFailure;
using relay::TlsIo;
using relay::TlsSide;
using relay::TlsStep;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(10);

class SocketPair {
public:
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd_) != 0) fd_[0] = fd_[1] = -1;
    }
    ~SocketPair() {
        for (int fd : fd_)
            if (fd >= 0) close(fd);
    }
    int server() const { return fd_[0]; }
    int client() const { return fd_[1]; }
    void CloseClient() {
        close(fd_[1]);
        fd_[1] = -1;
    }

private:
    int fd_[2];
};

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool Finished(TlsStep step) { return step == TlsStep::done || step == TlsStep::failed; }

short EventsFor(TlsStep step) { return step == TlsStep::wantWrite ? POLLOUT : POLLIN; }

struct Outcome {
    TlsStep server = TlsStep::wantRead;
    TlsStep client = TlsStep::wantWrite;
};

// Steps both handshakes until each is done or failed. A side that fails has
// its socket shut, as its session would end, so the other side learns it.
Outcome HandshakeBoth(TlsConnection& server, int serverFd, TlsConnection& client, int clientFd) {
    Outcome o;
    const auto deadline = Clock::now() + kDeadline;
    while (!(Finished(o.server) && Finished(o.client)) && Clock::now() < deadline) {
        if (!Finished(o.server) && (o.server = server.Handshake()) == TlsStep::failed)
            shutdown(serverFd, SHUT_RDWR);
        if (!Finished(o.client) && (o.client = client.Handshake()) == TlsStep::failed)
            shutdown(clientFd, SHUT_RDWR);
        std::vector<pollfd> fds;
        if (!Finished(o.server)) fds.push_back({serverFd, EventsFor(o.server), 0});
        if (!Finished(o.client)) fds.push_back({clientFd, EventsFor(o.client), 0});
        if (!fds.empty()) poll(fds.data(), fds.size(), MillisecondsLeft(deadline));
    }
    return o;
}

// Reads until some status other than wantRead, waiting for the socket.
TlsIo ReadSome(TlsConnection& c, int fd, void* buf, std::size_t len) {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
        const TlsIo io = c.Read(buf, len);
        if (io.status != TlsIo::wantRead && io.status != TlsIo::wantWrite) return io;
        if (Clock::now() >= deadline) return io;
        pollfd p{fd, io.status == TlsIo::wantRead ? short(POLLIN) : short(POLLOUT), 0};
        poll(&p, 1, MillisecondsLeft(deadline));
    }
}

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new test::TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(pki_->Ok()) << pki_->Error();
        ASSERT_GE(pair_.server(), 0);
    }

    static relay::TlsFiles Files(const std::string& stem, const std::string& ca) {
        return {pki_->Cert(stem), pki_->Key(stem), ca};
    }
    static TlsContext Load(TlsSide side, const std::string& stem, const std::string& ca) {
        TlsContext context;
        std::string error;
        EXPECT_TRUE(context.Load(side, Files(stem, ca), &error)) << stem << ": " << error;
        return context;
    }
    // The relay's side toward the masters, and a master with its certificate.
    static TlsContext RelayServer() { return Load(TlsSide::server, "server", pki_->Ca()); }
    static TlsContext Master(const std::string& stem) { return Load(TlsSide::client, stem, pki_->Ca()); }

    static test::TestPki* pki_;
    SocketPair pair_;
};

test::TestPki* TlsTest::pki_ = nullptr;

// ---- Loading ---------------------------------------------------------------

TEST_F(TlsTest, LoadRefusesBadFilesWithoutQuotingThem) {
    const std::string loose = pki_->File("loose.key");
    std::filesystem::copy_file(pki_->Key("server"), loose);
    chmod(loose.c_str(), 0644);
    const std::string worldOnly = pki_->File("world-only.key");
    std::filesystem::copy_file(pki_->Key("server"), worldOnly);
    chmod(worldOnly.c_str(), 0604);
    const std::string garbage = pki_->File("garbage.pem");
    test::WriteFile(garbage, "not a certificate\n");
    ASSERT_TRUE(pki_->OpenSsl("an encrypted key", {"pkey", "-in", "server.key", "-aes128", "-passout",
                                                   "pass:secret", "-out", "encrypted.key"}));
    chmod(pki_->File("encrypted.key").c_str(), 0600);
    const std::string missing = pki_->File("missing.pem");

    struct Case {
        std::string name;
        relay::TlsFiles files;
        std::vector<std::string> mentions;
    };
    const std::string cert = pki_->Cert("server");
    const std::string key = pki_->Key("server");
    const std::string ca = pki_->Ca();
    const std::vector<Case> cases = {
        {"missing certificate", {missing, key, ca}, {"certificado", missing, "No such file"}},
        {"missing key", {cert, missing, ca}, {"clave privada", missing, "No such file"}},
        {"missing CA", {cert, key, missing}, {"CA", missing}},
        {"no key named", {cert, "", ca}, {"falta la clave privada"}},
        {"key readable by everyone", {cert, loose, ca}, {loose, "0644", "0600 o 0640"}},
        {"key readable by others only", {cert, worldOnly, ca}, {worldOnly, "0604"}},
        {"key of another certificate", {cert, pki_->Key("operator"), ca}, {"no corresponde", cert}},
        {"encrypted key", {cert, pki_->File("encrypted.key"), ca}, {"encrypted.key", "sin cifrar"}},
        {"certificate not PEM", {garbage, key, ca}, {garbage, "certificado"}},
        {"CA not PEM", {cert, key, garbage}, {garbage, "CA"}},
        {"key where the certificate goes", {key, key, ca}, {key, "certificado"}},
    };
    const std::string keyText = test::ReadFile(key);
    ASSERT_FALSE(keyText.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (TlsSide side : {TlsSide::server, TlsSide::client}) {
            TlsContext context;
            std::string error;
            EXPECT_FALSE(context.Load(side, c.files, &error));
            EXPECT_FALSE(context.Loaded());
            for (const std::string& m : c.mentions) EXPECT_NE(error.find(m), std::string::npos) << error;
            EXPECT_EQ(error.find("BEGIN"), std::string::npos) << error;
            EXPECT_EQ(error.find(keyText.substr(28, 40)), std::string::npos) << error;
        }
    }
}

// A file named in the settings that is not a regular file is refused on
// the spot: a FIFO without a writer must not hang the start, nor a device
// feed it. A link to a certificate is followed.
TEST_F(TlsTest, LoadRefusesWhatIsNotARegularFileWithoutWaiting) {
    const std::string fifo = pki_->File("fifo.pem");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = pki_->File("directory.pem");
    std::filesystem::create_directory(directory);
    const std::string linked = pki_->File("linked.pem");
    std::filesystem::create_symlink(pki_->Cert("server"), linked);
    const std::string cert = pki_->Cert("server");
    const std::string key = pki_->Key("server");
    const std::string ca = pki_->Ca();
    struct Case {
        std::string name;
        relay::TlsFiles files;
        std::string error;  // empty: loads
    };
    const std::vector<Case> cases = {
        {"FIFO as the certificate",
         {fifo, key, ca},
         "no se puede leer el certificado " + fifo + ": no es un fichero normal"},
        {"FIFO as the key",
         {cert, fifo, ca},
         "no se puede leer la clave privada " + fifo + ": no es un fichero normal"},
        {"FIFO as the CA",
         {cert, key, fifo},
         "no se puede leer la CA " + fifo + ": no es un fichero normal"},
        {"a directory",
         {directory, key, ca},
         "no se puede leer el certificado " + directory + ": no es un fichero normal"},
        {"/dev/null as the certificate",
         {"/dev/null", key, ca},
         "no se puede leer el certificado /dev/null: no es un fichero normal"},
        {"/dev/zero as the CA",
         {cert, key, "/dev/zero"},
         "no se puede leer la CA /dev/zero: no es un fichero normal"},
        {"a missing file",
         {pki_->File("none.pem"), key, ca},
         "no se puede leer el certificado " + pki_->File("none.pem") +
             ": No such file or directory"},
        {"a link to the certificate", {linked, key, ca}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        TlsContext context;
        std::string error;
        EXPECT_EQ(context.Load(TlsSide::server, c.files, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_LT(Clock::now() - start, kDeadline);
    }
}

TEST_F(TlsTest, KeyReadableByItsGroupIsAccepted) {
    const std::string groupKey = pki_->File("group.key");
    std::filesystem::copy_file(pki_->Key("server"), groupKey);
    chmod(groupKey.c_str(), 0640);
    TlsContext context;
    std::string error;
    EXPECT_TRUE(context.Load(TlsSide::server, {pki_->Cert("server"), groupKey, pki_->Ca()}, &error)) << error;
    EXPECT_TRUE(context.Loaded());
}

// ---- Handshakes toward the masters ------------------------------------------

enum class Offer { normal, noCertificate, tls11Only };
enum class Version { tls13, tls12 };

struct MasterCase {
    std::string name;
    std::string stem;
    Offer offer;
    Version version;
    TlsFailure failure;  // none: the handshake succeeds
    std::string roleOrText;  // the role on success, the trace text on failure
};

void Restrict(TlsConnection& client, Offer offer, Version version) {
    SSL* ssl = client.Native();
    if (version == Version::tls12) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    switch (offer) {
        case Offer::normal:
            break;
        case Offer::noCertificate:
            SSL_certs_clear(ssl);
            break;
        case Offer::tls11Only:
            // TLS 1.1 needs security level 0 in OpenSSL 3 even to be offered.
            SSL_set_security_level(ssl, 0);
            SSL_set_min_proto_version(ssl, TLS1_1_VERSION);
            SSL_set_max_proto_version(ssl, TLS1_1_VERSION);
            SSL_set_cipher_list(ssl, "DEFAULT:@SECLEVEL=0");
            break;
    }
}

TEST_F(TlsTest, MastersAreAdmittedOrRefusedWithTheReason) {
    const std::string noCert = "sin certificado del cliente";
    const std::string otherCa = "certificado de una CA desconocida";
    const std::string expired = "certificado caducado";
    const std::string version = "version de TLS no admitida (minimo TLS 1.2)";
    const std::vector<MasterCase> cases = {
        {"write role", "operator", Offer::normal, Version::tls13, TlsFailure::none, "Operator"},
        {"write role, TLS 1.2", "operator", Offer::normal, Version::tls12, TlsFailure::none, "Operator"},
        {"read role", "viewer", Offer::normal, Version::tls13, TlsFailure::none, "Viewer"},
        {"no role", "no-role", Offer::normal, Version::tls13, TlsFailure::none, ""},
        {"no client certificate", "operator", Offer::noCertificate, Version::tls13, TlsFailure::noPeerCertificate,
         noCert},
        {"no client certificate, TLS 1.2", "operator", Offer::noCertificate, Version::tls12,
         TlsFailure::noPeerCertificate, noCert},
        {"another CA", "other-ca-client", Offer::normal, Version::tls13, TlsFailure::unknownCa, otherCa},
        {"another CA, TLS 1.2", "other-ca-client", Offer::normal, Version::tls12, TlsFailure::unknownCa, otherCa},
        {"expired", "expired", Offer::normal, Version::tls13, TlsFailure::expired, expired},
        {"expired, TLS 1.2", "expired", Offer::normal, Version::tls12, TlsFailure::expired, expired},
        {"TLS 1.1 offered", "operator", Offer::tls11Only, Version::tls13, TlsFailure::protocolVersion, version},
    };
    const TlsContext relayContext = RelayServer();
    for (const MasterCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const TlsContext masterContext = Master(c.stem);
        TlsConnection relaySide(relayContext, pair.server());
        TlsConnection master(masterContext, pair.client());
        ASSERT_TRUE(relaySide.Valid() && master.Valid());
        Restrict(master, c.offer, c.version);

        const Outcome o = HandshakeBoth(relaySide, pair.server(), master, pair.client());
        if (c.failure == TlsFailure::none) {
            ASSERT_EQ(o.server, TlsStep::done) << relaySide.FailureText();
            ASSERT_EQ(o.client, TlsStep::done) << master.FailureText();
            EXPECT_EQ(relaySide.PeerRole(), c.roleOrText);
            EXPECT_EQ(SSL_version(relaySide.Native()), c.version == Version::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
            EXPECT_EQ(relaySide.Failure(), TlsFailure::none);
            EXPECT_EQ(master.PeerRole(), "");  // the relay's own certificate has no role
        } else {
            ASSERT_EQ(o.server, TlsStep::failed);
            EXPECT_EQ(relaySide.Failure(), c.failure) << relaySide.FailureText();
            EXPECT_EQ(relaySide.FailureText(), c.roleOrText);
            EXPECT_EQ(relaySide.PeerRole(), "");
            // The master gets no session: its handshake fails, or (TLS 1.3,
            // where the client finishes first) its first read does.
            if (o.client == TlsStep::done) {
                char byte;
                const TlsIo io = ReadSome(master, pair.client(), &byte, 1);
                EXPECT_TRUE(io.status == TlsIo::error || io.status == TlsIo::closed) << io.status;
            }
        }
    }
}

TEST_F(TlsTest, PlainModbusMasterOnATlsPortFails) {
    const TlsContext relayContext = RelayServer();
    TlsConnection relaySide(relayContext, pair_.server());
    const unsigned char request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    ASSERT_EQ(send(pair_.client(), request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
    TlsStep step = TlsStep::wantRead;
    const auto deadline = Clock::now() + kDeadline;
    while (step == TlsStep::wantRead && Clock::now() < deadline) {
        step = relaySide.Handshake();
        pollfd p{pair_.server(), POLLIN, 0};
        if (step == TlsStep::wantRead) poll(&p, 1, MillisecondsLeft(deadline));
    }
    EXPECT_EQ(step, TlsStep::failed);
    EXPECT_EQ(relaySide.Failure(), TlsFailure::notTls);
    EXPECT_EQ(relaySide.FailureText(), "el otro extremo no habla TLS");
}

// The same refusals against openssl's own client over loopback TCP, so that
// the relay's side is not only ever tested against itself.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        close(fd_);
        if (accepted_ >= 0) close(accepted_);
    }
    int port() const { return port_; }
    // The accepted connection, non-blocking, or -1 after the deadline.
    int Accept() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) == 1)
            accepted_ = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return accepted_;
    }

private:
    int fd_ = -1;
    int accepted_ = -1;
    int port_ = 0;
};

TEST_F(TlsTest, OpenSslClientAsMaster) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        TlsFailure failure;
    };
    const std::vector<std::string> withCert = {"-cert", pki_->Cert("operator"), "-key", pki_->Key("operator")};
    const std::vector<Case> cases = {
        {"operator certificate", withCert, TlsFailure::none},
        {"no certificate", {}, TlsFailure::noPeerCertificate},
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert", pki_->Cert("operator"), "-key",
                     pki_->Key("operator")},
         TlsFailure::protocolVersion},
    };
    const TlsContext relayContext = RelayServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        ASSERT_NE(listener.port(), 0);
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                                         "-CAfile", pki_->Ca(), "-verify_return_error"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Standard input is /dev/null: after the handshake the client sees
        // EOF there and closes, which the relay's side reads as closed.
        test::Child client("/usr/bin/openssl", args, pki_->File(""), {"PATH=/usr/bin:/bin"},
                           pki_->File("s_client.out"), pki_->File("s_client.err"));
        ASSERT_TRUE(client.Started());
        const int fd = listener.Accept();
        ASSERT_GE(fd, 0);
        TlsConnection relaySide(relayContext, fd);
        TlsStep step = TlsStep::wantRead;
        const auto deadline = Clock::now() + kDeadline;
        while (!Finished(step) && Clock::now() < deadline) {
            step = relaySide.Handshake();
            pollfd p{fd, EventsFor(step), 0};
            if (!Finished(step)) poll(&p, 1, MillisecondsLeft(deadline));
        }
        if (c.failure == TlsFailure::none) {
            ASSERT_EQ(step, TlsStep::done) << relaySide.FailureText();
            EXPECT_EQ(relaySide.PeerRole(), "Operator");
            char byte;
            EXPECT_EQ(ReadSome(relaySide, fd, &byte, 1).status, TlsIo::closed);
        } else {
            ASSERT_EQ(step, TlsStep::failed);
            EXPECT_EQ(relaySide.Failure(), c.failure) << relaySide.FailureText();
        }
        shutdown(fd, SHUT_RDWR);
        EXPECT_TRUE(client.WaitExit());
    }
}

// ---- Handshakes toward a device ---------------------------------------------

TEST_F(TlsTest, DeviceCertificateIsVerified) {
    struct Case {
        std::string name;
        std::string deviceStem;
        TlsFailure failure;
    };
    const std::vector<Case> cases = {
        {"device from our CA at its address", "server", TlsFailure::none},
        {"device from another CA", "server-other-ca", TlsFailure::unknownCa},
        {"device certificate for another address", "server-wrong-ip", TlsFailure::addressMismatch},
    };
    // The relay presents its client certificate and trusts only its CA.
    const TlsContext relayContext = Load(TlsSide::client, "operator", pki_->Ca());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const TlsContext deviceContext = Load(TlsSide::server, c.deviceStem, pki_->Ca());
        TlsConnection device(deviceContext, pair.server());
        TlsConnection relaySide(relayContext, pair.client(), "127.0.0.1");
        const Outcome o = HandshakeBoth(device, pair.server(), relaySide, pair.client());
        if (c.failure == TlsFailure::none) {
            EXPECT_EQ(o.client, TlsStep::done) << relaySide.FailureText();
            EXPECT_EQ(o.server, TlsStep::done) << device.FailureText();
        } else {
            EXPECT_EQ(o.client, TlsStep::failed);
            EXPECT_EQ(relaySide.Failure(), c.failure) << relaySide.FailureText();
            EXPECT_NE(o.server, TlsStep::done);
        }
    }
}

// Under TLS 1.3 a client finishes its handshake before the server has
// judged the client's certificate, so a device that refuses the relay's
// certificate shows up at the relay's first read, not in its handshake.
TEST_F(TlsTest, DeviceThatRefusesTheRelaysCertificate) {
    const TlsContext relayContext = Load(TlsSide::client, "operator", pki_->Ca());
    const TlsContext deviceContext = Load(TlsSide::server, "server", pki_->OtherCa());
    TlsConnection device(deviceContext, pair_.server());
    TlsConnection relaySide(relayContext, pair_.client(), "127.0.0.1");
    const Outcome o = HandshakeBoth(device, pair_.server(), relaySide, pair_.client());
    ASSERT_EQ(o.server, TlsStep::failed);
    EXPECT_EQ(device.Failure(), TlsFailure::unknownCa);
    if (o.client == TlsStep::done) {
        char byte;
        EXPECT_EQ(ReadSome(relaySide, pair_.client(), &byte, 1).status, TlsIo::error);
    }
    EXPECT_EQ(relaySide.Failure(), TlsFailure::rejectedByPeer) << relaySide.FailureText();
    EXPECT_NE(relaySide.FailureText().find("el otro extremo rechaza el saludo"), std::string::npos);
}

TEST_F(TlsTest, DeviceThatClosesDuringTheHandshake) {
    const TlsContext relayContext = Load(TlsSide::client, "operator", pki_->Ca());
    TlsConnection relaySide(relayContext, pair_.client(), "127.0.0.1");
    ASSERT_EQ(relaySide.Handshake(), TlsStep::wantRead);  // the hello is out
    shutdown(pair_.server(), SHUT_RDWR);
    TlsStep step = TlsStep::wantRead;
    const auto deadline = Clock::now() + kDeadline;
    while (!Finished(step) && Clock::now() < deadline) {
        step = relaySide.Handshake();
        pollfd p{pair_.client(), EventsFor(step), 0};
        if (!Finished(step)) poll(&p, 1, MillisecondsLeft(deadline));
    }
    EXPECT_EQ(step, TlsStep::failed);
    EXPECT_EQ(relaySide.Failure(), TlsFailure::closedByPeer) << relaySide.FailureText();
}

// ---- Data ----------------------------------------------------------------------

class TlsDataTest : public TlsTest {
protected:
    void SetUp() override {
        TlsTest::SetUp();
        relayContext_ = RelayServer();
        masterContext_ = Master("operator");
        relay_ = std::make_unique<TlsConnection>(relayContext_, pair_.server());
        master_ = std::make_unique<TlsConnection>(masterContext_, pair_.client());
        const Outcome o = HandshakeBoth(*relay_, pair_.server(), *master_, pair_.client());
        ASSERT_EQ(o.server, TlsStep::done) << relay_->FailureText();
        ASSERT_EQ(o.client, TlsStep::done) << master_->FailureText();
    }

    TlsContext relayContext_, masterContext_;
    std::unique_ptr<TlsConnection> relay_, master_;
};

std::vector<unsigned char> Pattern(std::size_t size, unsigned seed) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return data;
}

// One direction of a transfer: what is left to send, and what has come.
struct Flow {
    TlsConnection& conn;
    int fd;
    const std::vector<unsigned char>& out;
    std::size_t sent = 0;
    std::vector<unsigned char> in;
    std::size_t expectIn;
    bool writeBlocked = false;
    int wouldBlocks = 0;
    bool failed = false;

    bool Done() const { return sent == out.size() && in.size() == expectIn; }

    // Moves what the socket takes now; true when something moved.
    bool Step() {
        bool moved = false;
        writeBlocked = false;
        while (sent < out.size()) {
            // Pieces of 16 KiB: the size the relay's queue would hand over.
            const std::size_t piece = std::min<std::size_t>(out.size() - sent, 16384);
            const TlsIo io = conn.Write(out.data() + sent, piece);
            if (io.status == TlsIo::ok) {
                sent += io.count;
                moved = true;
                continue;
            }
            if (io.status == TlsIo::wantWrite || io.status == TlsIo::wantRead) {
                writeBlocked = io.status == TlsIo::wantWrite;
                ++wouldBlocks;
            } else {
                failed = true;
            }
            break;
        }
        unsigned char buf[4096];
        for (;;) {
            const TlsIo io = conn.Read(buf, sizeof buf);
            if (io.status != TlsIo::ok) {
                failed = failed || io.status == TlsIo::error || io.status == TlsIo::closed;
                break;
            }
            in.insert(in.end(), buf, buf + io.count);
            moved = true;
        }
        return moved;
    }
};

TEST_F(TlsDataTest, AMegabyteEachWayThroughFullBuffers) {
    constexpr std::size_t kSize = 1 << 20;
    const auto toRelay = Pattern(kSize, 7);
    const auto toMaster = Pattern(kSize, 99);
    Flow master{*master_, pair_.client(), toRelay, 0, {}, kSize};
    Flow relaySide{*relay_, pair_.server(), toMaster, 0, {}, kSize};

    const auto deadline = Clock::now() + kDeadline;
    while (!(master.Done() && relaySide.Done()) && !master.failed && !relaySide.failed &&
           Clock::now() < deadline) {
        const bool moved = master.Step() | relaySide.Step();
        if (moved) continue;
        pollfd fds[2] = {{pair_.client(), short(POLLIN | (master.writeBlocked ? POLLOUT : 0)), 0},
                         {pair_.server(), short(POLLIN | (relaySide.writeBlocked ? POLLOUT : 0)), 0}};
        poll(fds, 2, MillisecondsLeft(deadline));
    }
    EXPECT_FALSE(master.failed) << master_->FailureText();
    EXPECT_FALSE(relaySide.failed) << relay_->FailureText();
    ASSERT_EQ(relaySide.in.size(), kSize);
    ASSERT_EQ(master.in.size(), kSize);
    EXPECT_TRUE(relaySide.in == toRelay);
    EXPECT_TRUE(master.in == toMaster);
    // The socket pair holds far less than a megabyte: writes had to wait.
    EXPECT_GT(master.wouldBlocks + relaySide.wouldBlocks, 0);
}

TEST_F(TlsDataTest, DecryptedBytesWaitingWhereTheSocketCannotSeeThem) {
    const char request[] = "0123456789ab";
    ASSERT_EQ(master_->Write(request, 12).count, 12u);
    char first[1];
    const TlsIo io = ReadSome(*relay_, pair_.server(), first, 1);
    ASSERT_EQ(io.status, TlsIo::ok);
    EXPECT_EQ(first[0], '0');
    // The whole record left the socket with the first byte: only
    // HasPending tells the loop to read the other eleven.
    pollfd p{pair_.server(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_TRUE(relay_->HasPending());
    char rest[32];
    const TlsIo more = relay_->Read(rest, sizeof rest);
    ASSERT_EQ(more.status, TlsIo::ok);
    EXPECT_EQ(std::string(rest, more.count), "123456789ab");
    EXPECT_FALSE(relay_->HasPending());
    EXPECT_EQ(relay_->Read(rest, sizeof rest).status, TlsIo::wantRead);
}

TEST_F(TlsDataTest, CloseNotifyAndPlainEofBothReadAsClosed) {
    master_->Shutdown();
    char byte;
    EXPECT_EQ(ReadSome(*relay_, pair_.server(), &byte, 1).status, TlsIo::closed);

    // The other way, a peer that just goes: EOF without close_notify.
    shutdown(pair_.server(), SHUT_WR);
    EXPECT_EQ(ReadSome(*master_, pair_.client(), &byte, 1).status, TlsIo::closed);
}

TEST_F(TlsDataTest, WriteToAVanishedPeerIsAnErrorNotASignal) {
    pair_.CloseClient();
    const std::vector<unsigned char> data(64 * 1024, 0x5A);
    TlsIo io{TlsIo::ok, 0};
    for (int i = 0; i < 64 && io.status == TlsIo::ok; ++i) io = relay_->Write(data.data(), data.size());
    EXPECT_EQ(io.status, TlsIo::error);
}

}  // namespace
