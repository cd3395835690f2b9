// Reading the configuration again on SIGHUP, through the real binary run
// headless: the lines are matched by section number, an unchanged line keeps
// its listener and its masters' connections, a changed one restarts with its
// new settings, a removed or disabled one stops listening, a new one
// listens; a file that cannot be run is refused and nothing changes; a key
// that needs a restart is named and kept. Targets are matched by their
// settings: the writes routed through a reload that swaps, changes, adds or
// removes [Destino<n>] sections reach the device the file now names, a kept
// target keeps its connection, and a request held by a changed one is
// answered.
//
// The lines share the common port and listen on addresses of their own in
// 127.0.0.0/8, so whether each listens is read per address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/text_1252.h"
#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/rtu_slave.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using test::Child;

// Whether a TCP socket listens on address:port, read from /proc/net/tcp
// (address and port in the kernel's hexadecimal, state 0A), so that looking
// opens no connection the relay would see.
bool ListeningOn(const std::string& address, int port) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
    char local[32];
    // The address is little-endian in the file: d c b a.
    std::snprintf(local, sizeof local, "%02X%02X%02X%02X:%04X", d, c, b, a,
                  static_cast<unsigned>(port));
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        char entry[64] = {}, remote[64] = {}, state[8] = {};
        if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %7s", entry, remote, state) != 3)
            continue;
        if (std::string(entry) == local && std::string(state) == "0A") return true;
    }
    return false;
}

// One line of the file: its listening address, its device and whatever
// other keys it has.
struct LineSpec {
    std::string listen;
    int devicePort = 0;
    std::string extra;
    int conexion = 1;
};

class ReloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = test::FreeLoopbackPort();
        ASSERT_TRUE(device_.Start());
        device_.WithMapping([](modbus_mapping_t& map) {
            for (int i = 0; i < test::ModbusDevice::kInputBits; ++i)
                map.tab_input_bits[i] = static_cast<std::uint8_t>(i % 2);
            for (int i = 0; i < test::ModbusDevice::kRegisters; ++i)
                map.tab_registers[i] = static_cast<std::uint16_t>(1000 + i);
        });
    }

    std::string Ini(const std::vector<LineSpec>& lines, const std::string& opciones = "") const {
        std::string text =
            "[Opciones]\nm_IPPort=" + std::to_string(port_) + "\nm_Hilos=1\n" + opciones;
        for (std::size_t n = 0; n < lines.size(); ++n)
            text += "[Linea" + std::to_string(n) + "]\nm_ListenIPAddress=" + lines[n].listen +
                    "\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                    std::to_string(lines[n].devicePort) +
                    "\nm_Conexion=" + std::to_string(lines[n].conexion) + "\n" + lines[n].extra;
        return text;
    }
    void WriteIni(const std::string& text) { install_.WriteIni(text); }

    Child& Start() {
        relay_ = install_.Start({"--headless"}, install_.Environment());
        EXPECT_TRUE(relay_->Started());
        return *relay_;
    }
    std::vector<std::string> MainLog() const { return test::ReadMessages(install_.MainLog()); }
    std::string LineLog(int n) const { return test::ReadFile(install_.LineLog(n)); }
    std::string Err() const { return test::ReadFile(install_.Err()); }
    // Sends SIGHUP and waits for the reload's own record (the summary or the
    // refusal), which is written once the reload is done.
    std::string Reload() {
        const auto isReloadRecord = [](const std::string& record) {
            return record.rfind("RECARGA: ", 0) == 0 &&
                   record.find("sin cambios") != std::string::npos;
        };
        const auto isRefusal = [](const std::string& record) {
            return record.rfind("RECARGA RECHAZADA: ", 0) == 0;
        };
        const auto count = [&] {
            const auto log = MainLog();
            return std::count_if(log.begin(), log.end(), [&](const std::string& record) {
                return isReloadRecord(record) || isRefusal(record);
            });
        };
        const auto before = count();
        EXPECT_TRUE(relay_->Signal(SIGHUP));
        EXPECT_TRUE(test::WaitFor([&] { return count() > before; })) << Err();
        const auto log = MainLog();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (isReloadRecord(*it) || isRefusal(*it)) return *it;
        return {};
    }
    void Stop() {
        ASSERT_TRUE(relay_->Signal(SIGTERM));
        ASSERT_TRUE(relay_->WaitExit());
        EXPECT_EQ(relay_->ExitStatus(), 0);
    }
    static std::uint16_t ReadRegister(const test::ModbusMaster& master, int address) {
        std::uint16_t value = 0;
        EXPECT_EQ(modbus_read_registers(master.get(), address, 1, &value), 1)
            << modbus_strerror(errno);
        return value;
    }
    // A master on one line's address.
    test::ModbusMaster ConnectTo(const std::string& address) {
        modbus_t* ctx = modbus_new_tcp(address.c_str(), port_);
        if (ctx == nullptr) return nullptr;
        modbus_set_response_timeout(ctx, 5, 0);
        if (modbus_connect(ctx) != 0) {
            modbus_free(ctx);
            return nullptr;
        }
        return test::ModbusMaster(ctx);
    }

    test::RelayInstall install_;
    int port_ = 0;
    test::ModbusDevice device_;
    std::unique_ptr<Child> relay_;
};

