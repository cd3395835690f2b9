// A line's security through real sessions: which masters are let in (the
// allow-list and the session cap, judged at accept), which requests reach
// the device (the write rules, answered by the relay itself), and TLS on
// either side against real peers: pymodbus's TLS client as the master,
// openssl s_client for an old protocol version, pymodbus's TLS server as the
// device, with a CA and certificates made at run time. Each refusal is
// checked where it matters: the device never saw the connection or the
// request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lines/linea.h"
#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "relay/master/server.h"
#include "relay/io/session_loops.h"
#include "relay/io/tls.h"
#include "tests/support/fake_device.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pki.h"
#include "tests/support/traces.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLinea = 4;
constexpr char kPython[] = "/usr/bin/python3";
const std::string kSupport = std::string(QORVEX_SOURCE_DIR) + "/tests/support/";

using test::FastTimings;

// A master connected to 127.0.0.1:port from the loopback address source.
bool ConnectFrom(test::RawMaster& master, const char* source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    master.Adopt(fd);
    return true;
}

std::size_t EndedSessions(CModTCP_Server& server) {
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    std::size_t ended = 0;
    for (const auto& session : server.m_Sesiones) ended += session->m_EventoParado.IsSet() ? 1 : 0;
    return ended;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class SecurityTest : public test::ListenerFixture {
  protected:
    static void SetUpTestSuite() { pki_ = new test::TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(pki_->Ok()) << pki_->Error();
        ListenerFixture::SetUp();
    }

    // A listener with traces at level 2 toward devicePort, configured with
    // seguridad and listening on a port of its own; it replaces the one
    // before.
    CModTCP_Server& Listen(LineaConfig seguridad, int devicePort, int offsetCoils = 0) {
        StopListeners();
        server_ = &ListenerFixture::Listen(
            devicePort, kLinea, 2, FastTimings(), [&](CModTCP_Server& server) {
                seguridad.m_ListenIPAddress = "127.0.0.1";
                seguridad.m_IPPort = server.m_IPPort;
                seguridad.m_ClientIPAddress = "127.0.0.1";
                seguridad.m_ClientPort = devicePort;
                seguridad.m_NumLinea = kLinea;
                seguridad.m_OffsetCoils = offsetCoils;
                seguridad.m_ModoDesarrollo = 2;
                if (seguridad.m_TiempoInactividad == kDefaultTiempoInactividad)
                    seguridad.m_TiempoInactividad = FastTimings().sessionIdleTimeoutMs;
                EXPECT_TRUE(server.Configure(seguridad)) << test::ReadFile(MainLog());
            });
        // The line's trace file goes on across the listeners of one test:
        // each listener's traces are those after this mark.
        traceMark_ = ListenerFixture::SessionTraces(kLinea).size();
        return *server_;
    }

    static LineaConfig TlsMasters() {
        LineaConfig s;
        s.m_TLS = 1;
        s.m_Certificado = pki_->Cert("server");
        s.m_ClavePrivada = pki_->Key("server");
        s.m_CA = pki_->Ca();
        s.m_RolesEscritura = "Engineer, Operator";
        return s;
    }

    // pymodbus's TLS master with the certificate of stem (none when empty):
    // one outcome line per operation.
    std::vector<std::string> RunTlsMaster(const std::string& stem,
                                          const std::vector<std::string>& ops) {
        std::vector<std::string> args = {kSupport + "pymodbus_tls_master.py", "--port",
                                         std::to_string(server_->m_IPPort), "--ca", pki_->Ca()};
        if (!stem.empty())
            args.insert(args.end(), {"--cert", pki_->Cert(stem), "--key", pki_->Key(stem)});
        args.insert(args.end(), ops.begin(), ops.end());
        test::Child master(kPython, args, dir_.path(), {"PATH=/usr/bin:/bin"},
                           dir_.File("master.out"), dir_.File("master.err"));
        EXPECT_TRUE(master.Started());
        EXPECT_TRUE(master.WaitExit()) << "the master did not end";
        return Lines(test::ReadFile(dir_.File("master.out")));
    }

    std::string MainLog() const { return MainLogFile(); }
    std::vector<std::string> SessionTraces() const {
        std::vector<std::string> traces = ListenerFixture::SessionTraces(kLinea);
        traces.erase(traces.begin(), traces.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(traceMark_, traces.size())));
        return traces;
    }
    std::vector<std::string> ServerTraces() const { return ListenerFixture::ServerTraces(kLinea); }
    bool WaitForSessionTrace(const std::string& part) const {
        return test::WaitFor([&] { return test::CountContaining(SessionTraces(), part) > 0; });
    }

    static test::TestPki* pki_;
    test::TempDir dir_;
    CModTCP_Server* server_ = nullptr;  // the listener Listen made last
    std::size_t traceMark_ = 0;
};

test::TestPki* SecurityTest::pki_ = nullptr;

// ---- TLS toward the masters ---------------------------------------------

