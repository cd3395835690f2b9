// The fixture of the window tests: one main window over a runtime of its own,
// its QORVEX.INI and its log directory in a temporary directory.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <memory>
#include <string>
#include <vector>

#include "app/window/servidor_dlg.h"
#include "log/event_log.h"
#include "tests/support/test_env.h"

namespace test {

// Two enabled lines, the second configured at development level 1, between
// a disabled section and a section that ends the list.
inline std::string TwoLinesIni(int port) {
    const std::string p = std::to_string(port);
    return "[Opciones]\r\nm_IPPort=" + p +
           "\r\n"
           "[Linea0]\r\nm_ClientIPAddress=127.0.0.9\r\nm_ClientPort=1\r\nm_Conexion=0\r\n"
           "[Linea1]\r\nm_ListenIPAddress=127.0.0.1\r\nm_ClientIPAddress=127.0.0.1\r\n"
           "m_ClientPort=5020\r\nm_Conexion=1\r\n"
           "[Linea2]\r\nm_Nombre=Dep\xF3sito <2>\r\nm_ListenIPAddress=127.0.0.2\r\n"
           "m_ClientIPAddress=192.168.0.20\r\nm_ClientPort=502\r\nm_Conexion=1\r\n"
           "m_ModoDesarrollo=1\r\n";
}

inline const std::string kNoLinesIni = "[Opciones]\r\nm_IPPort=1502\r\n";

// One window over its own runtime, its configuration and its log directory.
// The lines are stopped before the runtime goes, as the window's close would.
class WindowFixture {
public:
    explicit WindowFixture(const std::string& ini) {
        test::WriteFile(dir.File("QORVEX.INI"), ini);
        runtime.m_FicheroIni = dir.File("QORVEX.INI");
        g_EventosFile.m_Directorio = dir.path();
        dlg = std::make_unique<CServidorDlg>(runtime);
    }
    ~WindowFixture() {
        dlg.reset();
        runtime.StopAll();
    }

    QString Status() const { return qobject_cast<QLabel*>(dlg->GetDlgItem(1008))->text(); }
    QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(dlg->GetDlgItem(id)); }
    std::vector<std::string> MainLog() const {
        return test::ReadMessages(dir.File(test::DayLogName(-1)));
    }
    bool AllLinesInState(int state) const {
        for (const auto& linea : runtime.m_Lineas) {
            if (linea->m_Server.m_Estado.load() != state) return false;
        }
        return true;
    }

    test::TempDir dir;
    CRuntime runtime;
    std::unique_ptr<CServidorDlg> dlg;
};

}  // namespace test
