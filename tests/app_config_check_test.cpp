// "qorvex --check": a table of QORVEX.INI texts against the warnings and the
// exit status they must give, and the switches of the real binary, which
// answer without starting anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr CheckEnvironment kUnprivileged{false, 1024};
constexpr CheckEnvironment kCapable{true, 1024};
constexpr CheckEnvironment kFourCpus{false, 1024, 4, 4096};

struct CheckCase {
    const char* name;
    std::string ini;
    int exitCode;
    std::vector<std::string> present = {};  // texts the report must hold
    std::vector<std::string> absent = {};   // texts it must not hold
    CheckEnvironment environment = kUnprivileged;
};

std::string Line(int n, const std::string& listen, const std::string& port = "m_ClientPort=502\n",
                 const std::string& extra = "") {
    return "[Linea" + std::to_string(n) + "]\nm_ListenIPAddress=" + listen +
           "\nm_ClientIPAddress=10.0.0." + std::to_string(n + 1) + "\n" + port + "m_Conexion=1\n" +
           extra;
}

const std::string kOpciones = "[Opciones]\nm_IPPort=1502\n";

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
        {"negative event loops, backlog and idle limit mean something else",
         kOpciones + "m_Hilos=-2\nm_Backlog=-1\n" +
             Line(0, "127.0.0.1", "m_ClientPort=502\n", "m_TiempoInactividad=-5\n"),
         1,
         {"[Opciones] m_Hilos=-2 es negativo: se usa un bucle de eventos por CPU (4)",
          "[Opciones] m_Backlog=-1 es negativo: se usa el valor por omisi\xC3\xB3n (4096)",
          "[Linea0] m_TiempoInactividad=-5 es negativo: las sesiones no tienen l\xC3\xADmite",
          "3 aviso(s)."},
         {},
         kFourCpus},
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
        {"two lines on one address",
         kOpciones + Line(0, "127.0.0.1") + Line(1, "127.0.0.1"),
         1,
         {"[Linea0] y [Linea1] escuchan en la misma direcci\xC3\xB3n"}},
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
        {"privileged port without the capability",
         "[Opciones]\nm_IPPort=502\n" + Line(0, "127.0.0.1"),
         1,
         {"el puerto 502 necesita root o la capacidad CAP_NET_BIND_SERVICE"}},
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
        {"missing m_IPPort is 502", Line(0, "127.0.0.1"), 1, {"el puerto 502 necesita"}},
        {"no line runs", kOpciones, 1, {"ninguna l\xC3\xADnea se ejecuta"}},
        {"empty file", "", 1, {"ninguna l\xC3\xADnea se ejecuta"}},
        {"metrics settings shown and checked",
         "[Opciones]\nm_IPPort=1502\nm_PuertoMetricas=9100\nm_DireccionMetricas=todas\n" +
             Line(0, "127.0.0.1"),
         1,
         {"m\xC3\xA9tricas en http://todas:9100/metrics",
          "m_DireccionMetricas=todas no es una direcci\xC3\xB3n IPv4"}},
        {"CR LF file with comments and blanks",
         "; comentario\r\n[Opciones]\r\n  m_IPPort = 1502 \r\n\r\n[Linea0]\r\n"
         "m_ListenIPAddress=127.0.0.1\r\nm_ClientIPAddress=10.0.0.1\r\n; m_Otra=1\r\n"
         "m_ClientPort=502\r\nm_Conexion=1\r\n",
         0,
         {"escucha 127.0.0.1:1502 -> destino 10.0.0.1:502"},
         {"AVISO"}},
    };
    test::TempDir dir;
    for (const CheckCase& c : cases) {
        const std::string path = dir.File("QORVEX.INI");
        test::WriteFile(path, c.ini);
        const CheckResult result = CheckConfiguration(path, c.environment);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.report;
        for (const std::string& text : c.present)
            EXPECT_NE(result.report.find(text), std::string::npos)
                << c.name << ": no \"" << text << "\" in\n"
                << result.report;
        for (const std::string& text : c.absent)
            EXPECT_EQ(result.report.find(text), std::string::npos)
                << c.name << ": unexpected \"" << text << "\" in\n"
                << result.report;
    }
}

TEST(ConfigCheckTest, MissingOrUnreadableFileGivesStatusTwo) {
    test::TempDir dir;
    EXPECT_EQ(CheckConfiguration(dir.File("QORVEX.INI"), kCapable).exitCode, kCheckUnreadable);
    EXPECT_EQ(CheckConfiguration(dir.path(), kCapable).exitCode, kCheckUnreadable);
}

// The real binary: the switches answer on standard output with their exit
// status and leave no log record in the working directory.
class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_.File("bin"));
        fs::create_directories(root_.File("work"));
        exe_ = root_.File("bin/qorvex");
        fs::copy_file(QORVEX_BINARY, exe_);
    }
    // Runs the binary to its end; returns its exit status.
    int Run(const std::vector<std::string>& args) {
        test::Child child(exe_, args, root_.File("work"), {"PATH=/usr/bin:/bin"}, Out(), Err());
        EXPECT_TRUE(child.Started());
        EXPECT_TRUE(child.WaitExit());
        return child.ExitStatus();
    }
    std::string Out() const { return root_.File("out"); }
    std::string Err() const { return root_.File("err"); }
    test::TempDir root_;
    std::string exe_;
};

TEST_F(CommandLineTest, SwitchesAnswerAndStartNothing) {
    EXPECT_EQ(Run({"--version"}), 0);
    EXPECT_EQ(test::ReadFile(Out()), "qorvex 1.1\n");

    EXPECT_EQ(Run({"--help"}), 0);
    const std::string help = test::ReadFile(Out());
    EXPECT_NE(help.find("--check [FICHERO]"), std::string::npos) << help;
    EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 24) << "more than one screen";

    // Beside the binary, as a start reads it.
    test::WriteFile(root_.File("bin/QORVEX.INI"),
                    kOpciones + Line(0, "127.0.0.1", "", "m_ModoDesarrollo=2\n"));
    EXPECT_EQ(Run({"--check"}), 1);
    const std::string report = test::ReadFile(Out());
    EXPECT_NE(report.find(root_.File("bin/QORVEX.INI")), std::string::npos) << report;
    EXPECT_NE(report.find("sin m_ClientPort"), std::string::npos) << report;

    // A named file instead.
    test::WriteFile(root_.File("other.ini"), kOpciones + Line(0, "127.0.0.1"));
    EXPECT_EQ(Run({"--check", root_.File("other.ini")}), 0);

    EXPECT_EQ(Run({"--check", root_.File("missing.ini")}), 2);
    EXPECT_NE(test::ReadFile(Err()).find("no se puede leer"), std::string::npos);

    EXPECT_TRUE(fs::is_empty(root_.File("work")));
}

}  // namespace
