// "qorvex --check": a table of QORVEX.INI texts against the warnings and the
// exit status they must give, and the switches of the real binary, which
// answer without starting anything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "lines/runtime.h"
#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "relay/io/session_loops.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The fields, as the cases below show them: whether the process may bind privileged ports, the
// first port that needs no privilege, the number of CPUs and the kernel's somaxconn.
constexpr CheckEnvironment kUnprivileged{false, 1024};
constexpr CheckEnvironment kCapable{true, 1024};
// With the CPUs and somaxconn fixed, the defaults in the report come out the same on every
// machine: 4 event loops, one per CPU, and a backlog of 4096.
constexpr CheckEnvironment kFourCpus{false, 1024, 4, 4096};

// One row of the table. The last three members have defaults, so a row may stop at its exit status
// or at the texts it needs; a row that only forbids texts gives an empty list for present first.
struct CheckCase {
    const char* name;
    std::string ini;
    // 0 for a report without warnings, 1 as soon as it holds a warning or an error. A note (NOTA)
    // leaves it at 0.
    int exitCode;
    std::vector<std::string> present = {};  // texts the report must hold
    // Forbidding "AVISO" is how a row claims that nothing at all was warned about; forbidding
    // "ERROR" claims that a finding stays a warning.
    std::vector<std::string> absent = {};   // texts it must not hold
    CheckEnvironment environment = kUnprivileged;
};

// Builds an enabled line's section. The port is a whole key line, so that a case can leave it out
// (""), empty it or repeat it. Extra keys go last, each with its own line feed.
std::string Line(int n, const std::string& listen, const std::string& port = "m_ClientPort=502\n",
                 const std::string& extra = "") {
    return "[Linea" + std::to_string(n) + "]\nm_ListenIPAddress=" + listen +
           "\nm_ClientIPAddress=10.0.0." + std::to_string(n + 1) + "\n" + port + "m_Conexion=1\n" +
           extra;
}

const std::string kOpciones = "[Opciones]\nm_IPPort=1502\n";

