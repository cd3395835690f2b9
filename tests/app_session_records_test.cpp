// What an operator reads about one master through the real binary: the
// accept record names the master's address and port and the number of its
// session, every trace of that session carries the number (its first the
// address too), so that one grep leads from an address to the whole
// session; and a write refused by the line, a rule or a role leaves one
// main-log record naming the line, the master, the unit, the function, the
// address and why, at most once a minute per master.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pki.h"

namespace {

using test::Child;

constexpr char kPython[] = "/usr/bin/python3";
const std::string kSupport = std::string(QORVEX_SOURCE_DIR) + "/tests/support/";

class SessionRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = test::FreeLoopbackPort();
        ASSERT_TRUE(device_.Start());
    }
    void StartWith(const std::string& lineKeys) {
        install_.WriteIni("[Opciones]\nm_IPPort=" + std::to_string(port_) +
                          "\nm_Hilos=1\n[Linea0]\nm_ListenIPAddress=127.0.0.1\n"
                          "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                          std::to_string(device_.port()) + "\nm_Conexion=1\n" + lineKeys);
        relay_ = install_.Start({"--headless"}, install_.Environment());
        ASSERT_TRUE(relay_->Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }))
            << test::ReadFile(install_.Err());
    }
    void TearDown() override {
        if (!relay_) return;
        EXPECT_TRUE(relay_->Signal(SIGTERM));
        EXPECT_TRUE(relay_->WaitExit());
    }
    std::vector<std::string> LineRecords() const { return test::ReadMessages(install_.LineLog(0)); }
    std::vector<std::string> Refusals() const {
        std::vector<std::string> found;
        for (const std::string& record : test::ReadMessages(install_.MainLog()))
            if (record.rfind("ESCRITURA RECHAZADA ", 0) == 0) found.push_back(record);
        return found;
    }
    // The records of the line's log that contain part.
    std::vector<std::string> Grep(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& record : LineRecords())
            if (record.find(part) != std::string::npos) found.push_back(record);
        return found;
    }

    test::RelayInstall install_;
    int port_ = 0;
    test::ModbusDevice device_;
    std::unique_ptr<Child> relay_;
};

int LocalPort(const test::ModbusMaster& master) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(modbus_get_socket(master.get()), reinterpret_cast<sockaddr*>(&local),
                    &length) != 0)
        return -1;
    return ntohs(local.sin_port);
}

// Two masters at once: grep of one's address finds the accept record and
// its session's first trace; grep of the number those give finds the whole
// session, from its first trace to its end, and nothing of the other's.
TEST_F(SessionRecordsTest, AGrepOfTheMastersAddressLeadsToItsWholeSession) {
    StartWith("m_ModoDesarrollo=2\n");
    test::ModbusMaster first = test::ConnectModbusMaster(port_);
    test::ModbusMaster second = test::ConnectModbusMaster(port_);
    ASSERT_TRUE(first && second);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(first.get(), 0, 1, &value), 1);
    ASSERT_EQ(modbus_read_registers(second.get(), 0, 1, &value), 1);
    const std::string address = "127.0.0.1:" + std::to_string(LocalPort(first));
    first.reset();
    ASSERT_TRUE(test::WaitFor([&] { return Grep("LOOP STOP").size() == 1; }))
        << test::ReadFile(install_.LineLog(0));

    const std::vector<std::string> byAddress = Grep("[" + address + "]");
    ASSERT_EQ(byAddress.size(), 2u) << ::testing::PrintToString(LineRecords());
    std::smatch accepted;
    ASSERT_TRUE(std::regex_match(byAddress[0], accepted,
                                 std::regex("CModTCP_Server \\[[0-9A-F]+\\]: Conexion aceptada "
                                            "(\\[S[1-9][0-9]*\\]) \\[" + address + "\\]")))
        << byAddress[0];
    const std::string number = accepted[1];
    EXPECT_TRUE(std::regex_match(byAddress[1], std::regex("CModTCP_Session \\[[0-9A-F]+\\|\\|[0-9A-F]+\\] \\" +
                                                           number + " \\[" + address + "\\]: .*")))
        << byAddress[1];

    // The session, in its order: accepted, its descriptor given, then its
    // own traces; everything the one master did is there.
    const std::vector<std::string> session = Grep(number);
    ASSERT_GE(session.size(), 5u) << ::testing::PrintToString(session);
    EXPECT_EQ(session[0], byAddress[0]);
    EXPECT_TRUE(std::regex_match(session[1], std::regex("CModTCP_Server \\[[0-9A-F]+\\]: New CModTCP_Session "
                                                        "\\[[0-9A-F]+\\] Hay [12] \\" + number)))
        << session[1];
    EXPECT_EQ(session[2], byAddress[1]);
    const auto has = [&](const std::string& text) {
        return std::any_of(session.begin(), session.end(), [&](const std::string& record) {
            return record.find(number + ": " + text) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("SESSION RX(12)"));
    EXPECT_TRUE(has("LOOP STOP"));
    // Every trace of a session carries a number, and the other master's
    // carry another.
    std::vector<std::string> sessions;
    for (const std::string& record : LineRecords())
        if (record.rfind("CModTCP_Session [", 0) == 0) sessions.push_back(record);
    // Besides its own traces, the session's number is on the accept record
    // and on the listener's record of the session's descriptor.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(sessions.begin(), sessions.end(),
                                                     [&](const std::string& record) {
                                                         return record.find(number) != std::string::npos;
                                                     })),
              session.size() - 2);
    EXPECT_TRUE(std::all_of(sessions.begin(), sessions.end(), [](const std::string& record) {
        return std::regex_search(record, std::regex("\\] \\[S[1-9][0-9]*\\]"));
    })) << ::testing::PrintToString(sessions);
}