// One reload does everything at once: Linea0 unchanged (its master keeps
// its connection, and its traces show no end of session), Linea1 with a new
// input offset (restarted, and its masters read with the new offset),
// Linea2 disabled (stops listening), Linea3 new (listens). The summary
// names each, the running [Opciones] change named too.
TEST_F(ReloadTest, LinesAreMatchedBySectionAndOnlyTheChangedOnesRestart) {
    constexpr int kOffset = 101;
    const LineSpec kept{"127.0.0.1", device_.port(), "m_ModoDesarrollo=2\n"};
    WriteIni(Ini({kept,
                  {"127.0.0.2", device_.port(), "m_ModoDesarrollo=2\n"},
                  {"127.0.0.3", device_.port(), ""}}));
    Start();
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
        ASSERT_TRUE(test::WaitFor([&] { return ListeningOn(address, port_); })) << address << Err();

    const test::ModbusMaster master = ConnectTo("127.0.0.1");
    ASSERT_TRUE(master);
    EXPECT_EQ(ReadRegister(master, 3), 1003);
    const test::ModbusMaster changedMaster = ConnectTo("127.0.0.2");
    ASSERT_TRUE(changedMaster);
    std::uint8_t bit = 9;
    ASSERT_EQ(modbus_read_input_bits(changedMaster.get(), 0, 1, &bit), 1);
    EXPECT_EQ(bit, 0);
    const int accepted = device_.AcceptedCount();

    WriteIni(Ini({kept,
                  {"127.0.0.2", device_.port(),
                   "m_ModoDesarrollo=2\nm_OffsetInputs=" + std::to_string(kOffset) + "\n"},
                  {"127.0.0.3", device_.port(), "", 0},
                  {"127.0.0.4", device_.port(), ""}},
                 "m_DiasLog=30\n"));
    EXPECT_EQ(Reload(),
              "RECARGA: 1 sin cambios, 1 reiniciada (Linea1), 1 nueva (Linea3), 1 retirada "
              "(Linea2); Opciones: m_DiasLog");
    EXPECT_TRUE(ListeningOn("127.0.0.1", port_));
    EXPECT_TRUE(test::WaitFor([&] { return !ListeningOn("127.0.0.3", port_); }));
    ASSERT_TRUE(test::WaitFor([&] { return ListeningOn("127.0.0.4", port_); })) << Err();
    ASSERT_TRUE(test::WaitFor([&] { return ListeningOn("127.0.0.2", port_); })) << Err();

    // The unchanged line: the same connection, to the master and to the
    // device, and no end of session in its traces.
    EXPECT_EQ(ReadRegister(master, 4), 1004);
    for (const char* end : {"FIN SESION", "LOOP STOP", "CLOSE SOCKETS"})
        EXPECT_EQ(LineLog(0).find(end), std::string::npos) << end << "\n" << LineLog(0);
    // The restarted line ended its session the usual way, and a new master
    // reads with the new offset (input bit 101 of the device is 1).
    EXPECT_TRUE(test::WaitFor([&] { return LineLog(1).find("LOOP STOP") != std::string::npos; }))
        << LineLog(1);
    const test::ModbusMaster again = ConnectTo("127.0.0.2");
    ASSERT_TRUE(again);
    bit = 9;
    ASSERT_EQ(modbus_read_input_bits(again.get(), 0, 1, &bit), 1) << modbus_strerror(errno);
    EXPECT_EQ(bit, kOffset % 2);
    // The new line relays.
    const test::ModbusMaster added = ConnectTo("127.0.0.4");
    ASSERT_TRUE(added);
    EXPECT_EQ(ReadRegister(added, 7), 1007);
    // Two new device connections (the restarted line's master and the new
    // line's); the unchanged line's connection was never made again.
    EXPECT_EQ(device_.AcceptedCount(), accepted + 2);

    Stop();
}

// What curl reads from url (empty when it cannot).
std::string Curl(const std::string& url) {
    std::string out;
    std::FILE* pipe = popen(("curl -s --max-time 10 " + url).c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The metrics endpoint follows the line set: it lets the lines go before
// one is destroyed and serves the new set afterwards, and moves when its
// port changes.
TEST_F(ReloadTest, MetricsEndpointServesTheNewLines) {
    const int metrics = test::FreeLoopbackPort();
    const LineSpec first{"127.0.0.1", device_.port(), ""};
    WriteIni(Ini({first}, "m_PuertoMetricas=" + std::to_string(metrics) + "\n"));
    Start();
    const std::string url = "http://127.0.0.1:" + std::to_string(metrics) + "/metrics";
    ASSERT_TRUE(test::WaitFor([&] { return Curl(url).find("line=\"0\"") != std::string::npos; }))
        << Err();
    EXPECT_EQ(Curl(url).find("line=\"1\""), std::string::npos);

    const int moved = test::FreeLoopbackPort();
    WriteIni(
        Ini({{"127.0.0.1", device_.port(), "m_OffsetCoils=5\n"}, {"127.0.0.2", device_.port(), ""}},
            "m_PuertoMetricas=" + std::to_string(moved) + "\n"));
    EXPECT_EQ(Reload(),
              "RECARGA: 0 sin cambios, 1 reiniciada (Linea0), 1 nueva (Linea1), 0 retiradas; "
              "Opciones: m_PuertoMetricas");
    const std::string movedUrl = "http://127.0.0.1:" + std::to_string(moved) + "/metrics";
    ASSERT_TRUE(
        test::WaitFor([&] { return Curl(movedUrl).find("line=\"1\"") != std::string::npos; }));
    EXPECT_NE(Curl(movedUrl).find("line=\"0\""), std::string::npos);
    EXPECT_EQ(Curl(url), "");
    Stop();
}

// A reload that restarts a line leaves the endpoint serving: scrapes made
// all through the reloads each read the restarted line (they wait while it
// is destroyed and built again, never find the port closed), and the
// endpoint was opened once.
TEST_F(ReloadTest, MetricsEndpointServesThroughReloadsThatRestartALine) {
    constexpr int kReloads = 6;
    constexpr int kMaxScrapes = 2000;  // bounds the scraper should the flag never come
    const int metrics = test::FreeLoopbackPort();
    const auto ini = [&](int offset) {
        return Ini({{"127.0.0.1", device_.port(), "m_OffsetCoils=" + std::to_string(offset) + "\n"},
                    {"127.0.0.2", device_.port(), ""}},
                   "m_PuertoMetricas=" + std::to_string(metrics) + "\n");
    };
    WriteIni(ini(0));
    Start();
    const std::string url = "http://127.0.0.1:" + std::to_string(metrics) + "/metrics";
    ASSERT_TRUE(test::WaitFor([&] { return Curl(url).find("line=\"0\"") != std::string::npos; }))
        << Err();

    std::atomic<bool> done{false};
    int scrapes = 0;
    std::vector<std::string> failed;
    std::thread scraper([&] {
        for (; scrapes < kMaxScrapes && !done.load(); ++scrapes) {
            const std::string body = Curl(url);
            if (body.find("line=\"0\"") == std::string::npos ||
                body.find("line=\"1\"") == std::string::npos)
                failed.push_back(body.substr(0, 200));
        }
    });
    for (int i = 1; i <= kReloads; ++i) {
        WriteIni(ini(i));
        EXPECT_EQ(Reload(), "RECARGA: 1 sin cambios, 1 reiniciada (Linea0), 0 nuevas, 0 retiradas");
    }
    done = true;
    scraper.join();
    EXPECT_GT(scrapes, 0);
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << scrapes << " failed, first:\n"
                                << failed.front();
    const auto log = MainLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& r) { return r.rfind("METRICAS EN ", 0) == 0; }),
              1);
    Stop();
}