TEST_F(SecurityTest, TlsMastersByCertificate) {
    struct Case {
        const char* name;
        std::string stem;  // the master's certificate; empty: none
        std::vector<std::string> ops;
        std::vector<std::string> outcomes;      // empty: the handshake is refused
        std::vector<unsigned char> deviceSees;  // function codes, in order
        std::string refusal;                    // the trace's reason
    };
    const std::vector<Case> cases = {
        {"a write role writes",
         "operator",
         {"w6:100:7", "r3:10:2"},
         {"w6:100:7 ok", "r3:10:2 ok 10,11"},
         {6, 3},
         ""},
        {"a role without writes reads only",
         "viewer",
         {"w6:100:7", "r3:10:2"},
         {"w6:100:7 excepcion 1", "r3:10:2 ok 10,11"},
         {3},
         ""},
        {"no role reads only", "no-role", {"w6:100:7"}, {"w6:100:7 excepcion 1"}, {}, ""},
        {"no certificate", "", {"r3:10:2"}, {}, {}, "sin certificado del cliente"},
        {"a certificate from another CA",
         "other-ca-client",
         {"r3:10:2"},
         {},
         {},
         "certificado de una CA desconocida"},
        {"an expired certificate", "expired", {"r3:10:2"}, {}, {}, "certificado caducado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeDevice device;
        ASSERT_TRUE(device.Start());
        CModTCP_Server& server = Listen(TlsMasters(), device.port());

        const std::vector<std::string> outcomes = RunTlsMaster(c.stem, c.ops);
        std::vector<unsigned char> seen;
        for (const std::string& request : device.Requests())
            seen.push_back(static_cast<unsigned char>(request[7]));
        EXPECT_EQ(seen, c.deviceSees);
        if (c.refusal.empty()) {
            EXPECT_EQ(outcomes, c.outcomes);
            EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsRefusedRules),
                      c.ops.size() - c.deviceSees.size());
            continue;
        }
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].find("r3:10:2 error"), 0u) << outcomes[0];
        ASSERT_TRUE(WaitForSessionTrace("SESSION TLS RECHAZADO 127.0.0.1: " + c.refusal));
        // Nothing reached the device, not even a connect (which, had it been
        // made, would have come before the refusal's trace).
        EXPECT_EQ(device.AcceptedCount(), 0);
        EXPECT_EQ(test::CountContaining(SessionTraces(), "<PIDIENDO CONEXION>"), 0u);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::deviceConnects), 0u);
        EXPECT_EQ(test::CountContaining(test::ReadMessages(MainLog()),
                                        "MAESTRO RECHAZADO 127.0.0.1 Linea 4: TLS: " + c.refusal),
                  1u);
    }
}

// A certificate whose role extension is odd gives no role: the master is
// let in and reads, every write is refused, and the main log says why, at
// most once a minute per address. Each certificate holds "Operator", a role
// that may write, so a reader that took the role anyway would let it write.
TEST_F(SecurityTest, TlsMasterWithAnOddRoleExtensionReadsOnly) {
    struct Case {
        std::string stem;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"role-twice", "el certificado tiene mas de una extension de rol"},
        {"role-trailing", "la extension de rol tiene bytes tras el rol"},
        {"role-printable", "la extension de rol no es un UTF8String"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        test::FakeDevice device;
        ASSERT_TRUE(device.Start());
        CModTCP_Server& server = Listen(TlsMasters(), device.port());
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::vector<std::string> outcomes = RunTlsMaster(c.stem, {"w6:100:7", "r3:10:2"});
            EXPECT_EQ(outcomes,
                      (std::vector<std::string>{"w6:100:7 excepcion 1", "r3:10:2 ok 10,11"}));
        }
        std::vector<unsigned char> seen;
        for (const std::string& request : device.Requests())
            seen.push_back(static_cast<unsigned char>(request[7]));
        EXPECT_EQ(seen, (std::vector<unsigned char>{3, 3}));
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsRefusedRules), 2u);
        EXPECT_EQ(test::CountOf(SessionTraces(), "SESSION TLS SIN ROL 127.0.0.1: " + c.reason), 2u);
        EXPECT_EQ(test::CountOf(SessionTraces(), "SESSION TLS ACEPTADO: ROL \"\" SOLO LECTURA"),
                  2u);
        EXPECT_EQ(test::CountOf(test::ReadMessages(MainLog()),
                                "MAESTRO SIN ROL 127.0.0.1 Linea 4: " + c.reason),
                  1u);
    }
}

// Old protocol versions and plain Modbus on a TLS line: refused before any
// device connection, the reason in the trace.
TEST_F(SecurityTest, TlsMastersRefuseOldVersionsAndPlainModbus) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    CModTCP_Server& server = Listen(TlsMasters(), device.port());

    test::Child client("/usr/bin/openssl",
                       {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.m_IPPort),
                        "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", pki_->Ca(), "-cert",
                        pki_->Cert("operator"), "-key", pki_->Key("operator")},
                       dir_.path(), {"PATH=/usr/bin:/bin"}, dir_.File("s_client.out"),
                       dir_.File("s_client.err"));
    ASSERT_TRUE(client.Started());
    EXPECT_TRUE(client.WaitExit());
    EXPECT_TRUE(WaitForSessionTrace(
        "SESSION TLS RECHAZADO 127.0.0.1: version de TLS no admitida (minimo TLS 1.2)"));

    test::RawMaster plain;
    ASSERT_TRUE(plain.Connect(server.m_IPPort));
    ASSERT_TRUE(plain.Send(test::ReadRequest(1, 3, 0, 1)));
    EXPECT_TRUE(plain.WaitClosed());
    EXPECT_TRUE(
        WaitForSessionTrace("SESSION TLS RECHAZADO 127.0.0.1: el otro extremo no habla TLS"));

    EXPECT_EQ(device.AcceptedCount(), 0);
    // Both from 127.0.0.1 within the minute: one main-log record.
    EXPECT_EQ(test::CountContaining(test::ReadMessages(MainLog()), "MAESTRO RECHAZADO 127.0.0.1"),
              1u);
    // No trace carries key material.
    for (const std::string& trace : SessionTraces())
        EXPECT_EQ(trace.find("PRIVATE KEY"), std::string::npos);
}

