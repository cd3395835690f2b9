// Tests of the line set: which lines a configuration file yields and the
// status line each shows, loading only once, starting and stopping all lines
// with the states they pass through, the state texts, and the two level
// commands that override every line's configured level.
//
// Every test builds its own CRuntime on a configuration file in a temporary
// directory, with short stop waits so that stopping lines stays quick.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "lines/linea.h"
#include "lines/runtime.h"
#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "relay/master/server.h"
#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

constexpr int kShortGraceMs = 20;
constexpr int kTestStopWaitMs = 5000;

RelayTimings FastTimings() {
    RelayTimings timings;
    timings.stopWaitMs = kTestStopWaitMs;
    timings.stopGraceMs = kShortGraceMs;
    return timings;
}

class LineSetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_EventosFile.m_Directorio = dir_.path();
        WM_REFRESH_STATUS.Install([this] { ++notified_; }, [this] { ++notified_; });
        runtime_.m_FicheroIni = dir_.File("QORVEX.INI");
    }
    void TearDown() override {
        runtime_.StopAll();
        WM_REFRESH_STATUS.Uninstall();
    }

    void WriteIni(const std::string& text) { test::WriteFile(runtime_.m_FicheroIni, text); }

    std::vector<int> LineNumbers() const {
        std::vector<int> numbers;
        for (const auto& linea : runtime_.m_Lineas) numbers.push_back(linea->m_NumLinea);
        return numbers;
    }

    std::vector<std::string> ServerTraces(int linea) const {
        return test::Traces(dir_.File(test::DayLogName(linea)), test::kServerTraceTag);
    }

    test::TempDir dir_;
    CRuntime runtime_{FastTimings()};
    std::atomic<int> notified_{0};
};

struct IniCase {
    const char* name;
    const char* ini;  // null: no file at all
    const char* status;
};

void PrintTo(const IniCase& c, std::ostream* os) {
    *os << c.name;
}

class LineSetLoadTest : public LineSetTest, public ::testing::WithParamInterface<IniCase> {};