// Runs the check inside this process, once per row, and looks for pieces of text in the report
// rather than comparing it whole, so that a row states only what it is about and the rest of the
// report may change.
TEST(ConfigCheckTest, WarnsAboutLikelyMistakes) {
    const std::vector<CheckCase> cases = {
        {"clean file with every known key in any case",
         kOpciones + "M_DIASLOG=30\nm_Hilos=2\n" +
             Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_offsetcoils=1000\nm_TLS=0\n") +
             Line(1, "127.0.0.2"),
         0,
         {"[Linea0] escucha 127.0.0.1:1502 -> destino 10.0.0.1:502", "m_OffsetCoils=1000",
          "[Linea1] escucha 127.0.0.2:1502 -> destino 10.0.0.2:502", "m_DiasLog=30",
          "m_Hilos=2 (2 bucle(s) de eventos)", "Sin avisos."},
         {"AVISO"}},
        {"event loops, backlog and idle limit by default",
         kOpciones + Line(0, "127.0.0.1"),
         0,
         {"m_Hilos=0 (4 bucle(s) de eventos, uno por CPU)",
          "m_Backlog=4096 (cola de escucha de 4096)", "m_TiempoInactividad=10000"},
         {"AVISO", "sin l\xC3\xADmite", "somaxconn"},
         kFourCpus},
        {"idle limit 0 is none; a backlog beyond somaxconn is capped by the kernel",
         kOpciones + "m_Backlog=8192\n" +
             Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_TiempoInactividad=0\n") +
             Line(1, "127.0.0.2", "m_ClientPort=502\n", "m_TiempoInactividad=60000\n"),
         0,
         {"m_Backlog=8192 (cola de escucha de 4096: el n\xC3\xBA"
          "cleo la limita a net.core.somaxconn=4096)",
          "m_TiempoInactividad=0 (sin l\xC3\xADmite)", "m_TiempoInactividad=60000"},
         {"AVISO"},
         kFourCpus},
        {"negative event loops, backlog and idle limit are not valid values",
         kOpciones + "m_Hilos=-2\nm_Backlog=-1\n" +
             Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_TiempoInactividad=-5\n"),
         1,
         {"ERROR <CONFIGURACION> Opciones: m_Hilos=-2 no valido (0 a 1024); se usa un bucle de "
          "eventos por CPU\n",
          "ERROR <CONFIGURACION> Opciones: m_Backlog=-1 no valido (0 a 1048576); se usa el valor "
          "por omision (4096)\n",
          "ERROR <CONFIGURACION> Linea 0: m_TiempoInactividad=-5 no valido (0 a 86400000); la "
          "linea no escucha\n",
          "m_Hilos=0 (4 bucle(s) de eventos, uno por CPU)", "3 error(es). Sin avisos."},
         {"AVISO"},
         kFourCpus},
        {"original keys: what is read differs from what is written",
         "[Opciones]\nm_IPPort=70000\n" +
             Line(0, "127.0.0.1", "m_ClientPort=502x\n", "m_OffsetCoils=10k\n"),
         1,
         {"escucha en el puerto 4464",
          "AVISO: [Opciones] m_IPPort=70000 fuera de 1..65535: se usa el puerto 4464",
          "AVISO: [Linea0] m_ClientPort=502x no es un numero entero: se lee 502",
          "AVISO: [Linea0] m_OffsetCoils=10k no es un numero entero: se lee 10", "3 aviso(s)."},
         {"ERROR"}},
        {"a disabled line with a bad value is only a warning",
         kOpciones + Line(0, "127.0.0.1") +
             "[Linea1]\nm_ClientIPAddress=10.0.0.9\nm_Conexion=0\nm_TLS=si\n",
         1,
         {"AVISO: [Linea1] desactivada, con valores no validos: m_TLS=si no valido (0 o 1)"},
         {"ERROR"}},
        {"a key before any section is named with its line, counted in line feeds of a CR LF file",
         "; nota\r\nm_IPPort=1502\r\n" + kOpciones + Line(0, "127.0.0.1"),
         1,
         {"clave m_IPPort (l\xC3\xADnea 2) antes de la primera secci\xC3\xB3n: se ignora"}},
        {"disabled line is shown and not checked",
         kOpciones + Line(0, "127.0.0.1") + "[Linea1]\nm_ClientIPAddress=10.0.0.9\nm_Conexion=0\n",
         0,
         {"[Linea1] desactivada"},
         {"AVISO"}},
        {"missing client port means port 80",
         kOpciones + Line(0, "127.0.0.1", ""),
         1,
         {"destino 10.0.0.1:80", "[Linea0] sin m_ClientPort: el destino usa el puerto 80"}},
        {"empty client port counts as missing",
         kOpciones + Line(0, "127.0.0.1", "m_ClientPort=\n"),
         1,
         {"[Linea0] sin m_ClientPort"}},
        {"unknown key names the closest known one",
         kOpciones + Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_OfsetCoils=5\n"),
         1,
         {"clave desconocida m_OfsetCoils en [Linea0] (l\xC3\xADnea 8): \xC2\xBFquiso decir "
          "m_OffsetCoils?"}},
        {"unknown key in Opciones",
         "[Opciones]\nm_IPPort=1502\nm_PuertoMetrica=9100\n" + Line(0, "127.0.0.1"),
         1,
         {"clave desconocida m_PuertoMetrica en [Opciones]", "quiso decir m_PuertoMetricas?"}},
        {"line key in Opciones",
         kOpciones + "m_ClientPort=502\n" + Line(0, "127.0.0.1"),
         1,
         {"clave desconocida m_ClientPort en [Opciones] (l\xC3\xADnea 3): es de las secciones "
          "[Linea<n>]"}},
        {"unknown section",
         kOpciones + Line(0, "127.0.0.1") + "[Opcion]\nm_IPPort=502\n",
         1,
         {"secci\xC3\xB3n desconocida [Opcion]"}},
        {"section after the end of the list is never read",
         kOpciones + Line(0, "127.0.0.1") + Line(2, "127.0.0.3"),
         1,
         {"[Linea2] (l\xC3\xADnea 8) no se lee: la lista de l\xC3\xADneas termina en [Linea1]"},
         {"escucha 127.0.0.3"}},
        {"leading zero in a section number",
         kOpciones + Line(0, "127.0.0.1") + "[Linea01]\n",
         1,
         {"secci\xC3\xB3n desconocida [Linea01]"}},
        {"repeated section and key: the first counts",
         kOpciones + Line(0, "127.0.0.1", "m_ClientPort=502\nm_ClientPort=503\n") +
             "[LINEA0]\nm_ClientPort=504\n",
         1,
         {"destino 10.0.0.1:502",
          "clave m_ClientPort repetida en [Linea0] (l\xC3\xADnea 7): vale la primera (l\xC3\xADnea "
          "6)",
          "secci\xC3\xB3n [LINEA0] (l\xC3\xADnea 9) repetida"}},
        {"offsets outside 0..65535",
         kOpciones +
             Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_OffsetInputs=-1\nm_OffsetCoils=65536\n"),
         1,
         {"m_OffsetInputs=-1 fuera de 0..65535", "m_OffsetCoils=65536 fuera de 0..65535"}},
        {"offsets at the bounds are fine",
         kOpciones +
             Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_OffsetInputs=0\nm_OffsetCoils=65535\n"),
         0,
         {},
         {"AVISO"}},
        {"every interface collides with any address",
         kOpciones + Line(0, "") + Line(1, "127.0.0.2"),
         1,
         {"[Linea0] y [Linea1] escuchan en la misma direcci\xC3\xB3n (*:1502 y 127.0.0.2:1502)"}},
        {"a disabled line does not collide",
         kOpciones + Line(0, "127.0.0.1") +
             "[Linea1]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=10.0.0.9\n"
             "m_ClientPort=502\nm_Conexion=0\n",
         0,
         {},
         {"AVISO"}},
        {"listen address not dotted decimal",
         kOpciones + Line(0, "localhost") + Line(1, "127.0.0.010") + Line(2, "127.1"),
         1,
         {"m_ListenIPAddress=localhost no es una direcci\xC3\xB3n IPv4",
          "m_ListenIPAddress=127.0.0.010 no es", "m_ListenIPAddress=127.1 no es"}},
        // The right to bind is of the machine, not of the file: a note.
        {"privileged port without the capability",
         "[Opciones]\nm_IPPort=502\n" + Line(0, "127.0.0.1"),
         0,
         {"NOTA: el puerto 502 necesita root o la capacidad CAP_NET_BIND_SERVICE",
          "Sin avisos. 1 nota(s)."},
         {"AVISO"}},
        {"privileged port with the capability",
         "[Opciones]\nm_IPPort=502\n" + Line(0, "127.0.0.1"),
         0,
         {},
         {"AVISO"},
         kCapable},
        {"the port is the low 16 bits of m_IPPort",
         "[Opciones]\nm_IPPort=66038\n" + Line(0, "127.0.0.1"),
         1,
         {"escucha en el puerto 502", "el puerto 502 necesita"}},
        {"port below a lowered unprivileged start",
         "[Opciones]\nm_IPPort=502\n" + Line(0, "127.0.0.1"),
         0,
         {},
         {"AVISO"},
         CheckEnvironment{false, 80}},
        {"missing m_IPPort is 502", Line(0, "127.0.0.1"), 0, {"NOTA: el puerto 502 necesita"}},
        {"no line runs", kOpciones, 1, {"ninguna l\xC3\xADnea se ejecuta"}},
        {"empty file", "", 1, {"ninguna l\xC3\xADnea se ejecuta"}},
        {"metrics on an address that is not this host's",
         "[Opciones]\nm_IPPort=1502\nm_PuertoMetricas=9100\nm_DireccionMetricas=192.0.2.1\n" +
             Line(0, "127.0.0.1"),
         1,
         {"m_PuertoMetricas=9100 (m\xC3\xA9tricas en http://192.0.2.1:9100/metrics)",
          "NO SE PUEDEN SERVIR LAS METRICAS EN 192.0.2.1:9100 (Cannot assign requested address)"}},
        {"metrics address not an address",
         "[Opciones]\nm_IPPort=1502\nm_PuertoMetricas=9100\nm_DireccionMetricas=todas\n" +
             Line(0, "127.0.0.1"),
         1,
         {"ERROR <CONFIGURACION> Opciones: m_DireccionMetricas=todas no valido (direccion IPv4 "
          "a.b.c.d); no se sirven las metricas",
          "m_PuertoMetricas=0 (m\xC3\xA9tricas desactivadas)"}},
        {"two lines on one address are an error",
         kOpciones + Line(0, "127.0.0.3") + Line(1, "127.0.0.3"),
         1,
         {"ERROR: [Linea0] y [Linea1] escuchan en la misma direcci\xC3\xB3n", "1 error(es)."}},
        // A bus line listens on its port: two on one port collide, and one
        // never collides with a line on every interface.
        {"two bus lines on one serial port are an error",
         kOpciones +
             Line(0, "", "m_ClientPort=502\n", "m_Tipo=rtu\nm_PuertoSerie=/dev/null\nm_Unidades=5\n") +
             Line(1, "", "m_ClientPort=502\n", "m_Tipo=ascii\nm_PuertoSerie=/dev/null\nm_Unidades=6\n"),
         1,
         {"[Linea0] escucha en el bus rtu /dev/null 19200 8E1 como m_Unidades=5",
          "[Linea0] tipo: bus rtu", "[Linea1] tipo: bus ascii",
          "ERROR: [Linea0] y [Linea1] usan el mismo puerto serie (/dev/null)",
          "ERROR <PUERTO SERIE> Linea 0: m_PuertoSerie=/dev/null no es un puerto serie"},
         {"misma direcci"}},
        {"a bus line beside a line on every interface",
         kOpciones + Line(0, "") +
             Line(1, "", "m_ClientPort=502\n", "m_Tipo=rtu\nm_PuertoSerie=/dev/null\nm_Unidades=5\n"),
         1,
         {"[Linea1] escucha en el bus rtu /dev/null"},
         {"misma direcci", "mismo puerto serie"}},
        // What a reload refuses is a warning here, and the status says so.
        {"a file cut at its end",
         kOpciones + Line(0, "127.0.0.1") + "m_SoloLect",
         1,
         {"AVISO: l\xC3\xADnea 8 de [Linea0]: \"m_SoloLect\" no es clave=valor",
          "AVISO: el fichero no termina en fin de l\xC3\xADnea: la l\xC3\xADnea 8",
          "2 aviso(s)."}},
        {"a misspelt key is named with the one it resembles",
         kOpciones + Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_ConexionCompatida=1\n"),
         1,
         {"AVISO: clave desconocida m_ConexionCompatida en [Linea0] (l\xC3\xADnea 8): "
          "\xC2\xBFquiso decir m_ConexionCompartida?"}},
        {"each line's kind and each target",
         kOpciones + Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_ConexionCompartida=1\n") +
             Line(1, "127.0.0.2", "m_ClientPort=502\n", "m_RutasUnidad=1-5:Destino0\n") +
             Line(2, "127.0.0.3") +
             Line(3, "127.0.0.4", "m_ClientPort=502\n",
                  "m_TLS=1\nm_Certificado=/nonexistent/c.pem\nm_ClavePrivada=/nonexistent/k.pem\n") +
             Line(4, "127.0.0.5", "m_ClientPort=502\n", "m_Tipo=udp\nm_RutasUnidad=7:Destino1\n") +
             "[Destino0]\nm_ClientIPAddress=10.0.0.9\nm_ClientPort=1502\n" +
             "[Destino1]\nm_Tipo=udp\nm_ClientIPAddress=10.0.0.8\nm_ClientPort=502\n",
         1,
         {"[Linea0] tipo: compartida\n", "[Linea1] tipo: rutas, m_RutasUnidad=1-5:Destino0\n",
          "[Linea2] tipo: sencilla\n", "[Linea3] tipo: TLS\n",
          "[Linea4] tipo: udp (sin sesiones: m_TiempoInactividad no se usa), rutas, "
          "m_RutasUnidad=7:Destino1\n",
          "[Destino0] tcp 10.0.0.9:1502, m_TiempoRespuesta=1000",
          "[Destino1] udp 10.0.0.8:502, m_TiempoRespuesta=1000",
          "ERROR <CONFIGURACION DE SEGURIDAD> Linea 3: TLS hacia los maestros", "1 error(es)."}},
        {"a line without an own device says so, not an empty address",
         kOpciones +
             "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_Conexion=1\n"
             "m_RutasUnidad=1:Destino0\nm_ConexionCompartida=1\n" +
             "[Destino0]\nm_ClientIPAddress=10.0.0.9\n",
         0,
         {"[Linea0] escucha 127.0.0.1:1502 sin dispositivo propio (solo rutas), m_OffsetInputs="},
         {"-> destino :", ":80"}},
        {"CR LF file with comments and blanks",
         "; comentario\r\n[Opciones]\r\n  m_IPPort = 1502 \r\n\r\n[Linea0]\r\n"
         "m_ListenIPAddress=127.0.0.1\r\nm_ClientIPAddress=10.0.0.1\r\n; m_Otra=1\r\n"
         "m_ClientPort=502\r\nm_Conexion=1\r\n",
         0,
         {"escucha 127.0.0.1:1502 -> destino 10.0.0.1:502"},
         {"AVISO"}},
    };
    // One directory and one file name serve all rows: each row writes its text over the one
    // before, so rows must not count on what an earlier one left.
    test::TempDir dir;
    for (const CheckCase& c : cases) {
        const std::string path = dir.File("QORVEX.INI");
        test::WriteFile(path, c.ini);
        // The environment is handed in rather than asked of the machine, so the rows on privileged
        // ports give the same result whether the tests run as root or not.
        const CheckResult result = CheckConfiguration(path, c.environment);
        // Not fatal, so one wrong row does not hide the others; the row's name and the whole
        // report are printed, since the loop gives no other hint of which row failed.
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.report;
        for (const std::string& text : c.present)
            EXPECT_NE(result.report.find(text), std::string::npos)
                << c.name << ": no \"" << text << "\" in\n"
                << result.report;
        // An empty list checks nothing, so a row that leaves it out says nothing about further
        // warnings in its report.
        for (const std::string& text : c.absent)
            EXPECT_EQ(result.report.find(text), std::string::npos)
                << c.name << ": unexpected \"" << text << "\" in\n"
                << result.report;
    }
}