// A master that sends many requests in one TLS record: the relay reads the
// record's plaintext in several receives, the rest of it waiting inside
// OpenSSL where epoll cannot see it. Every request must still be relayed and
// answered, with no further byte from the master to wake the session.
TEST_F(SecurityTest, TlsMasterPipelinesManyRequestsInOneRecord) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    CModTCP_Server& server = Listen(TlsMasters(), device.port());

    relay::TlsContext context;
    std::string error;
    ASSERT_TRUE(context.Load(relay::TlsSide::client,
                             {pki_->Cert("operator"), pki_->Key("operator"), pki_->Ca()}, &error))
        << error;
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(server.m_IPPort));
    // A blocking socket whose waits end: a relay that stalls fails the test
    // rather than hang it.
    const timeval limit{5, 0};
    setsockopt(master.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    relay::TlsConnection tls(context, master.fd(), "127.0.0.1");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    relay::TlsStep step = relay::TlsStep::wantWrite;
    while ((step = tls.Handshake()) != relay::TlsStep::done && step != relay::TlsStep::failed &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(step, relay::TlsStep::done) << tls.FailureText();

    constexpr int kRequests = 100;  // 1,200 bytes: more than two of the relay's receives
    std::string requests;
    for (int i = 0; i < kRequests; ++i)
        requests += test::ReadRequest(static_cast<std::uint16_t>(i), 3, 0, 2);
    const relay::TlsIo written = tls.Write(requests.data(), requests.size());
    ASSERT_EQ(written.status, relay::TlsIo::ok);
    ASSERT_EQ(written.count, requests.size());

    constexpr std::size_t kReplySize = 13;
    std::string replies;
    char buffer[4096];
    while (replies.size() < kRequests * kReplySize && std::chrono::steady_clock::now() < deadline) {
        const relay::TlsIo io = tls.Read(buffer, sizeof buffer);
        if (io.status == relay::TlsIo::ok) replies.append(buffer, io.count);
        if (io.status == relay::TlsIo::closed || io.status == relay::TlsIo::error) break;
    }
    ASSERT_EQ(replies.size(), kRequests * kReplySize);
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(test::TransactionOf(replies.substr(i * kReplySize)), i);
    EXPECT_EQ(device.RequestCount(), static_cast<std::size_t>(kRequests));
}

// ---- TLS toward the device ----------------------------------------------

TEST_F(SecurityTest, TlsDeviceServedByPymodbus) {
    struct Case {
        const char* name;
        std::string deviceStem;
        std::string failure;  // empty: the master reads through
    };
    const std::vector<Case> cases = {
        {"a certificate from the line's CA", "server", ""},
        {"a certificate from another CA", "server-other-ca", "certificado de una CA desconocida"},
        {"a certificate for another address", "server-wrong-ip",
         "el certificado no es de la direccion del equipo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int devicePort = test::FreeLoopbackPort();
        test::Child device(
            kPython,
            {kSupport + "pymodbus_tls_device.py", "--port", std::to_string(devicePort), "--cert",
             pki_->Cert(c.deviceStem), "--key", pki_->Key(c.deviceStem), "--ca", pki_->Ca()},
            dir_.path(), {"PATH=/usr/bin:/bin"}, dir_.File("device.out"), dir_.File("device.err"));
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(devicePort); }))
            << test::ReadFile(dir_.File("device.err"));

        LineaConfig seguridad;
        seguridad.m_TLSCliente = 1;
        seguridad.m_CertificadoCliente = pki_->Cert("operator");
        seguridad.m_ClavePrivadaCliente = pki_->Key("operator");
        seguridad.m_CACliente = pki_->Ca();
        CModTCP_Server& server = Listen(seguridad, devicePort);

        test::ModbusMaster master = test::ConnectModbusMaster(server.m_IPPort);
        ASSERT_TRUE(master);
        std::uint16_t registers[3] = {};
        const int read = modbus_read_registers(master.get(), 0, 3, registers);
        const std::string peer = test::Fmt("Cliente: 127.0.0.1:%d ", devicePort);
        if (c.failure.empty()) {
            ASSERT_EQ(read, 3) << modbus_strerror(errno);
            EXPECT_EQ(registers[0], 1000);
            EXPECT_EQ(registers[2], 1002);
            EXPECT_EQ(test::CountOf(SessionTraces(), peer + "<CONECTADO>"), 1u);
        } else {
            EXPECT_EQ(read, -1);
            EXPECT_TRUE(WaitForSessionTrace(peer + "<ERROR TLS: " + c.failure + ">"));
            EXPECT_EQ(test::CountContaining(SessionTraces(), "<CONECTADO>"), 0u);
            EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::deviceConnectFailures), 1u);
            const std::string record =
                test::Fmt("ERROR TLS CON EL EQUIPO 127.0.0.1:%d Linea 4: ", devicePort) + c.failure;
            EXPECT_TRUE(test::WaitFor(
                [&] { return test::CountOf(test::ReadMessages(MainLog()), record) == 1; }));
        }
    }
}

// ---- Who may connect ------------------------------------------------------