// Loading reads sections Linea0, Linea1, ... up to the first that defines no
// line, keeps the enabled ones with their own section numbers, and the
// window then shows one status line for each.
TEST_P(LineSetLoadTest, LoadsTheEnabledLinesAndShowsTheirStatusLines) {
    if (GetParam().ini != nullptr) WriteIni(GetParam().ini);
    EXPECT_TRUE(runtime_.LoadConfig());
    EXPECT_EQ(runtime_.StatusText(), GetParam().status);
    EXPECT_EQ(notified_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LineSetLoadTest,
    ::testing::Values(
        IniCase{"DisabledFirstGapAndSectionsAfterTheGap",
                "[Opciones]\nm_IPPort=1502\n"
                "[Linea0]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=0\n"
                "[Linea1]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=192.168.0.20\n"
                "m_ClientPort=502\nm_Conexion=1\n"
                "[Linea2]\nm_ClientIPAddress=192.168.0.21\nm_Conexion=1\nm_ModoDesarrollo=1\n"
                "[Linea4]\nm_ListenIPAddress=127.0.0.4\nm_ClientIPAddress=192.168.0.24\n"
                "m_Conexion=1\n",
                " 1|[127.0.0.1:1502]>>[192.168.0.20:502]: INICIANDO...\n"
                " 2|[:1502]>>[192.168.0.21:80]<D>: INICIANDO...\n"},
        IniCase{"DefaultPortAndAllInterfaces",
                "[Linea0]\nm_ClientIPAddress=192.168.0.20\nm_ClientPort=502\nm_Conexion=1\n",
                " 0|[:502]>>[192.168.0.20:502]: INICIANDO...\n"},
        IniCase{"EnabledFlagKeptIn16Bits",
                "[Linea0]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=65536\n"
                "[Linea1]\nm_ClientIPAddress=10.0.0.2\nm_Conexion=65537\n",
                " 1|[:502]>>[10.0.0.2:80]: INICIANDO...\n"},
        IniCase{"NoLinea0", "[Linea1]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=1\n", ""},
        IniCase{"Linea0WithoutDevice",
                "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_Conexion=1\n"
                "[Linea1]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=1\n",
                ""},
        IniCase{"RoutesWithoutOwnDevice",
                "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_Conexion=1\n"
                "m_RutasUnidad=1:Destino0\n"
                "[Linea1]\nm_ListenIPAddress=127.0.0.2\nm_Conexion=1\n"
                "m_RutasUnidad=2:Destino0\nm_ConexionCompartida=1\n"
                "[Destino0]\nm_ClientIPAddress=10.0.0.9\n",
                " 0|[127.0.0.1:502]>>[sin dispositivo propio]: INICIANDO...\n"
                " 1|[127.0.0.2:502]>>[sin dispositivo propio]: INICIANDO...\n"
                " D0|[tcp 10.0.0.9:502]: TAREA CARGADA\n"},
        IniCase{"NoFile", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineSetTest, SecondLoadReadsNothingEvenWhenTheFileChanged) {
    WriteIni("[Linea0]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=1\n");
    ASSERT_TRUE(runtime_.LoadConfig());
    const std::string status = runtime_.StatusText();
    WriteIni(
        "[Opciones]\nm_IPPort=9999\n[Linea0]\nm_ClientIPAddress=10.0.0.9\nm_Conexion=1\n"
        "[Linea1]\nm_ClientIPAddress=10.0.0.8\nm_Conexion=1\n");

    EXPECT_FALSE(runtime_.LoadConfig());
    EXPECT_EQ(runtime_.StatusText(), status);
    EXPECT_EQ(LineNumbers(), std::vector<int>{0});
    EXPECT_EQ(notified_, 1);
}

// [Opciones] is read once by the load; the backlog reaches every line
// through its settings, and a value a strict key cannot take leaves the
// default with one record, while the lines still load.
TEST_F(LineSetTest, CommonSettingsReachTheLinesAndBadOnesKeepTheirDefault) {
    struct OpcionesCase {
        const char* name;
        const char* opciones;
        int backlog;
        int diasLog;
        std::vector<std::string> records;
    };
    const std::vector<OpcionesCase> cases = {
        {"valid", "m_Backlog=64\nm_DiasLog=3\n", 64, 3, {}},
        {"zero backlog is the default", "m_Backlog=0\n", kListenBacklog, 0, {}},
        {"bad backlog and days",
         "m_Backlog=64k\nm_DiasLog=-1\n",
         kListenBacklog,
         0,
         {"ERROR <CONFIGURACION> Opciones: m_Backlog=64k no valido (0 a 1048576); se usa el valor "
          "por omision (4096)",
          "ERROR <CONFIGURACION> Opciones: m_DiasLog=-1 no valido (0 a 36500); se conservan todos "
          "los registros"}},
    };
    for (const OpcionesCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        g_EventosFile.m_Directorio = dir.path();
        CRuntime runtime(FastTimings());
        runtime.m_FicheroIni = dir.File("QORVEX.INI");
        test::WriteFile(runtime.m_FicheroIni,
                        std::string("[Opciones]\n") + c.opciones +
                            "[Linea0]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=1\n"
                            "[Linea1]\nm_ClientIPAddress=10.0.0.2\nm_Conexion=1\n");
        ASSERT_TRUE(runtime.LoadConfig());
        ASSERT_EQ(runtime.m_Lineas.size(), 2u);
        for (const auto& linea : runtime.m_Lineas)
            EXPECT_EQ(ListenBacklog(linea->m_Server.m_Backlog), c.backlog);
        EXPECT_EQ(runtime.m_DiasLog, c.diasLog);
        std::vector<std::string> errors;
        for (const std::string& message :
             test::ReadMessages(dir.File(test::DayLogName(kMainLogIndex))))
            if (message.rfind("ERROR", 0) == 0) errors.push_back(message);
        EXPECT_EQ(errors, c.records);
        g_EventosFile.CloseFiles();
    }
    g_EventosFile.m_Directorio = dir_.path();
}

// Two lines on two loopback addresses at the common port, relaying to a port
// where nothing listens (no master connects here).
class RunningLineSetTest : public LineSetTest {
  protected:
    void SetUp() override {
        LineSetTest::SetUp();
        port_ = test::FreeLoopbackPort();
        const int device = test::FreeLoopbackPort();
        WriteIni("[Opciones]\nm_IPPort=" + std::to_string(port_) +
                 "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                 "m_ClientPort=" +
                 std::to_string(device) +
                 "\nm_Conexion=1\n"
                 "[Linea1]\nm_ListenIPAddress=127.0.0.2\nm_ClientIPAddress=127.0.0.1\n"
                 "m_ClientPort=" +
                 std::to_string(device) + "\nm_Conexion=1\n");
        ASSERT_TRUE(runtime_.LoadConfig());
        ASSERT_EQ(LineNumbers(), (std::vector<int>{0, 1}));
    }

    std::vector<int> States() const {
        std::vector<int> states;
        for (const auto& linea : runtime_.m_Lineas) states.push_back(linea->m_Server.m_Estado);
        return states;
    }

    bool AllShow(const std::string& text) const {
        for (const auto& linea : runtime_.m_Lineas) {
            std::string status;
            linea->GetStatusText(status);
            if (!status.ends_with(": " + text + "\n")) return false;
        }
        return true;
    }

    int port_ = 0;
};

TEST_F(RunningLineSetTest, StopAllBeforeTheFirstStartLeavesEveryLineStopping) {
    runtime_.StopAll();
    EXPECT_EQ(States(), (std::vector<int>{kEstadoParar, kEstadoParar}));
    EXPECT_TRUE(AllShow("PARAR TAREA"));
    for (const auto& linea : runtime_.m_Lineas) EXPECT_EQ(linea->m_Server.m_pThread, nullptr);
}

TEST_F(RunningLineSetTest, StartAllStartsEachLineOnceAndStopAllStopsThemAll) {
    runtime_.StartAll();
    EXPECT_EQ(States(), (std::vector<int>{kEstadoCargada, kEstadoCargada}));
    EXPECT_TRUE(AllShow("TAREA CARGADA"));
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));
    std::vector<const platform::Thread*> threads;
    for (const auto& linea : runtime_.m_Lineas) threads.push_back(linea->m_Server.m_pThread.get());
    const int notified = notified_;

    // Every tick calls StartAll: running lines get no second thread, no new
    // state and no notification.
    runtime_.StartAll();
    for (std::size_t i = 0; i < threads.size(); ++i)
        EXPECT_EQ(runtime_.m_Lineas[i]->m_Server.m_pThread.get(), threads[i]);
    EXPECT_EQ(States(), (std::vector<int>{kEstadoCargada, kEstadoCargada}));
    EXPECT_EQ(notified_, notified);

    runtime_.StopAll();
    EXPECT_EQ(States(), (std::vector<int>{kEstadoParada, kEstadoParada}));
    EXPECT_TRUE(AllShow("TAREA PARADA"));
    EXPECT_FALSE(test::IsListening(port_));
}

// A line that routes units to a target shows that target's trouble while it
// lasts: here a serial port that is not there. A line without routes keeps
// its own state.
TEST_F(LineSetTest, ALineShowsTheStateOfATargetItRoutesTo) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    const int port = test::FreeLoopbackPort();
    const std::string lines =
        "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" + std::to_string(device.port()) +
        "\nm_Conexion=1\n";
    WriteIni("[Opciones]\nm_IPPort=" + std::to_string(port) +
             "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\n" + lines +
             "m_RutasUnidad=1:Destino0\n[Linea1]\nm_ListenIPAddress=127.0.0.2\n" + lines +
             "[Destino0]\nm_Tipo=rtu\nm_PuertoSerie=" + dir_.File("ttyNONE") + "\n");
    ASSERT_TRUE(runtime_.LoadConfig());
    ASSERT_EQ(runtime_.m_Destinos.size(), 1u);
    runtime_.StartAll();
    // Line 0 itself listening (line 1 has the same port on another address).
    test::RawMaster master;
    ASSERT_TRUE(test::WaitFor([&] {
        master = test::RawMaster();
        return master.Connect(port);
    }));
    ASSERT_TRUE(master.Send(test::ReadRequest(5, 3, 0, 1)));
    // 0x0A: the path is not there.
    EXPECT_EQ(master.Read(9), std::string("\x00\x05\x00\x00\x00\x03\x01\x83\x0A", 9));
    std::string status;
    runtime_.m_Lineas[0]->GetStatusText(status);
    EXPECT_TRUE(status.ends_with(": EL R7K NO CONECTA\n")) << status;
    runtime_.m_Lineas[1]->GetStatusText(status);
    EXPECT_TRUE(status.ends_with(": TAREA CARGADA\n")) << status;
    EXPECT_EQ(device.RequestCount(), 0u);
    // The target's own status line follows the lines', and a stop shows on
    // it as on theirs.
    const std::string target = " D0|[rtu " + dir_.File("ttyNONE") + "]: ";
    EXPECT_TRUE(runtime_.StatusText().ends_with(": TAREA CARGADA\n" + target +
                                                "EL R7K NO CONECTA\n"))
        << runtime_.StatusText();
    runtime_.StopAll();
    EXPECT_TRUE(runtime_.StatusText().ends_with(": TAREA PARADA\n" + target + "TAREA PARADA\n"))
        << runtime_.StatusText();
}