// A file that cannot be run is refused: the reason in the main log and on
// standard error, the running lines and their masters untouched, and a
// second reload of a good file afterwards still works from the running
// configuration.
struct RefusalCase {
    const char* name;
    const char* linea1Listen;
    const char* linea1Extra;  // replaces Linea1's keys
    const char* opciones;
    const char* reason;  // part of the refusal record
    bool removeFile = false;
    bool emptyFile = false;
    const char* sections = "";  // after the lines
    // The file as a writer leaves it when cut: everything up to and
    // including the first occurrence of this text.
    const char* cutAfter = nullptr;
    const char* alsoNamed = "";  // another part of the record (the key, the line)
};

class ReloadRefusalTest : public ReloadTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReloadRefusalTest, TheRunningConfigurationIsKept) {
    const RefusalCase& c = GetParam();
    const std::vector<LineSpec> running{{"127.0.0.1", device_.port(), "m_ModoDesarrollo=2\n"},
                                        {"127.0.0.2", device_.port(), ""}};
    WriteIni(Ini(running));
    Start();
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
        ASSERT_TRUE(test::WaitFor([&] { return ListeningOn(address, port_); })) << address << Err();
    const test::ModbusMaster master = ConnectTo("127.0.0.1");
    ASSERT_TRUE(master);
    EXPECT_EQ(ReadRegister(master, 1), 1001);
    const auto before = MainLog();