TEST_F(SecurityTest, AllowListClosesOtherMastersBeforeTheDevice) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    LineaConfig seguridad;
    seguridad.m_MaestrosPermitidos = "127.0.0.2, 10.0.0.0/8";
    CModTCP_Server& server = Listen(seguridad, device.port());

    test::RawMaster allowed;
    ASSERT_TRUE(ConnectFrom(allowed, "127.0.0.2", server.m_IPPort));
    ASSERT_TRUE(allowed.Send(test::ReadRequest(1, 3, 0, 1)));
    EXPECT_EQ(allowed.Read(11).size(), 11u);
    EXPECT_EQ(device.AcceptedCount(), 1);

    for (int attempt = 0; attempt < 2; ++attempt) {
        test::RawMaster refused;
        ASSERT_TRUE(ConnectFrom(refused, "127.0.0.3", server.m_IPPort));
        refused.Send(test::ReadRequest(2, 3, 0, 1));
        EXPECT_TRUE(refused.WaitClosed());
    }
    EXPECT_EQ(device.AcceptedCount(), 1);
    EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::mastersRefused), 2u);
    EXPECT_EQ(server.SessionCount(), 1u);
    EXPECT_EQ(test::CountOf(ServerTraces(), "Conexion rechazada 127.0.0.3: NO PERMITIDO"), 2u);
    // Two refusals within the minute: one main-log record.
    EXPECT_EQ(test::CountOf(test::ReadMessages(MainLog()),
                            "MAESTRO RECHAZADO 127.0.0.3 Linea 4: NO PERMITIDO"),
              1u);
}

TEST_F(SecurityTest, SessionCapCountsOpenSessions) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    LineaConfig seguridad;
    seguridad.m_MaxSesiones = 2;
    CModTCP_Server& server = Listen(seguridad, device.port());

    test::RawMaster masters[2];
    for (std::uint16_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(masters[i].Connect(server.m_IPPort));
        ASSERT_TRUE(masters[i].Send(test::ReadRequest(i, 3, 0, 1)));
        ASSERT_EQ(masters[i].Read(11).size(), 11u);
    }
    test::RawMaster third;
    ASSERT_TRUE(third.Connect(server.m_IPPort));
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_EQ(device.AcceptedCount(), 2);
    EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::mastersRefused), 1u);
    EXPECT_EQ(test::CountOf(test::ReadMessages(MainLog()),
                            "MAESTRO RECHAZADO 127.0.0.1 Linea 4: LIMITE DE SESIONES"),
              1u);

    // A session that ends frees its place.
    masters[0].Close();
    // Ended, and still in the table or purged already.
    ASSERT_TRUE(
        test::WaitFor([&] { return EndedSessions(server) == 1 || server.SessionCount() == 1; }));
    test::RawMaster next;
    ASSERT_TRUE(next.Connect(server.m_IPPort));
    ASSERT_TRUE(next.Send(test::ReadRequest(9, 3, 0, 1)));
    EXPECT_EQ(next.Read(11).size(), 11u);
    EXPECT_EQ(device.AcceptedCount(), 3);
}

// ---- Negotiation ----------------------------------------------------------

// Peers that start a TLS handshake and never finish it: each sends one byte
// of a ClientHello record (whose header announces 512 bytes) every
// kDripGapMs until the relay closes it or the bound passes. They run on a
// thread of their own while the test runs a real master.
class Drippers {
  public:
    static constexpr int kDripGapMs = 100;

    Drippers(std::vector<test::RawMaster>& peers, std::chrono::milliseconds bound)
        : peers_(peers), closed_(peers.size()) {
        for (auto& flag : closed_) flag = false;
        thread_ = std::thread([this, bound] { Run(bound); });
    }
    ~Drippers() { thread_.join(); }
    bool Closed(std::size_t i) const { return closed_[i].load(); }
    std::size_t ClosedCount() const {
        return static_cast<std::size_t>(
            std::count_if(closed_.begin(), closed_.end(), [](const auto& c) { return c.load(); }));
    }
    // Bytes each peer had sent when it was closed, at most.
    std::size_t MostSent() const { return sent_.load(); }