// A reload matches the targets by their settings, whatever their section
// numbers, and restarts a line only when its routes send a unit elsewhere
// than before (or to a target that restarts). The running set: Destino0 at
// 10.0.0.5, Destino1 at 10.0.0.6; Linea0 routes 1 to the first and 7 to the
// second, Linea1 routes 3 to the first.
TEST_F(LineSetTest, AReloadMatchesTargetsByTheirSettings) {
    const auto target = [](int n, const char* address) {
        return "[Destino" + std::to_string(n) + "]\nm_ClientIPAddress=" + address + "\n";
    };
    const auto lines = [](const std::string& routes0, const std::string& routes1) {
        return "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=10.0.0.1\n"
               "m_Conexion=1\nm_RutasUnidad=" +
               routes0 +
               "\n[Linea1]\nm_ListenIPAddress=127.0.0.2\nm_ClientIPAddress=10.0.0.1\n"
               "m_Conexion=1\nm_RutasUnidad=" +
               routes1 + "\n";
    };
    struct Case {
        const char* what;
        std::string file;
        std::vector<int> kept;  // per section of the file: the running target, or -1
        std::vector<int> restarted;
        const char* summary;  // the part of the reload's record on the targets
    };
    const Case cases[] = {
        {"as it runs",
         lines("1:Destino0,7:Destino1", "3:Destino0") + target(0, "10.0.0.5") +
             target(1, "10.0.0.6"),
         {0, 1},
         {},
         "destinos: 2 sin cambios, 0 reiniciados, 0 nuevos, 0 retirados"},
        // Renumbered, the routes renumbered to match: nothing restarts.
        {"swapped, routes kept in meaning",
         lines("1:Destino1,7:Destino0", "3:Destino1") + target(0, "10.0.0.6") +
             target(1, "10.0.0.5"),
         {1, 0},
         {},
         "destinos: 2 sin cambios, 0 reiniciados, 0 nuevos, 0 retirados"},
        // Renumbered, the routes as they were: they now send the units to
        // the other target, so both lines restart.
        {"swapped, routes as written",
         lines("1:Destino0,7:Destino1", "3:Destino0") + target(0, "10.0.0.6") +
             target(1, "10.0.0.5"),
         {1, 0},
         {0, 1},
         "destinos: 2 sin cambios, 0 reiniciados, 0 nuevos, 0 retirados"},
        {"one changed",
         lines("1:Destino0,7:Destino1", "3:Destino0") + target(0, "10.0.0.5") +
             target(1, "10.0.0.9"),
         {0, -1},
         {0},
         "destinos: 1 sin cambios, 1 reiniciado (Destino1), 0 nuevos, 0 retirados"},
        {"one added with a route",
         lines("1:Destino0,7:Destino1", "3:Destino0,4:Destino2") + target(0, "10.0.0.5") +
             target(1, "10.0.0.6") + target(2, "10.0.0.7"),
         {0, 1, -1},
         {1},
         "destinos: 2 sin cambios, 0 reiniciados, 1 nuevo (Destino2), 0 retirados"},
        {"one removed",
         lines("1:Destino0", "3:Destino0") + target(0, "10.0.0.5"),
         {0},
         {0},
         "destinos: 1 sin cambios, 0 reiniciados, 0 nuevos, 1 retirado (Destino1)"},
        // The first removed and the second moved up into its number: the
        // routes to Destino0 now reach what was Destino1.
        {"the first removed, the second renumbered",
         lines("7:Destino0", "3:Destino0") + target(0, "10.0.0.6"),
         {1},
         {0, 1},
         "destinos: 1 sin cambios, 0 reiniciados, 0 nuevos, 1 retirado (Destino0)"},
    };
    WriteIni(lines("1:Destino0,7:Destino1", "3:Destino0") + target(0, "10.0.0.5") +
             target(1, "10.0.0.6"));
    ASSERT_TRUE(runtime_.LoadConfig());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteIni(c.file);
        const ReloadPlan plan = runtime_.PlanReload(runtime_.ReadConfigFile());
        EXPECT_EQ(plan.destinoKept, c.kept);
        std::vector<int> restarted;
        for (const LineaConfig& config : plan.restarted) restarted.push_back(config.m_NumLinea);
        EXPECT_EQ(restarted, c.restarted);
        EXPECT_EQ(plan.unchanged.size() + plan.restarted.size(), 2u);
        EXPECT_TRUE(plan.needRestart.empty());
        EXPECT_NE(ReloadSummary(plan).find(c.summary), std::string::npos) << ReloadSummary(plan);
    }
}