    if (c.removeFile)
        fs::remove(install_.Ini());
    else if (c.emptyFile)
        WriteIni("");
    else {
        std::string text =
            Ini({running[0], {c.linea1Listen, device_.port(), c.linea1Extra}}, c.opciones) +
            c.sections;
        if (c.cutAfter != nullptr) {
            const std::size_t at = text.find(c.cutAfter);
            ASSERT_NE(at, std::string::npos) << c.cutAfter;
            text.resize(at + std::string(c.cutAfter).size());
        }
        WriteIni(text);
    }
    const std::string record = Reload();
    EXPECT_EQ(record.rfind("RECARGA RECHAZADA: ", 0), 0u) << record;
    EXPECT_NE(record.find(c.reason), std::string::npos) << record;
    EXPECT_NE(record.find(c.alsoNamed), std::string::npos) << record;
    const std::string kept = "; se mantiene la configuracion en uso";
    EXPECT_TRUE(record.size() > kept.size() &&
                record.compare(record.size() - kept.size(), kept.size(), kept) == 0)
        << record;
    // Only the refusal was written; it reached standard error too.
    auto after = MainLog();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back(), record);
    EXPECT_NE(Err().find("RECARGA RECHAZADA: "), std::string::npos) << Err();

    EXPECT_TRUE(ListeningOn("127.0.0.1", port_));
    EXPECT_TRUE(ListeningOn("127.0.0.2", port_));
    EXPECT_EQ(ReadRegister(master, 2), 1002);
    EXPECT_EQ(LineLog(0).find("LOOP STOP"), std::string::npos) << LineLog(0);

    // Mended, the same file as at the start: nothing changes.
    WriteIni(Ini(running));
    EXPECT_EQ(Reload(), "RECARGA: 2 sin cambios, 0 reiniciadas, 0 nuevas, 0 retiradas");
    EXPECT_EQ(ReadRegister(master, 3), 1003);
    Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReloadRefusalTest,
    ::testing::Values(
        RefusalCase{"StrictKeyNotValid", "127.0.0.2", "m_TLS=yes\n", "",
                    "ERROR <CONFIGURACION> Linea 1: m_TLS=yes no valido (0 o 1)"},
        RefusalCase{"AllowListNotValid", "127.0.0.2", "m_MaestrosPermitidos=10.1.0.0/33\n", "",
                    "ERROR <CONFIGURACION DE SEGURIDAD> Linea 1: "},
        RefusalCase{
            "TlsFilesMissing", "127.0.0.2",
            "m_TLS=1\nm_Certificado=/nonexistent/c.pem\nm_ClavePrivada=/nonexistent/k.pem\n", "",
            "ERROR <CONFIGURACION DE SEGURIDAD> Linea 1: TLS hacia los maestros"},
        RefusalCase{"OpcionesValueNotValid", "127.0.0.2", "", "m_DiasLog=pronto\n",
                    "ERROR <CONFIGURACION> Opciones: m_DiasLog=pronto no valido"},
        RefusalCase{"TwoLinesOnOneAddress", "127.0.0.1", "", "",
                    "[Linea0] y [Linea1] escuchan en la misma direcci"},
        RefusalCase{"FileRemoved", "", "", "", "no se puede leer ", true},
        RefusalCase{"NoLineDefined", "", "", "", "el fichero no define ninguna linea", false, true},
        // A target whose TLS files fail is not used: an error for the start
        // and for --check, and so for a reload.
        RefusalCase{.name = "TargetTlsFilesMissing",
                    .linea1Listen = "127.0.0.2",
                    .linea1Extra = "",
                    .opciones = "",
                    .reason = "ERROR <CONFIGURACION> Destino0: TLS",
                    .sections = "[Destino0]\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=1\n"
                                "m_TLSCliente=1\nm_CACliente=/nonexistent/ca.pem\n"},
        // Files cut by a writer at several points. Linea1 runs from line 10;
        // its keys from m_SoloLectura on are lines 15 and 16. The reason
        // names the line and what is on it.
        RefusalCase{.name = "CutInsideAKeyName",
                    .linea1Listen = "127.0.0.2",
                    .linea1Extra = "m_SoloLectura=1\nm_MaestrosPermitidos=127.0.0.9\n",
                    .opciones = "",
                    .reason = "nea 15 de [Linea1]: \"m_SoloLect\" no es clave=valor",
                    .cutAfter = "m_SoloLect",
                    .alsoNamed = "nea 15 (\"m_SoloLect\") puede estar cortada"},
        RefusalCase{
            .name = "CutAfterTheEqualsSign",
            .linea1Listen = "127.0.0.2",
            .linea1Extra = "m_SoloLectura=1\nm_MaestrosPermitidos=127.0.0.9\n",
            .opciones = "",
            .reason = "el fichero no termina en fin de l",
            .cutAfter = "m_MaestrosPermitidos=",
            .alsoNamed = "nea 16 (clave m_MaestrosPermitidos en [Linea1]) puede estar cortada"},
        RefusalCase{.name = "CutInsideAValue",
                    .linea1Listen = "127.0.0.2",
                    .linea1Extra = "m_SoloLectura=1\nm_MaestrosPermitidos=127.0.0.9\n",
                    .opciones = "",
                    .reason = "nea 16 (clave m_MaestrosPermitidos en [Linea1]) puede estar cortada",
                    .cutAfter = "m_MaestrosPermitidos=127.0"},
        RefusalCase{.name = "CutInsideASectionHeader",
                    .linea1Listen = "127.0.0.2",
                    .linea1Extra = "",
                    .opciones = "",
                    .reason = "nea 10: \"[Lin\" no es una secci",
                    .cutAfter = "m_ModoDesarrollo=2\n[Lin",
                    .alsoNamed = "puede estar cortada"},
        // A line that lost its '=' in the middle of the file.
        RefusalCase{.name = "LineWithoutEquals",
                    .linea1Listen = "127.0.0.2",
                    .linea1Extra = "m_SoloLectura 1\n",
                    .opciones = "",
                    .reason = "nea 15 de [Linea1]: \"m_SoloLectura 1\" no es clave=valor"},
        // Keys that are not known: a misspelling is named with the key it
        // resembles; the start would read the default without a word.
        RefusalCase{.name = "MisspeltKey",
                    .linea1Listen = "127.0.0.2",
                    .linea1Extra = "m_ConexionCompatida=1\n",
                    .opciones = "",
                    .reason = "clave desconocida m_ConexionCompatida en [Linea1] (l",
                    .alsoNamed = "nea 15): \xBFquiso decir m_ConexionCompartida?"},
        RefusalCase{.name = "MisspeltKeyInOpciones",
                    .linea1Listen = "127.0.0.2",
                    .linea1Extra = "",
                    .opciones = "m_DiaLog=30\n",
                    .reason = "clave desconocida m_DiaLog en [Opciones] (l",
                    .alsoNamed = "nea 4): \xBFquiso decir m_DiasLog?"},
        RefusalCase{.name = "UnknownKey",
                    .linea1Listen = "127.0.0.2",
                    .linea1Extra = "m_Baudios=9600\nm_Prioridad=alta\n",
                    .opciones = "",
                    .reason = "clave desconocida m_Baudios en [Linea1] (l",
                    .alsoNamed = "nea 16): no es una clave de [Linea1]"}),
    [](const auto& info) { return info.param.name; });