  private:
    void Run(std::chrono::milliseconds bound) {
        static const unsigned char kHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01,
                                               0xFC, 0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
        const auto end = std::chrono::steady_clock::now() + bound;
        std::size_t next = 0;
        while (std::chrono::steady_clock::now() < end && ClosedCount() < peers_.size()) {
            std::vector<pollfd> fds;
            // A closed peer is left out (a negative descriptor): its
            // readiness would end every wait at once.
            for (std::size_t i = 0; i < peers_.size(); ++i)
                fds.push_back({closed_[i] ? -1 : peers_[i].fd(), POLLIN, 0});
            // The gap between bytes; a peer closed by the relay shows meanwhile.
            poll(fds.data(), fds.size(), kDripGapMs);
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                if (closed_[i]) continue;
                char byte;
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                    recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    closed_[i] = true;
                    continue;
                }
                const unsigned char drip = kHello[next % sizeof kHello];
                if (send(fds[i].fd, &drip, 1, MSG_NOSIGNAL) != 1) closed_[i] = true;
            }
            sent_ = ++next;
        }
    }

    std::vector<test::RawMaster>& peers_;
    std::vector<std::atomic<bool>> closed_;
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// Four peers from one address dripping a handshake on a line with four
// places: only half the places may be held by one address's negotiations,
// so an authenticated master is served at once, and the dripping peers are
// closed at the negotiation deadline although each byte is activity.
TEST_F(SecurityTest, DrippingPeersDoNotKeepAnAuthenticatedMasterOut) {
    constexpr int kDeadlineMs = 3000;
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    LineaConfig seguridad = TlsMasters();
    seguridad.m_MaxSesiones = 4;
    seguridad.m_TiempoNegociacion = kDeadlineMs;
    CModTCP_Server& server = Listen(seguridad, device.port());

    std::vector<test::RawMaster> peers(4);
    for (auto& peer : peers) ASSERT_TRUE(ConnectFrom(peer, "127.0.0.2", server.m_IPPort));
    const auto start = std::chrono::steady_clock::now();
    {
        Drippers drippers(peers, std::chrono::milliseconds(3 * kDeadlineMs));
        // Two are refused at accept: one address's negotiations hold two of
        // the four places.
        ASSERT_TRUE(test::WaitFor([&] { return drippers.ClosedCount() == 2; }, 2s));
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::mastersRefusedCap), 2u);
        EXPECT_EQ(
            test::CountOf(
                ServerTraces(),
                "Conexion rechazada 127.0.0.2: LIMITE DE NEGOCIACIONES POR DIRECCION (2 de 2)"),
            2u);

        EXPECT_EQ(RunTlsMaster("operator", {"r3:10:2"}),
                  std::vector<std::string>{"r3:10:2 ok 10,11"});
        EXPECT_EQ(device.AcceptedCount(), 1);

        // The two admitted peers are closed at the deadline, still dripping.
        ASSERT_TRUE(test::WaitFor([&] { return drippers.ClosedCount() == 4; },
                                  std::chrono::milliseconds(2 * kDeadlineMs)));
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(kDeadlineMs - 100));
        EXPECT_GT(drippers.MostSent(),
                  static_cast<std::size_t>(kDeadlineMs / Drippers::kDripGapMs / 2));
    }
    EXPECT_TRUE(test::WaitFor([&] {
        return test::CountOf(SessionTraces(), "TIMEOUT NEGOCIACION 127.0.0.2: TLS SIN COMPLETAR") ==
               2u;
    }));
    EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::idleCloses), 2u);
    EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::tlsHandshakeFailures), 0u);
    EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::mastersRefused), 2u);
    EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::mastersRefusedAllowList), 0u);
}

// A peer that connects and says nothing is closed at the deadline even on
// a line without an idle limit, wherever the deadline applies: during a TLS
// handshake, and on a line with a cap until the first complete request. A
// master that has negotiated stays open past it.
TEST_F(SecurityTest, SilentPeersAreClosedAtTheNegotiationDeadline) {
    // Long enough for a TLS master started afterwards to finish its
    // handshake inside it on a loaded machine.
    constexpr int kDeadlineMs = 1500;
    struct Case {
        const char* name;
        bool tls;
        int maxSesiones;
        const char* trace;  // null: no deadline on this line
    };
    const std::vector<Case> cases = {
        {"TLS line", true, 0, "TIMEOUT NEGOCIACION 127.0.0.1: TLS SIN COMPLETAR"},
        {"line with a cap", false, 3, "TIMEOUT NEGOCIACION 127.0.0.1: SIN PETICION"},
        {"plain line without a cap", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeDevice device;
        ASSERT_TRUE(device.Start());
        LineaConfig seguridad = c.tls ? TlsMasters() : LineaConfig();
        seguridad.m_MaxSesiones = c.maxSesiones;
        seguridad.m_TiempoInactividad = 0;
        seguridad.m_TiempoNegociacion = kDeadlineMs;
        CModTCP_Server& server = Listen(seguridad, device.port());

        test::RawMaster silent;
        ASSERT_TRUE(silent.Connect(server.m_IPPort));
        test::RawMaster served;
        if (!c.tls) {
            ASSERT_TRUE(served.Connect(server.m_IPPort));
            ASSERT_TRUE(served.Send(test::ReadRequest(1, 3, 0, 1)));
            ASSERT_EQ(served.Read(11).size(), 11u);
        }
        if (c.trace == nullptr) {
            EXPECT_FALSE(silent.WaitClosed(std::chrono::milliseconds(3 * kDeadlineMs)));
            EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::idleCloses), 0u);
            continue;
        }
        EXPECT_TRUE(silent.WaitClosed(std::chrono::milliseconds(10 * kDeadlineMs)));
        EXPECT_TRUE(WaitForSessionTrace(c.trace));
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::idleCloses), 1u);
        if (c.tls) {
            // A master that completes its handshake is past the deadline.
            EXPECT_EQ(RunTlsMaster("operator", {"r3:10:2", "r3:11:1"}),
                      (std::vector<std::string>{"r3:10:2 ok 10,11", "r3:11:1 ok 11"}));
        } else {
            // The master that sent a request keeps its place with no idle limit.
            ASSERT_TRUE(served.Send(test::ReadRequest(2, 3, 0, 1)));
            EXPECT_EQ(served.Read(11).size(), 11u);
        }
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::idleCloses), 1u);
    }
}

// ---- Write rules ------------------------------------------------------------

std::string DiagnosticRequest(std::uint16_t tid) {
    return std::string{static_cast<char>(tid >> 8),
                       static_cast<char>(tid & 0xFF),
                       0,
                       0,
                       0,
                       6,
                       1,
                       8,
                       0,
                       0,
                       0x12,
                       0x34};
}

std::string ToUnit(std::string request, unsigned char unit) {
    request[6] = static_cast<char>(unit);
    return request;
}