// A target that is not used is never kept by a reload, whose file has been
// judged good: the same section is built again (its TLS files may have been
// mended since), and the line routed to it restarts with it.
TEST_F(LineSetTest, ATargetNotUsedIsBuiltAgain) {
    WriteIni(
        "[Linea0]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=1\nm_RutasUnidad=1:Destino0\n"
        "[Destino0]\nm_Tipo=bus\nm_ClientIPAddress=10.0.0.5\n");
    ASSERT_TRUE(runtime_.LoadConfig());
    ASSERT_EQ(runtime_.m_Destinos.size(), 1u);
    ASSERT_EQ(runtime_.m_Destinos[0]->Device(), nullptr);
    const ReloadPlan plan = runtime_.PlanReload(runtime_.ReadConfigFile());
    EXPECT_EQ(plan.destinoKept, std::vector<int>{-1});
    EXPECT_EQ(plan.destinosRestarted, std::vector<int>{0});
    EXPECT_EQ(plan.restarted.size(), 1u);
}

TEST_F(LineSetTest, EmptySetStartsAndStopsNothing) {
    ASSERT_TRUE(runtime_.LoadConfig());
    runtime_.StartAll();
    runtime_.StopAll();
    EXPECT_TRUE(runtime_.m_Lineas.empty());
    EXPECT_EQ(runtime_.StatusText(), "");
    EXPECT_EQ(notified_, 1);
}