// A writer that rewrites the file in place (truncates it and writes it
// anew) is caught half way: the reload judges the file as the writer left
// it, names the line and the key it was cut in, and keeps the lines as they
// run (Linea1 still takes writes from any master). Once the writer is done,
// the next reload takes the whole file.
TEST_F(ReloadTest, AFileRewrittenInPlaceIsJudgedAsTheWriterLeftIt) {
    const std::vector<LineSpec> running{{"127.0.0.1", device_.port(), ""},
                                        {"127.0.0.2", device_.port(), ""}};
    WriteIni(Ini(running));
    Start();
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
        ASSERT_TRUE(test::WaitFor([&] { return ListeningOn(address, port_); })) << address << Err();

    const std::string text =
        Ini({running[0], {"127.0.0.2", device_.port(),
                          "m_SoloLectura=1\nm_MaestrosPermitidos=127.0.0.9\n"}});
    const std::size_t cut = text.find("m_MaestrosPermitidos=127") + 24;
    auto writer = std::make_unique<platform::Descriptor>(
        ::open(install_.Ini().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_GE(writer->Get(), 0);
    ASSERT_EQ(::write(writer->Get(), text.data(), cut), static_cast<ssize_t>(cut));

    const std::string record = Reload();
    EXPECT_EQ(record.rfind("RECARGA RECHAZADA: ", 0), 0u) << record;
    EXPECT_NE(record.find("nea 15 (clave m_MaestrosPermitidos en [Linea1]) puede estar cortada"),
              std::string::npos)
        << record;
    const test::ModbusMaster master = ConnectTo("127.0.0.2");
    ASSERT_TRUE(master);
    EXPECT_EQ(modbus_write_register(master.get(), 4, 77), 1) << modbus_strerror(errno);
    EXPECT_EQ(ReadRegister(master, 4), 77);

    ASSERT_EQ(::write(writer->Get(), text.data() + cut, text.size() - cut),
              static_cast<ssize_t>(text.size() - cut));
    writer.reset();
    EXPECT_EQ(Reload(), "RECARGA: 1 sin cambios, 1 reiniciada (Linea1), 0 nuevas, 0 retiradas");
    Stop();
}

// The same faulty files for the three readers of the file: the start (its
// main log), --check beside it (its report and status) and a reload from a
// sound file (its refusal). Each says the same text, taken from what the
// start wrote. A mere warning is --check's alone: the start writes nothing
// of it and a reload takes the file.
TEST_F(ReloadTest, CheckStartAndReloadGiveOneVerdict) {
    enum class Kind { error, warning, form };
    struct VerdictCase {
        const char* name;
        std::string linea1Extra;
        std::string after;   // sections after the lines
        std::string prefix;  // how the text starts, as the start writes it (Windows-1252)
        Kind kind;
    };
    const std::vector<VerdictCase> cases = {
        {"a strict value that is not valid", "m_TLS=yes\n", "",
         "ERROR <CONFIGURACION> Linea 1: m_TLS=yes", Kind::error},
        {"a target whose TLS files fail", "", 
         "[Destino0]\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=1\nm_TLSCliente=1\n"
         "m_CACliente=/nonexistent/ca.pem\n",
         "ERROR <CONFIGURACION> Destino0: ", Kind::error},
        {"a misspelt key", "m_ConexionCompatida=1\n", "",
         "clave desconocida m_ConexionCompatida en [Linea1]", Kind::form},
        {"a line cut before its '='", "m_SoloLect", "", "l\xEDnea 14 de [Linea1]: \"m_SoloLect\"",
         Kind::form},
        {"a key written twice", "m_ClientPort=503\n", "",
         "clave m_ClientPort repetida en [Linea1]", Kind::warning},
    };
    const std::vector<LineSpec> sound{{"127.0.0.1", device_.port(), ""},
                                      {"127.0.0.2", device_.port(), ""}};
    test::RelayInstall checker;
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string faulty =
            Ini({sound[0], {"127.0.0.2", device_.port(), c.linea1Extra}}) + c.after;
        const std::size_t mark = MainLog().size();
        WriteIni(faulty);
        Start();
        ASSERT_TRUE(test::WaitFor([&] { return ListeningOn("127.0.0.1", port_); })) << Err();

        // The start's word: the record itself, or a fault's text.
        const std::string warningRecord = "AVISO <CONFIGURACION> ";
        const std::string startsWith = (c.kind == Kind::form ? warningRecord : "") + c.prefix;
        const auto fromStart = [&](std::string& text) {
            const auto log = MainLog();
            for (std::size_t i = mark; i < log.size(); ++i)
                if (log[i].rfind(startsWith, 0) == 0) {
                    text = log[i].substr(c.kind == Kind::form ? warningRecord.size() : 0);
                    return true;
                }
            return false;
        };
        std::string text;
        if (c.kind == Kind::warning) {
            // Wait for the line the start runs, then look: nothing.
            ASSERT_TRUE(test::WaitFor([&] { return ListeningOn("127.0.0.2", port_); })) << Err();
            EXPECT_FALSE(fromStart(text)) << text;
            text = c.prefix;
        } else {
            ASSERT_TRUE(test::WaitFor([&] { return fromStart(text); })) << startsWith;
        }

        // --check beside it: an error as the record, the others as warnings;
        // status 1 either way, the relay's held ports only notes.
        const auto check = checker.Start({"--check", install_.Ini()}, checker.Environment());
        ASSERT_TRUE(check->WaitExit());
        EXPECT_EQ(check->ExitStatus(), 1);
        const std::string report = test::ReadFile(checker.Out());
        const std::string shown = (c.kind == Kind::error ? "\n" : "\nAVISO: ") +
                                  platform::Windows1252ToUtf8(text) +
                                  (c.kind == Kind::warning ? "" : "\n");
        EXPECT_NE(report.find(shown), std::string::npos) << shown << "\n" << report;

        // A reload from the sound file to the faulty one.
        WriteIni(Ini(sound));
        EXPECT_EQ(Reload().rfind("RECARGA: ", 0), 0u);
        WriteIni(faulty);
        const std::string record = Reload();
        if (c.kind == Kind::warning) {
            EXPECT_EQ(record.rfind("RECARGA: ", 0), 0u) << record;
        } else {
            EXPECT_EQ(record.rfind("RECARGA RECHAZADA: ", 0), 0u) << record;
            EXPECT_NE(record.find(text), std::string::npos) << text << "\n" << record;
        }
        Stop();
    }
}

// --check beside the relay that runs the same file: the ports the relay
// holds (its lines' and its metrics') are notes, so a sound file is status
// 0 and "qorvexd --check && systemctl reload" reloads; a file with a
// warning is 1 and one it cannot read 2, as without the relay.
TEST_F(ReloadTest, CheckBesideTheRunningRelayCountsOnlyTheFile) {
    const int metrics = test::FreeLoopbackPort();
    const std::string opciones = "m_PuertoMetricas=" + std::to_string(metrics) + "\n";
    const std::vector<LineSpec> lines{{"127.0.0.1", device_.port(), ""},
                                      {"127.0.0.2", device_.port(), "m_ConexionCompartida=1\n"}};
    WriteIni(Ini(lines, opciones));
    Start();
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
        ASSERT_TRUE(test::WaitFor([&] { return ListeningOn(address, port_); })) << address << Err();
    ASSERT_TRUE(test::WaitFor([&] { return ListeningOn("127.0.0.1", metrics); })) << Err();

    test::RelayInstall checker;
    const auto check = [&](const std::string& path) {
        const auto child = checker.Start({"--check", path}, checker.Environment());
        EXPECT_TRUE(child->WaitExit());
        return child->ExitStatus();
    };
    EXPECT_EQ(check(install_.Ini()), 0);
    const std::string report = test::ReadFile(checker.Out());
    const std::string port = std::to_string(port_);
    for (const std::string& text :
         {"NOTA: [Opciones] m_PuertoMetricas=" + std::to_string(metrics) + ": 127.0.0.1:" +
              std::to_string(metrics) + " ya est\xC3\xA1 en uso",
          "NOTA: [Linea0] 127.0.0.1:" + port + " ya est\xC3\xA1 en uso",
          "NOTA: [Linea1] 127.0.0.2:" + port + " ya est\xC3\xA1 en uso",
          std::string("[Linea0] tipo: sencilla\n"), std::string("[Linea1] tipo: compartida\n"),
          std::string("Sin avisos. 3 nota(s).\n")})
        EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;

    const std::string warned = install_.File("warned.ini");
    test::WriteFile(warned, Ini({lines[0], {"127.0.0.2", device_.port(), "m_OffsetCoils=10k\n"}},
                                opciones));
    EXPECT_EQ(check(warned), 1);
    EXPECT_EQ(check(install_.File("missing.ini")), 2);
    Stop();
}

// m_Hilos cannot change while running: the reload names it, keeps the loops
// it has, and applies the rest. A new m_ModoDesarrollo alone reaches the
// running line and its open session: the same connection is traced from
// then on.
TEST_F(ReloadTest, ThreadCountNeedsARestartAndTheLevelIsAppliedLive) {
    const LineSpec line{"127.0.0.1", device_.port(), ""};
    WriteIni(Ini({line}));
    Start();
    ASSERT_TRUE(test::WaitFor([&] { return ListeningOn("127.0.0.1", port_); })) << Err();
    const test::ModbusMaster master = ConnectTo("127.0.0.1");
    ASSERT_TRUE(master);
    EXPECT_EQ(ReadRegister(master, 0), 1000);
    EXPECT_EQ(LineLog(0), "");

    std::string text = Ini({{"127.0.0.1", device_.port(), "m_ModoDesarrollo=2\n"}});
    text.replace(text.find("m_Hilos=1"), 9, "m_Hilos=3");
    WriteIni(text);
    EXPECT_EQ(Reload(),
              "RECARGA: 0 sin cambios, 0 reiniciadas, 0 nuevas, 0 retiradas, 1 con nuevo nivel "
              "(Linea0); requieren reiniciar: m_Hilos");
    const auto log = MainLog();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "RECARGA: m_Hilos: requiere reiniciar (el fichero dice 3, sigue 1)"),
              log.end());
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Bucles de eventos: 1 (" + test::AutomaticEngineName() + ")"),
              1);
    EXPECT_EQ(ReadRegister(master, 5), 1005);
    EXPECT_TRUE(test::WaitFor([&] {
        return LineLog(0).find("SESSION RX(12)") != std::string::npos;
    })) << LineLog(0);
    EXPECT_EQ(LineLog(0).find("LOOP STOP"), std::string::npos) << LineLog(0);
    Stop();
}