// Nothing is written to the directory, so the first path names a file that does not exist; the
// second is the directory itself, which exists but cannot be read as a file. Both must give the
// same status, distinct from the 1 of a file with mistakes.
TEST(ConfigCheckTest, MissingOrUnreadableFileGivesStatusTwo) {
    test::TempDir dir;
    EXPECT_EQ(CheckConfiguration(dir.File("QORVEX.INI"), kCapable).exitCode, kCheckUnreadable);
    EXPECT_EQ(CheckConfiguration(dir.path(), kCapable).exitCode, kCheckUnreadable);
}

// The real binary: the switches answer on standard output with their exit
// status and leave no log record in the working directory.
class CommandLineTest : public ::testing::Test {
  protected:
    // Runs the binary to its end; returns its exit status.
    int Run(const std::vector<std::string>& args) {
        // The expectations below are the non-fatal kind because Google Test's ASSERT macros return
        // without a value and so cannot be used in a function that returns int.
        const auto child = install_.Start(args, {"PATH=/usr/bin:/bin"});
        EXPECT_TRUE(child->Started());
        // Waits before the status is read, and so before a test looks at the output: once Run
        // returns, the process has written all it will write.
        EXPECT_TRUE(child->WaitExit());
        return child->ExitStatus();
    }
    // A path, not the text: the tests pass it to ReadFile, and do so right after the run whose
    // output they want.
    std::string Out() const { return install_.Out(); }
    std::string Err() const { return install_.Err(); }
    // Google Test makes a new fixture object for each test, so each test has an installation of
    // its own and no file passes from one to the next.
    test::RelayInstall install_;
};

