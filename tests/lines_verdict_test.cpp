// The verdict's reading of the file's form, and its one snapshot: a table
// of file texts against the faults of form they must give (and the sound
// ones that must give none), and a writer that rewrites the file in place
// without pause while it is read again and again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lines/verdict.h"
#include "tests/support/test_env.h"

namespace {

const std::string kLine0 =
    "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=10.0.0.1\nm_ClientPort=502\n"
    "m_Conexion=1\n";

TEST(ConfigVerdictTest, FaultsOfFormNameTheLine) {
    struct FormCase {
        const char* name;
        std::string ini;
        std::vector<std::string> faults;  // each a part of one fault, in order
    };
    const std::vector<FormCase> cases = {
        {"sound, with comments, blanks and a header's own comment",
         "; cabecera\n\n[Opciones] ; comun\n  m_IPPort = 1502 \n\t\n" + kLine0,
         {}},
        {"CR LF, and a last line ended by CR alone",
         "[Opciones]\r\nm_IPPort=1502\r\n[Linea0]\r\nm_ClientIPAddress=10.0.0.1\r\nm_Conexion=1\r",
         {}},
        {"free text before the first section is never read",
         "QORVEX\n[Opciones]\nm_IPPort=1502\n" + kLine0,
         {}},
        {"an empty value is a value", "[Opciones]\nm_IPPort=\n" + kLine0, {}},
        {"no line end at the end",
         "[Opciones]\nm_IPPort=1502\n" + kLine0 + "m_TLS=",
         {"el fichero no termina en fin de l\xEDnea: la l\xEDnea 8 (clave m_TLS en [Linea0])"}},
        {"a line without '=' in a section, counted in line feeds of a CR LF file",
         "[Opciones]\r\nm_IPPort=1502\r\nm_Hilos 2\r\n",
         {"l\xEDnea 3 de [Opciones]: \"m_Hilos 2\" no es clave=valor"}},
        {"a key without a name", "[Opciones]\n=1502\n", {"l\xEDnea 2 de [Opciones]: \"=1502\""}},
        {"a header without its ']'",
         "[Opciones]\nm_IPPort=1502\n[Linea0\n",
         {"l\xEDnea 3: \"[Linea0\" no es una secci\xF3n"}},
        {"a key far from every known one, and one near",
         "[Opciones]\nm_IPPort=1502\nm_Color=azul\nm_IPPrt=1\n" + kLine0,
         {"clave desconocida m_Color en [Opciones] (l\xEDnea 3): no es una clave de [Opciones]",
          "clave desconocida m_IPPrt en [Opciones] (l\xEDnea 4): \xBFquiso decir m_IPPort?"}},
    };
    test::TempDir dir;
    const std::string path = dir.File("QORVEX.INI");
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(path, c.ini);
        const std::vector<std::string> faults = ReadConfiguration(path).Texts(FindingKind::form);
        ASSERT_EQ(faults.size(), c.faults.size()) << (faults.empty() ? "" : faults[0]);
        for (std::size_t i = 0; i < faults.size(); ++i)
            EXPECT_NE(faults[i].find(c.faults[i]), std::string::npos) << faults[i];
    }
}

// Writes text into the file in place, in pieces that each end in the middle
// of a line, so that the file is never a shorter sound file on the way.
void RewriteInPlace(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t lineEnd = text.find('\n', from);
        const std::size_t middle = lineEnd == std::string::npos ? text.size() : lineEnd + 4;
        const std::size_t to = std::min(middle, text.size());
        if (::write(fd, text.data() + from, to - from) < 0) break;
        from = to;
    }
    ::close(fd);
}

// Whatever moment the reading falls on, it is one of the two files whole,
// or it says why it is not to be trusted; and in the time given the change
// during a reading is seen.
TEST(ConfigVerdictTest, AFileRewrittenWhileReadIsNeverTakenHalfAndHalf) {
    test::TempDir dir;
    const std::string path = dir.File("QORVEX.INI");
    const std::string first = "[Opciones]\nm_IPPort=1502\n" + kLine0;
    const std::string second =
        "[Opciones]\nm_IPPort=1503\n[Linea0]\nm_ListenIPAddress=127.0.0.2\n"
        "m_ClientIPAddress=10.0.0.2\nm_ClientPort=503\nm_Conexion=1\n"
        "m_OffsetCoils=7\n";
    std::vector<ConfigReading> whole;
    for (const std::string* text : {&first, &second}) {
        test::WriteFile(path, *text);
        whole.push_back(ReadConfiguration(path));
        ASSERT_TRUE(whole.back().findings.empty()) << whole.back().findings[0].text;
    }

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) RewriteInPlace(path, i % 2 == 0 ? first : second);
    });
    int changed = 0, cut = 0, readings = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((changed == 0 || cut == 0) && std::chrono::steady_clock::now() < deadline) {
        const ConfigReading reading = ReadConfiguration(path);
        ++readings;
        const std::vector<std::string> faults = reading.Texts(FindingKind::form);
        for (const std::string& fault : faults) {
            if (fault.find("cambi\xF3 mientras") != std::string::npos) ++changed;
            if (fault.find("no termina en fin de l\xEDnea") != std::string::npos) ++cut;
        }
        if (!faults.empty() || reading.lineas.empty()) continue;
        EXPECT_TRUE((reading.lineas == whole[0].lineas && reading.opciones == whole[0].opciones) ||
                    (reading.lineas == whole[1].lineas && reading.opciones == whole[1].opciones))
            << "a reading taken that is neither file, after " << readings;
    }
    stop = true;
    writer.join();
    EXPECT_GT(changed, 0) << readings << " readings";
    EXPECT_GT(cut, 0) << readings << " readings";
}

}  // namespace