// The peers of the targets' reloads: two Modbus/TCP devices (A and B), an
// RTU bus behind a converter in transparent mode (C, units 1, 3 and 7) and
// the lines' own device. Linea0 (127.0.0.1) routes unit 1 to Destino0 and 7
// to Destino1; Linea1 (127.0.0.2) routes 3 to Destino0. At the start
// Destino0 is A and Destino1 is C.
enum Peer { kOwn, kA, kB, kC };

class TargetReloadTest : public ReloadTest {
  protected:
    void SetUp() override {
        ReloadTest::SetUp();
        ASSERT_TRUE(a_.Start());
        ASSERT_TRUE(b_.Start());
        ASSERT_TRUE(c_.StartTcp());
    }
    std::string Target(int n, Peer peer) const {
        const int port = peer == kA ? a_.port() : peer == kB ? b_.port() : c_.port();
        return "[Destino" + std::to_string(n) + "]\nm_Tipo=" + (peer == kC ? "rtu-tcp" : "tcp") +
               "\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" + std::to_string(port) + "\n";
    }
    std::string File(const std::string& routes0, const std::string& routes1,
                     const std::string& targets) const {
        const auto line = [&](const char* address, const std::string& routes) {
            return LineSpec{address, device_.port(),
                            "m_ModoDesarrollo=2\nm_TiempoInactividad=60000\n" +
                                (routes.empty() ? "" : "m_RutasUnidad=" + routes + "\n")};
        };
        return Ini({line("127.0.0.1", routes0), line("127.0.0.2", routes1)}) + targets;
    }
    // Register address of a peer as it holds it for unit (C keeps one map
    // per unit; the others answer every unit from one map).
    std::uint16_t Held(Peer peer, int unit, int address) {
        std::uint16_t value = 0;
        const auto read = [&](modbus_mapping_t& map) { value = map.tab_registers[address]; };
        switch (peer) {
            case kOwn:
                device_.WithMapping(read);
                break;
            case kA:
                a_.WithMapping(read);
                break;
            case kB:
                b_.WithMapping(read);
                break;
            case kC:
                value = kBusUnits.contains(unit) ? c_.Register(unit, address) : 0;
                break;
        }
        return value;
    }
    // Writes a value of its own to register 20 + unit through master and
    // says which peer holds it.
    void ExpectWriteReaches(const test::ModbusMaster& master, int unit, Peer expected) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        const int address = 20 + unit;
        const auto value = static_cast<std::uint16_t>(++written_);
        modbus_set_slave(master.get(), unit);
        ASSERT_EQ(modbus_write_register(master.get(), address, value), 1) << modbus_strerror(errno);
        for (const Peer peer : {kOwn, kA, kB, kC})
            EXPECT_EQ(Held(peer, unit, address) == value, peer == expected) << "peer " << peer;
    }

    test::ModbusDevice a_;
    test::ModbusDevice b_;
    inline static const std::set<int> kBusUnits{1, 3, 7};
    test::RtuSlave c_{kBusUnits};
    int written_ = 5000;
};