TEST_F(CommandLineTest, SwitchesAnswerAndStartNothing) {
    EXPECT_EQ(Run({"--version"}), 0);
    // Compared whole, line feed included, so that a stray message on standard output would fail it
    // too.
    EXPECT_EQ(test::ReadFile(Out()), "qorvex 1.1\n");

    EXPECT_EQ(Run({"--help"}), 0);
    const std::string help = test::ReadFile(Out());
    EXPECT_NE(help.find("--check [FICHERO]"), std::string::npos) << help;
    EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 24) << "more than one screen";

    // Beside the binary, as a start reads it.
    test::WriteFile(install_.Ini(), kOpciones + Line(0, "127.0.0.1", "", "m_ModoDesarrollo=2\n"));
    // Without a path the check must find the file beside the binary. The 1 comes from the port
    // line left out above, which is a warning, and the path in the report shows which file was
    // read.
    EXPECT_EQ(Run({"--check"}), 1);
    const std::string report = test::ReadFile(Out());
    EXPECT_NE(report.find(install_.Ini()), std::string::npos) << report;
    EXPECT_NE(report.find("sin m_ClientPort"), std::string::npos) << report;

    // A named file instead.
    test::WriteFile(install_.File("other.ini"), kOpciones + Line(0, "127.0.0.1"));
    // The file beside the binary still has its warning and would give 1, so the 0 shows that the
    // named file was read in its place.
    EXPECT_EQ(Run({"--check", install_.File("other.ini")}), 0);

    // An unreadable file has its own status, and its message goes to standard error rather than
    // into a report.
    EXPECT_EQ(Run({"--check", install_.File("missing.ini")}), 2);
    EXPECT_NE(test::ReadFile(Err()).find("no se puede leer"), std::string::npos);

    // Last on purpose: it covers every run above, the failed one included. A log file or any other
    // left in the working directory would show here.
    EXPECT_TRUE(fs::is_empty(install_.work()));
}