TEST_F(SecurityTest, WriteRulesAnsweredByTheRelay) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    LineaConfig seguridad;
    seguridad.m_SoloLectura = 1;
    seguridad.m_EscriturasPermitidas = "6:100-199,16:100-199,5:0-15,0/6:500-509,2/16:300-309";
    // The coils offset moves FC 5 on the device side: the rules judge the
    // master's address.
    CModTCP_Server& server = Listen(seguridad, device.port(), 1000);

    struct Case {
        const char* name;
        std::string request;
        unsigned char exception;  // 0: reaches the device
    };
    std::uint16_t tid = 0x100;
    const std::vector<Case> cases = {
        {"read", test::ReadRequest(++tid, 3, 0, 2), 0},
        {"FC 6 below its range", test::ReadRequest(++tid, 6, 99, 1), 0x02},
        {"FC 6 first address", test::ReadRequest(++tid, 6, 100, 1), 0},
        {"FC 6 last address", test::ReadRequest(++tid, 6, 199, 1), 0},
        {"FC 6 above its range", test::ReadRequest(++tid, 6, 200, 1), 0x02},
        {"FC 16 ending on the last address", test::WriteRegistersRequest(++tid, 198, 2), 0},
        {"FC 16 running past the range", test::WriteRegistersRequest(++tid, 199, 2), 0x02},
        {"FC 5 last address, before the offset", test::ReadRequest(++tid, 5, 15, 0xFF00), 0},
        {"FC 5 past its range", test::ReadRequest(++tid, 5, 16, 0xFF00), 0x02},
        {"FC 15 not listed", test::WriteCoilsRequest(++tid, 0, 1), 0x01},
        {"FC 8 on a read-only line", DiagnosticRequest(++tid), 0x01},
        {"FC 16 broadcast inside a range for every unit",
         ToUnit(test::WriteRegistersRequest(++tid, 150, 1), 0), 0x01},
        {"FC 6 broadcast outside the range that names unit 0",
         ToUnit(test::ReadRequest(++tid, 6, 150, 1), 0), 0x02},
        {"FC 6 broadcast where a rule names unit 0", ToUnit(test::ReadRequest(++tid, 6, 505, 1), 0),
         0},
        {"FC 6 to unit 248", ToUnit(test::ReadRequest(++tid, 6, 150, 1), 248), 0x01},
        {"FC 6 to unit 255", ToUnit(test::ReadRequest(++tid, 6, 150, 1), 255), 0},
        {"FC 16 to the unit its rule names", ToUnit(test::WriteRegistersRequest(++tid, 300, 10), 2),
         0},
        {"FC 16 to another unit there", test::WriteRegistersRequest(++tid, 300, 10), 0x02},
    };
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(server.m_IPPort));
    std::vector<std::string> passed;
    std::uint64_t refused = 0;
    std::map<std::string, std::size_t> refusalTraces;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(master.Send(c.request));
        if (c.exception == 0) {
            const std::string reply = master.Read(test::PlausibleReply(c.request).size());
            EXPECT_EQ(test::TransactionOf(reply), test::TransactionOf(c.request));
            passed.push_back(c.request);
            continue;
        }
        ++refused;
        const std::string answer = master.Read(9);
        const std::string expected =
            c.request.substr(0, 4) + std::string{0, 3, c.request[6]} +
            std::string{static_cast<char>(c.request[7] | 0x80), static_cast<char>(c.exception)};
        EXPECT_EQ(answer, expected);
        ++refusalTraces[test::Fmt("SESSION RX RECHAZADO FC %d: EXCEPCION %02X", c.request[7],
                                  c.exception)];
    }
    for (const auto& [trace, count] : refusalTraces)
        EXPECT_EQ(test::CountOf(SessionTraces(), trace), count) << trace;
    // The device saw exactly the requests that passed, FC 5 moved by the
    // offset.
    const std::vector<std::string> seen = device.Requests();
    ASSERT_EQ(seen.size(), passed.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(test::TransactionOf(seen[i]), test::TransactionOf(passed[i]));
        EXPECT_EQ(seen[i][6], passed[i][6]);  // the unit
        if (seen[i][7] == 5) {
            EXPECT_EQ(test::AddressOf(seen[i]), 1015);
        }
    }
    EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsRefusedRules), refused);
    EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsForwarded), passed.size());
}

// ---- One request stays one request ------------------------------------------

// tid, protocol 0, the length field that the PDU implies, unit 1, the PDU.
std::string Framed(std::uint16_t tid, const std::string& pdu) {
    const std::size_t field = pdu.size() + 1;
    return std::string{static_cast<char>(tid >> 8),   static_cast<char>(tid & 0xFF),   0, 0,
                       static_cast<char>(field >> 8), static_cast<char>(field & 0xFF), 1} +
           pdu;
}

// A read of register 0 whose length field also covers a whole FC 6 request
// (register 100 := 0x1234): one request by its length field, a read and then
// a write to a device that reads by function code.
std::string ReadHidingWrite(std::uint16_t tid) {
    std::string adu = test::ReadRequest(tid, 3, 0, 1) + test::ReadRequest(tid, 6, 100, 0x1234);
    adu[5] = static_cast<char>(adu.size() - 6);
    return adu;
}

std::string ExceptionAnswer(const std::string& request, unsigned char code) {
    return request.substr(0, 4) + std::string{0, 3, request[6]} +
           std::string{static_cast<char>(request[7] | 0x80), static_cast<char>(code)};
}