struct RoutedWrite {
    int line;  // 0 or 1
    int unit;
    Peer reaches;
};

struct TargetReloadCase {
    const char* name;
    std::string routes0, routes1;
    std::vector<std::pair<int, Peer>> targets;  // section number and peer
    std::array<bool, 2> restarted;
    bool aKept;  // A keeps its one connection
    const char* summary;
    std::vector<RoutedWrite> writes;
};

class TargetReloadCaseTest : public TargetReloadTest,
                             public ::testing::WithParamInterface<TargetReloadCase> {};

// Each reload from the same start: the record names what changed, each
// routed write reaches the device the file now names, a line left as it
// runs keeps its master's connection, and A, kept and still served by a
// line that runs on, sees no new connection.
TEST_P(TargetReloadCaseTest, RoutedWritesReachTheTargetsTheFileNames) {
    const TargetReloadCase& c = GetParam();
    WriteIni(File("1:Destino0,7:Destino1", "3:Destino0", Target(0, kA) + Target(1, kC)));
    Start();
    const char* addresses[2] = {"127.0.0.1", "127.0.0.2"};
    for (const char* address : addresses)
        ASSERT_TRUE(test::WaitFor([&] { return ListeningOn(address, port_); })) << Err();
    test::ModbusMaster masters[2] = {ConnectTo(addresses[0]), ConnectTo(addresses[1])};
    ASSERT_TRUE(masters[0] && masters[1]);
    ExpectWriteReaches(masters[0], 1, kA);
    ExpectWriteReaches(masters[0], 7, kC);
    ExpectWriteReaches(masters[1], 3, kA);
    const int accepted = a_.AcceptedCount();

    std::string targets;
    for (const auto& [n, peer] : c.targets) targets += Target(n, peer);
    WriteIni(File(c.routes0, c.routes1, targets));
    EXPECT_EQ(Reload(), c.summary);
    for (int line = 0; line < 2; ++line) {
        if (!c.restarted[line]) continue;
        // The old master's session ends with its line; a new one comes in
        // once the line listens again.
        ASSERT_TRUE(test::WaitFor([&] {
            return LineLog(line).find("LOOP STOP") != std::string::npos;
        })) << LineLog(line);
        ASSERT_TRUE(test::WaitFor([&] {
            masters[line] = ConnectTo(addresses[line]);
            return masters[line] != nullptr;
        })) << Err();
    }
    for (const RoutedWrite& write : c.writes)
        ExpectWriteReaches(masters[write.line], write.unit, write.reaches);
    if (c.aKept) {
        EXPECT_EQ(a_.AcceptedCount(), accepted);
    }
    for (int line = 0; line < 2; ++line) {
        if (!c.restarted[line]) {
            EXPECT_EQ(LineLog(line).find("LOOP STOP"), std::string::npos) << LineLog(line);
        }
    }
    Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Reloads, TargetReloadCaseTest,
    ::testing::Values(
        TargetReloadCase{"SwappedWithTheRoutesRenumbered",
                         "1:Destino1,7:Destino0",
                         "3:Destino1",
                         {{0, kC}, {1, kA}},
                         {false, false},
                         true,
                         "RECARGA: 2 sin cambios, 0 reiniciadas, 0 nuevas, 0 retiradas; destinos: "
                         "2 sin cambios, 0 reiniciados, 0 nuevos, 0 retirados",
                         {{0, 1, kA}, {0, 7, kC}, {1, 3, kA}}},
        // The routes as they were now name the other target: the lines
        // restart and follow the sections.
        TargetReloadCase{"SwappedWithTheRoutesAsTheyWere",
                         "1:Destino0,7:Destino1",
                         "3:Destino0",
                         {{0, kC}, {1, kA}},
                         {true, true},
                         false,
                         "RECARGA: 0 sin cambios, 2 reiniciadas (Linea0, Linea1), 0 nuevas, 0 "
                         "retiradas; destinos: 2 sin cambios, 0 reiniciados, 0 nuevos, 0 retirados",
                         {{0, 1, kC}, {0, 7, kA}, {1, 3, kC}}},
        TargetReloadCase{"OneChanged",
                         "1:Destino0,7:Destino1",
                         "3:Destino0",
                         {{0, kA}, {1, kB}},
                         {true, false},
                         true,
                         "RECARGA: 1 sin cambios, 1 reiniciada (Linea0), 0 nuevas, 0 retiradas; "
                         "destinos: 1 sin cambios, 1 reiniciado (Destino1), 0 nuevos, 0 retirados",
                         {{0, 1, kA}, {0, 7, kB}, {1, 3, kA}}},
        TargetReloadCase{"OneAddedWithARouteToIt",
                         "1:Destino0,7:Destino1",
                         "3:Destino0,4:Destino2",
                         {{0, kA}, {1, kC}, {2, kB}},
                         {false, true},
                         true,
                         "RECARGA: 1 sin cambios, 1 reiniciada (Linea1), 0 nuevas, 0 retiradas; "
                         "destinos: 2 sin cambios, 0 reiniciados, 1 nuevo (Destino2), 0 retirados",
                         {{0, 1, kA}, {0, 7, kC}, {1, 3, kA}, {1, 4, kB}}},
        // Its unit goes back to the line's own device.
        TargetReloadCase{"OneRemoved",
                         "1:Destino0",
                         "3:Destino0",
                         {{0, kA}},
                         {true, false},
                         true,
                         "RECARGA: 1 sin cambios, 1 reiniciada (Linea0), 0 nuevas, 0 retiradas; "
                         "destinos: 1 sin cambios, 0 reiniciados, 0 nuevos, 1 retirado (Destino1)",
                         {{0, 1, kA}, {0, 7, kOwn}, {1, 3, kA}}}),
    [](const ::testing::TestParamInfo<TargetReloadCase>& info) { return info.param.name; });