// One refused write of each kind: the master gets its exception, the device
// never sees the write, and the main log names line, master, unit,
// function, address and why. A second refused write of the same master
// within the minute is answered as the first but written no more.
struct RefusedWriteCase {
    const char* name;
    const char* lineKeys;
    int unit;
    int function;  // 6 or 16
    int address;
    int exception;
    const char* why;
};

void PrintTo(const RefusedWriteCase& c, std::ostream* out) { *out << c.name; }

class RefusedWriteTest : public SessionRecordsTest,
                         public ::testing::WithParamInterface<RefusedWriteCase> {};

TEST_P(RefusedWriteTest, OneMainLogRecordNamesWhoTriedWhat) {
    const RefusedWriteCase& c = GetParam();
    StartWith(c.lineKeys);
    test::ModbusMaster master = test::ConnectModbusMaster(port_);
    ASSERT_TRUE(master);
    modbus_set_slave(master.get(), c.unit);
    const std::uint16_t values[2] = {7, 8};
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int written = c.function == 6 ? modbus_write_register(master.get(), c.address, 7)
                                            : modbus_write_registers(master.get(), c.address, 2, values);
        EXPECT_EQ(written, -1);
        EXPECT_EQ(errno, static_cast<int>(MODBUS_ENOBASE) + c.exception) << modbus_strerror(errno);
    }
    const std::string expected = "ESCRITURA RECHAZADA 127.0.0.1 Linea 0: UNIDAD " +
                                 std::to_string(c.unit) + " FC " + std::to_string(c.function) +
                                 " DIRECCION " + std::to_string(c.address) + ": " + c.why;
    ASSERT_TRUE(test::WaitFor([&] { return !Refusals().empty(); }));
    // Both answered, so both judged: a second record would be there by now.
    EXPECT_EQ(Refusals(), std::vector<std::string>{expected});
    device_.WithMapping([&](modbus_mapping_t& map) { EXPECT_EQ(map.tab_registers[c.address], 0); });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedWriteTest,
    ::testing::Values(
        RefusedWriteCase{"ReadOnlyLine", "m_SoloLectura=1\n", 1, 6, 100, 1, "LINEA DE SOLO LECTURA"},
        RefusedWriteCase{"OutsideTheWriteRules", "m_EscriturasPermitidas=16:100-199\n", 3, 16, 199,
                         2, "FUERA DE LAS ESCRITURAS PERMITIDAS"},
        RefusedWriteCase{"FunctionTheRulesDoNotOpen", "m_EscriturasPermitidas=6:100-199\n", 1, 16, 100,
                         1, "FUERA DE LAS ESCRITURAS PERMITIDAS"},
        RefusedWriteCase{"UnitTheRulesDoNotName", "m_EscriturasPermitidas=1/6:100-199\n", 2, 6, 150,
                         1, "UNIDAD SIN ESCRITURAS PERMITIDAS"}),
    [](const ::testing::TestParamInfo<RefusedWriteCase>& info) { return info.param.name; });

// Under TLS, a master whose certificate's role may not write: the same
// record, with the role as the reason.
TEST_F(SessionRecordsTest, AWriteOfARoleWithoutWritesIsRecorded) {
    test::TestPki pki;
    ASSERT_TRUE(pki.Ok()) << pki.Error();
    StartWith("m_TLS=1\nm_Certificado=" + pki.Cert("server") + "\nm_ClavePrivada=" +
              pki.Key("server") + "\nm_CA=" + pki.Ca() + "\nm_RolesEscritura=Operator\n");
    const std::vector<std::string> args = {kSupport + "pymodbus_tls_master.py", "--port",
                                           std::to_string(port_), "--ca", pki.Ca(), "--cert",
                                           pki.Cert("viewer"), "--key", pki.Key("viewer"),
                                           "w6:120:7", "w6:121:7"};
    Child master(kPython, args, install_.root(), {"PATH=/usr/bin:/bin"}, install_.File("master.out"),
                 install_.File("master.err"));
    ASSERT_TRUE(master.Started());
    ASSERT_TRUE(master.WaitExit()) << "the master did not end";
    EXPECT_EQ(test::ReadFile(install_.File("master.out")),
              "w6:120:7 excepcion 1\nw6:121:7 excepcion 1\n")
        << test::ReadFile(install_.File("master.err"));
    ASSERT_TRUE(test::WaitFor([&] { return !Refusals().empty(); }));
    EXPECT_EQ(Refusals(), std::vector<std::string>{"ESCRITURA RECHAZADA 127.0.0.1 Linea 0: UNIDAD 1 "
                                                   "FC 6 DIRECCION 120: ROL SIN ESCRITURA"});
}

}  // namespace