// libmodbus's device reads a request by its function code, not by its length
// field: straight to it, the hidden write is executed. Through a read-only
// line, with a connection per master or a shared one, the relay answers 0x03
// and the device never sees the request.
TEST_F(SecurityTest, AWriteHiddenInAReadNeverReachesTheDevice) {
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    auto hiddenRegister = [&] {
        std::uint16_t value = 0;
        device.WithMapping([&](modbus_mapping_t& map) { value = map.tab_registers[100]; });
        return value;
    };
    {
        test::RawMaster direct;
        ASSERT_TRUE(direct.Connect(device.port()));
        ASSERT_TRUE(direct.Send(ReadHidingWrite(1)));
        EXPECT_EQ(direct.Read(11 + 12).size(), 23u);  // two replies to one "request"
        EXPECT_EQ(hiddenRegister(), 0x1234);
        device.WithMapping([](modbus_mapping_t& map) { map.tab_registers[100] = 0; });
    }
    for (int shared : {0, 1}) {
        SCOPED_TRACE(shared ? "shared connection" : "connection per master");
        LineaConfig seguridad;
        seguridad.m_SoloLectura = 1;
        seguridad.m_ConexionCompartida = shared;
        CModTCP_Server& server = Listen(seguridad, device.port());
        test::RawMaster master;
        ASSERT_TRUE(master.Connect(server.m_IPPort));
        const std::string smuggled = ReadHidingWrite(0x0707);
        ASSERT_TRUE(master.Send(smuggled));
        EXPECT_EQ(master.Read(9), ExceptionAnswer(smuggled, 0x03));
        // The next request is read as a request of its own, and the register
        // still holds what it held.
        ASSERT_TRUE(master.Send(test::ReadRequest(0x0708, 3, 100, 1)));
        const std::string reply = master.Read(11);
        ASSERT_EQ(reply.size(), 11u);
        EXPECT_EQ(test::TransactionOf(reply), 0x0708);
        EXPECT_EQ(reply.substr(9), std::string(2, '\0'));
        EXPECT_EQ(hiddenRegister(), 0);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsDroppedCheck), 1u);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsRefusedRules), 0u);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsForwarded), 1u);
        EXPECT_EQ(test::CountOf(SessionTraces(),
                                "SESSION RX RECHAZADO FC 3, LONGITUD MBAP 18: EXCEPCION 03"),
                  1u);
    }
}

// Requests whose length is not the one their function implies are answered
// 0x03 on a line without any rules too, and only they: a function whose size
// the relay cannot know still reaches the device there.
TEST_F(SecurityTest, MalformedRequestsAreAnsweredByTheRelayOnEveryLine) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string pdu;
        bool reachesDevice;
    };
    const std::vector<Case> cases = {
        {"FC 6 without a value", "\x06\x00\x64"s, false},
        {"FC 3 with a byte more", "\x03\x00\x00\x00\x01\x00"s, false},
        {"FC 22 without masks", "\x16\x00\x07"s, false},
        {"FC 16 whose byte count is not its quantity", "\x10\x00\x00\x00\x02\x02\x00\x01"s, false},
        {"FC 15 with a byte beyond its count", "\x0F\x00\x00\x00\x08\x01\xFF\x00"s, false},
        {"FC 23 without its write part", "\x17\x00\x00\x00\x01"s, false},
        {"FC 17 with data", "\x11\x00"s, false},
        {"FC 43/14 without its object id", "\x2B\x0E\x01"s, false},
        {"user-defined FC 65 of any length", "\x41\x01\x02\x03"s, true},
        {"FC 16, one register", "\x10\x00\x00\x00\x01\x02\x12\x34"s, true},
    };
    for (int shared : {0, 1}) {
        SCOPED_TRACE(shared ? "shared connection" : "connection per master");
        test::FakeDevice device;
        ASSERT_TRUE(device.Start());
        LineaConfig seguridad;
        seguridad.m_ConexionCompartida = shared;
        CModTCP_Server& server = Listen(seguridad, device.port());
        test::RawMaster master;
        ASSERT_TRUE(master.Connect(server.m_IPPort));
        std::uint16_t tid = 0x200;
        std::size_t reached = 0;
        std::uint64_t refused = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string request = Framed(++tid, c.pdu);
            ASSERT_TRUE(master.Send(request));
            const std::string answer =
                master.Read(c.reachesDevice ? test::PlausibleReply(request).size() : 9);
            EXPECT_EQ(test::TransactionOf(answer), tid);
            if (c.reachesDevice) {
                ++reached;
                ASSERT_TRUE(device.WaitForRequests(reached));
                // The shared connection gives the request a transaction id of its own.
                EXPECT_EQ(device.Requests().back().substr(2), request.substr(2));
            } else {
                ++refused;
                EXPECT_EQ(answer, ExceptionAnswer(request, 0x03));
            }
        }
        EXPECT_EQ(device.RequestCount(), reached);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsDroppedCheck), refused);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsForwarded), reached);
    }
}

// ---- Settings that cannot be used -----------------------------------------