// The first target of the run comes with a reload: it is built on a loop of
// its own choosing, and the line that now routes to it restarts there.
TEST_F(TargetReloadTest, TheFirstTargetMayComeWithAReload) {
    WriteIni(File("", "", ""));
    Start();
    ASSERT_TRUE(test::WaitFor([&] { return ListeningOn("127.0.0.1", port_); })) << Err();
    test::ModbusMaster master = ConnectTo("127.0.0.1");
    ASSERT_TRUE(master);
    ExpectWriteReaches(master, 1, kOwn);

    WriteIni(File("1:Destino0", "", Target(0, kA)));
    EXPECT_EQ(Reload(),
              "RECARGA: 1 sin cambios, 1 reiniciada (Linea0), 0 nuevas, 0 retiradas; destinos: 0 "
              "sin cambios, 0 reiniciados, 1 nuevo (Destino0), 0 retirados");
    ASSERT_TRUE(test::WaitFor([&] {
        master = ConnectTo("127.0.0.1");
        return master != nullptr && LineLog(0).find("LOOP STOP") != std::string::npos;
    })) << Err();
    ExpectWriteReaches(master, 1, kA);
    ExpectWriteReaches(master, 2, kOwn);
    Stop();
}

// A target whose settings change holds two requests of a master: the one
// sent (the device never answers) gets 0x0B and the one waiting its turn
// 0x0A, long before the reply time would have answered them; the line then
// restarts and its next master reaches the new device.
TEST_F(TargetReloadTest, RequestsHeldByAChangedTargetAreAnswered) {
    test::FakeDeviceOptions silent;
    silent.responder = [](const std::string&) { return std::string(); };
    test::FakeDevice mute(silent);
    ASSERT_TRUE(mute.Start());
    const auto section = [](int port) {
        return "[Destino0]\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" + std::to_string(port) +
               "\nm_TiempoRespuesta=120000\n";
    };
    WriteIni(File("1:Destino0", "", section(mute.port())));
    Start();
    ASSERT_TRUE(test::WaitFor([&] { return ListeningOn("127.0.0.1", port_); })) << Err();
    test::RawMaster raw;
    ASSERT_TRUE(raw.Connect(port_));
    // Two blocks, so that the second does not ride on the first.
    ASSERT_TRUE(raw.Send(test::ReadRequest(1, 3, 0, 1) + test::ReadRequest(2, 3, 1, 1)));
    // One at the device, one queued behind it (one request at a time).
    ASSERT_TRUE(test::WaitFor([&] { return mute.RequestCount() == 1; }));
    ASSERT_TRUE(test::WaitFor([&] {
        const std::string log = LineLog(0);
        return log.find("EN COLA TID 2") != std::string::npos;
    })) << LineLog(0);

    WriteIni(File("1:Destino0", "", section(a_.port())));
    EXPECT_EQ(Reload(),
              "RECARGA: 1 sin cambios, 1 reiniciada (Linea0), 0 nuevas, 0 retiradas; destinos: 0 "
              "sin cambios, 1 reiniciado (Destino0), 0 nuevos, 0 retirados");
    EXPECT_EQ(raw.Read(18, std::chrono::seconds(30)),
              std::string("\x00\x01\x00\x00\x00\x03\x01\x83\x0B"
                          "\x00\x02\x00\x00\x00\x03\x01\x83\x0A",
                          18));
    EXPECT_TRUE(raw.WaitClosed(std::chrono::seconds(30)));
    EXPECT_EQ(mute.RequestCount(), 1u);
    test::ModbusMaster master;
    ASSERT_TRUE(test::WaitFor([&] {
        master = ConnectTo("127.0.0.1");
        return master != nullptr;
    }));
    ExpectWriteReaches(master, 1, kA);
    Stop();
}

}  // namespace