// --check against a start of the same file: whatever keeps a line from
// listening at start is an error of the check, with the very record the
// start writes to the main log. The check runs as the real binary; the start
// is the line set in this process, on a port of its own.
class StopLoopsAtEnd : public ::testing::Environment {
  public:
    // Google Test calls this once, after the last test of the program, so the event loops that the
    // starts below use are stopped when no test can need them any more.
    void TearDown() override { SessionLoops::Shutdown(); }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests, as Google Test requires. Google Test owns the object and deletes it, so it must not be
// deleted here.
const auto* const g_StopLoops = ::testing::AddGlobalTestEnvironment(new StopLoopsAtEnd);

// Adds to the binary's runs what a start in this process needs: the global event log pointed at
// this test's directory, and a way to read the errors a start has just written there.
class CheckAgreesWithStartTest : public CommandLineTest {
  protected:
    void SetUp() override {
        CommandLineTest::SetUp();
        // The log is global to the process while the installation belongs to one test, so each
        // test points the log at its own directory before anything is started.
        g_EventosFile.m_Directorio = install_.work();
        // Both callbacks are empty: there is no window here to refresh.
        WM_REFRESH_STATUS.Install([] {}, [] {});
    }
    // Undoes SetUp while install_ still exists, as members are destroyed only after TearDown. The
    // files are closed before the directory is forgotten, so that the next test's log starts with
    // none of this one's open.
    void TearDown() override {
        WM_REFRESH_STATUS.Uninstall();
        g_EventosFile.CloseFiles();
        g_EventosFile.m_Directorio.clear();
    }
    std::string MainLog() const { return install_.MainLog(); }
    // The error records written since the last call (the event loops'
    // start has its own record, once per process).
    std::vector<std::string> NewErrors() {
        // Reads the whole log again and skips the messages already seen. With mark_ at 2 and five
        // messages in the log, the ones at 2, 3 and 4 are looked at.
        const std::vector<std::string> all = test::ReadMessages(MainLog());
        std::vector<std::string> fresh;
        // rfind with position 0 can only match at the start, so this keeps the messages that begin
        // with ERROR and passes over those that merely contain it.
        for (std::size_t i = mark_; i < all.size(); ++i)
            if (all[i].rfind("ERROR", 0) == 0) fresh.push_back(all[i]);
        // Moves past the messages that were not errors as well; what one call has skipped does not
        // come back in the next.
        mark_ = all.size();
        return fresh;
    }
    std::size_t mark_ = 0;
};

// Unlike Line, this section is really started, so its device address is loopback too, with a port
// that was free when asked for, and a start has no reason to reach another host. The keys under
// test come last, each with its line feed.
std::string ListeningLine(const std::string& keys) {
    return "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
           std::to_string(test::FreeLoopbackPort()) + "\nm_Conexion=1\n" + keys;
}

// Gives one file to both sides, first to the check as the real binary and then to a start in this
// process, and requires the start's single error record to stand word for word in the check's
// report.
TEST_F(CheckAgreesWithStartTest, WhatKeepsALineFromListeningIsACheckErrorWithTheSameRecord) {
    struct AgreeCase {
        const char* name;
        std::string keys;
        std::string record;  // the whole record, or its start where another part words it
    };
    // Never created. Its path is part of the record expected for the TLS case, where the same
    // missing file is given for all three keys and the certificate is the one the record names.
    const std::string missing = install_.File("missing.pem");
    // Each row spoils one setting of an otherwise valid line, so that exactly one record is
    // expected. Texts whose details are worded elsewhere are given only up to the key's name.
    const std::vector<AgreeCase> cases = {
        {"a CIDR prefix beyond 32", "m_MaestrosPermitidos=10.1.0.0/33\n",
         "ERROR <CONFIGURACION DE SEGURIDAD> Linea 0: m_MaestrosPermitidos"},
        {"an address part beyond 255", "m_MaestrosPermitidos=192.168.1.300\n",
         "ERROR <CONFIGURACION DE SEGURIDAD> Linea 0: m_MaestrosPermitidos"},
        {"a write rule that is no rule", "m_EscriturasPermitidas=banana\n",
         "ERROR <CONFIGURACION DE SEGURIDAD> Linea 0: m_EscriturasPermitidas"},
        {"a write rule on a read function", "m_EscriturasPermitidas=3:0-10\n",
         "ERROR <CONFIGURACION DE SEGURIDAD> Linea 0: m_EscriturasPermitidas"},
        {"TLS with a missing certificate",
         "m_TLS=1\nm_Certificado=" + missing + "\nm_ClavePrivada=" + missing + "\nm_CA=" + missing +
             "\n",
         "ERROR <CONFIGURACION DE SEGURIDAD> Linea 0: TLS hacia los maestros: no se puede leer el "
         "certificado " +
             missing},
        {"TLS on a UDP line", "m_Tipo=udp\nm_TLS=1\n",
         "ERROR <CONFIGURACION DE SEGURIDAD> Linea 0: m_TLS=1 solo vale con m_Tipo=tcp"},
        {"a unit after the idle limit", "m_TiempoInactividad=30s\n",
         "ERROR <CONFIGURACION> Linea 0: m_TiempoInactividad=30s no valido (0 a 86400000); la "
         "linea no escucha"},
        {"a flag written as a word", "m_TLS=yes\n",
         "ERROR <CONFIGURACION> Linea 0: m_TLS=yes no valido (0 o 1); la linea no escucha"},
        {"requests in flight beyond the range", "m_PeticionesEnVuelo=65536\n",
         "ERROR <CONFIGURACION> Linea 0: m_PeticionesEnVuelo=65536 no valido (1 a 255); la linea "
         "no escucha"},
    };
    for (const AgreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port for each row, so that the test for a listener further down cannot be answered
        // by something an earlier row started.
        const int port = test::FreeLoopbackPort();
        const std::string ini = install_.File("case.ini");
        test::WriteFile(
            ini, "[Opciones]\nm_IPPort=" + std::to_string(port) + "\n" + ListeningLine(c.keys));

        // Run first, while nothing of this row has started. The check leaves no record in the log,
        // so the errors read below are the start's alone.
        EXPECT_EQ(Run({"--check", ini}), 1);
        const std::string report = test::ReadFile(Out());

        CRuntime runtime;
        runtime.m_FicheroIni = ini;
        // A line with a bad value does not make the load fail: the file is read and the line
        // refused on its own. Fatal, because there would be nothing to start otherwise.
        ASSERT_TRUE(runtime.LoadConfig());
        runtime.StartAll();
        // The refused line stays in the list, in the error state, rather than being dropped.
        // Fatal, because the next line takes element 0.
        ASSERT_EQ(runtime.m_Lineas.size(), 1u);
        EXPECT_EQ(runtime.m_Lineas[0]->m_Server.m_Estado.load(), kEstadoError);
        EXPECT_FALSE(test::IsListening(port));
        const std::vector<std::string> records = NewErrors();
        // Exactly one: a second record would mean the same mistake is told twice, or that the row
        // has another one. Fatal, because records[0] is used next.
        ASSERT_EQ(records.size(), 1u) << report;
        // Only the start of the record is known to the row; this ties the record to the intended
        // mistake, and the comparison with the report below covers the rest of its text.
        EXPECT_EQ(records[0].rfind(c.record, 0), 0u) << records[0];
        // The line feeds on both sides require the record to be a whole line of the report, with
        // nothing put before or after it.
        EXPECT_NE(report.find("\n" + records[0] + "\n"), std::string::npos) << records[0] << "\n"
                                                                            << report;
        runtime.StopAll();
    }
}

// The metrics endpoint on the lines' port: the start writes why it serves
// no metrics and the line listens; the check writes the same record.
TEST_F(CheckAgreesWithStartTest, MetricsOnTheLinesPortGiveWay) {
    const int port = test::FreeLoopbackPort();
    const std::string ini = install_.File("metrics.ini");
    test::WriteFile(ini, "[Opciones]\nm_IPPort=" + std::to_string(port) + "\nm_PuertoMetricas=" +
                             std::to_string(port) + "\n" + ListeningLine(""));
    const std::string record =
        "ERROR <CONFIGURACION> Opciones: m_PuertoMetricas=" + std::to_string(port) +
        " es el puerto de las lineas (m_IPPort) en 127.0.0.1; no se sirven las metricas";

    // Metrics that cannot be served count as an error for the check, although the line itself
    // would run.
    EXPECT_EQ(Run({"--check", ini}), 1);
    const std::string report = test::ReadFile(Out());
    EXPECT_NE(report.find("\n" + record + "\n"), std::string::npos) << report;

    CRuntime runtime;
    runtime.m_FicheroIni = ini;
    ASSERT_TRUE(runtime.LoadConfig());
    // Read between the load and the start, which shows that the conflict is settled by LoadConfig,
    // before any line listens. The vector comparison also rules out a second error.
    EXPECT_EQ(NewErrors(), std::vector<std::string>{record});
    // 0 means that metrics are off, so the port is left to the line and the listener found below
    // cannot be the metrics endpoint.
    EXPECT_EQ(runtime.m_Opciones.m_PuertoMetricas, 0);
    runtime.StartAll();
    // The wait allows for a listener that comes up only after StartAll has returned.
    EXPECT_TRUE(test::WaitFor([&] { return test::IsListening(port); }));
    runtime.StopAll();
}

// A metrics port already taken is a note that leaves the status alone: the
// check may run beside the relay that holds it.
TEST_F(CommandLineTest, MetricsPortInUseIsANote) {
    const int metricsPort = test::FreeLoopbackPort();
    // Close-on-exec, so that the binary started by Run does not inherit the socket: the port must
    // be held by another process, as it would be by a running relay.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(metricsPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Fatal like the bind: without a listening holder the port would be free and the note would be
    // missing for the wrong reason.
    ASSERT_EQ(listen(holder, 1), 0);
    const std::string ini = install_.File("inuse.ini");
    test::WriteFile(ini, kOpciones + "m_PuertoMetricas=" + std::to_string(metricsPort) + "\n" +
                             Line(0, "127.0.0.1"));
    // Still 0, where metrics on an address the host lacks give 1: a port in use says something
    // about the moment, not about the file.
    EXPECT_EQ(Run({"--check", ini}), 0);
    const std::string report = test::ReadFile(Out());
    EXPECT_NE(report.find("NOTA: [Opciones] m_PuertoMetricas=" + std::to_string(metricsPort) +
                          ": 127.0.0.1:" + std::to_string(metricsPort) + " ya est\xC3\xA1 en uso"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
    // Held until here because the port must be taken for the whole run of the check; Run has
    // waited for its end.
    close(holder);
}

}  // namespace