// Through the line's own reading of the INI: a line whose security settings
// fail shows "ERROR", never listens (not even in clear), and the main log
// names the fault without any key material.
TEST_F(SecurityTest, BadSettingsKeepTheLineFromListening) {
    const std::string readableKey = dir_.File("readable.key");
    std::filesystem::copy_file(pki_->Key("server"), readableKey);
    chmod(readableKey.c_str(), 0644);
    struct Case {
        const char* name;
        std::string keys;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"a key others can read",
         "m_TLS=1\nm_Certificado=" + pki_->Cert("server") + "\nm_ClavePrivada=" + readableKey +
             "\nm_CA=" + pki_->Ca() + "\n",
         "TLS hacia los maestros: la clave privada " + readableKey +
             " es legible por cualquier usuario"},
        {"a missing device CA",
         "m_TLSCliente=1\nm_CertificadoCliente=" + pki_->Cert("operator") +
             "\nm_ClavePrivadaCliente=" + pki_->Key("operator") +
             "\nm_CACliente=" + dir_.File("none.pem") + "\n",
         "TLS hacia el equipo: no se puede leer la CA " + dir_.File("none.pem")},
        {"an allow-list with a typo", "m_MaestrosPermitidos=10.0.0.300\n", "m_MaestrosPermitidos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = test::FreeLoopbackPort();
        const std::string ini = dir_.File("QORVEX.INI");
        test::WriteFile(
            ini,
            "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                std::to_string(test::FreeLoopbackPort()) + "\nm_Conexion=1\n" + c.keys);
        CLinea linea(FastTimings());
        ASSERT_TRUE(linea.ReadConfig(0, ini, port));
        EXPECT_TRUE(linea.m_Server.ConfigError());
        linea.Start();
        EXPECT_EQ(linea.m_Server.m_Estado.load(), kEstadoError);
        EXPECT_FALSE(linea.m_Server.m_pThread);  // no thread: nothing can listen
        EXPECT_FALSE(test::IsListening(port));
        const std::vector<std::string> log = test::ReadMessages(MainLog());
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("ERROR <CONFIGURACION DE SEGURIDAD> Linea 0: "),
                  std::string::npos)
            << log.back();
        EXPECT_NE(log.back().find(c.record), std::string::npos) << log.back();
        EXPECT_EQ(test::ReadFile(MainLog()).find("PRIVATE KEY"), std::string::npos);
        linea.Stop();
        linea.WaitStopped();
    }
}

// ---- TLS on a shared line -------------------------------------------------

// All the masters of a shared line reach a TLS device through one verified
// TLS connection; toward a device that speaks plain Modbus the line never
// sends a request in clear text: the device sees a ClientHello (or nothing)
// and the master gets the relay's 0x0A.
TEST_F(SecurityTest, SharedLineSpeaksTlsToTheDevice) {
    LineaConfig seguridad;
    seguridad.m_ConexionCompartida = 1;
    seguridad.m_PeticionesEnVuelo = 4;
    seguridad.m_TLSCliente = 1;
    seguridad.m_CertificadoCliente = pki_->Cert("operator");
    seguridad.m_ClavePrivadaCliente = pki_->Key("operator");
    seguridad.m_CACliente = pki_->Ca();
    {
        SCOPED_TRACE("a TLS device");
        const int devicePort = test::FreeLoopbackPort();
        test::Child device(
            kPython,
            {kSupport + "pymodbus_tls_device.py", "--port", std::to_string(devicePort), "--cert",
             pki_->Cert("server"), "--key", pki_->Key("server"), "--ca", pki_->Ca()},
            dir_.path(), {"PATH=/usr/bin:/bin"}, dir_.File("device.out"), dir_.File("device.err"));
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(devicePort); }))
            << test::ReadFile(dir_.File("device.err"));
        CModTCP_Server& server = Listen(seguridad, devicePort);
        constexpr int kMasters = 3;
        std::vector<test::ModbusMaster> masters;
        for (int m = 0; m < kMasters; ++m) {
            masters.push_back(test::ConnectModbusMaster(server.m_IPPort));
            ASSERT_TRUE(masters.back());
        }
        for (int round = 0; round < 3; ++round) {
            for (int m = 0; m < kMasters; ++m) {
                std::uint16_t registers[2] = {};
                const int address = m * 10 + round;
                ASSERT_EQ(modbus_read_registers(masters[m].get(), address, 2, registers), 2)
                    << modbus_strerror(errno);
                EXPECT_EQ(registers[0], 1000 + address);
                EXPECT_EQ(registers[1], 1001 + address);
            }
        }
        const std::string connected = test::Fmt("Compartida: 127.0.0.1:%d <CONECTADO>", devicePort);
        EXPECT_EQ(test::CountOf(ServerTraces(), connected), 1u);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::deviceConnects), 1u);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::tlsHandshakeFailures), 0u);
    }
    {
        SCOPED_TRACE("a plain device");
        test::FakeDevice device;
        ASSERT_TRUE(device.Start());
        CModTCP_Server& server = Listen(seguridad, device.port());
        test::RawMaster master;
        ASSERT_TRUE(master.Connect(server.m_IPPort));
        const std::string request = test::ReadRequest(7, 3, 0, 2);
        ASSERT_TRUE(master.Send(request));
        const std::string refused{0, 7, 0, 0, 0, 3, 1, static_cast<char>(0x83), 0x0A};
        EXPECT_EQ(master.Read(refused.size(), 10s), refused);
        const std::string seen = device.ReceivedBytes();
        if (!seen.empty()) {
            EXPECT_EQ(static_cast<unsigned char>(seen[0]), 0x16);
        }
        EXPECT_EQ(seen.find(request.substr(6)), std::string::npos);
        EXPECT_GE(server.m_Stats.Read(&CLineaCounters::deviceConnectFailures), 1u);
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::requestsForwarded), 0u);
    }
}

}  // namespace