TEST(LineStateTextTest, CodesOutsideTheTableAreShownAsUnknown) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {0, "INICIANDO..."},
        {8, "ERROR"},
        {14, "LA TAREA NO PAR\xD3 EN 20\""},
        {15, "ESTADO DESCONOCIDO 15"},
        {-1, "ESTADO DESCONOCIDO -1"},
        {INT_MIN, "ESTADO DESCONOCIDO -2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(EstadoText(c.code), c.text);
        CLinea linea;
        linea.m_NumLinea = 7;
        linea.m_Server.m_ClientIPAddress = "10.0.0.7";
        linea.m_Server.m_ClientPort = 502;
        linea.m_Server.m_IPPort = 502;
        linea.m_Server.m_Estado = c.code;
        std::string status;
        linea.GetStatusText(status);
        EXPECT_EQ(status, std::string(" 7|[:502]>>[10.0.0.7:502]: ") + c.text + "\n");
    }
}

// The two commands set levels 2 and 0 on every line whatever the file said.
// The marker shows at any level but 0; traces need a level above 1; and a
// level change is recorded only when the old level was tracing.
TEST_F(LineSetTest, LevelCommandsOverrideTheConfiguredLevel) {
    const int port = test::FreeLoopbackPort();
    WriteIni("[Opciones]\nm_IPPort=" + std::to_string(port) +
             "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
             "m_Conexion=1\nm_ModoDesarrollo=1\n");
    ASSERT_TRUE(runtime_.LoadConfig());
    const std::string lineFile = dir_.File(test::DayLogName(0));
    const std::string addresses = " 0|[127.0.0.1:" + std::to_string(port) + "]>>[127.0.0.1:80]";

    EXPECT_EQ(runtime_.StatusText(), addresses + "<D>: INICIANDO...\n");
    runtime_.StartAll();
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }));
    EXPECT_FALSE(test::FileExists(lineFile));

    runtime_.DesactivarDesarrollo();
    EXPECT_EQ(runtime_.StatusText(), addresses + ": TAREA CARGADA\n");
    runtime_.ActivarDesarrollo();
    EXPECT_EQ(runtime_.StatusText(), addresses + "<D>: TAREA CARGADA\n");
    EXPECT_FALSE(test::FileExists(lineFile));

    runtime_.ActivarDesarrollo();
    runtime_.DesactivarDesarrollo();
    EXPECT_EQ(ServerTraces(0),
              (std::vector<std::string>{"Modo desarrollo 2", "Modo desarrollo 0"}));
    EXPECT_EQ(runtime_.StatusText(), addresses + ": TAREA CARGADA\n");
}

}  // namespace
