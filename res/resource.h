// The window's resources that are data rather than layout: the identifiers
// of dialogs, controls, icons and commands, the string table and the tray
// menu. The dialog layouts themselves are the .ui files beside this one and
// the icons are SVG files compiled in through resources.qrc.
//
// Texts are 8-bit Windows-1252, like every text of the system; the window
// decodes them for display.
#pragma once

#include <string_view>

namespace res {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_SERVIDOR_DIALOG = 102;

// Controls of the main dialog. 2 is the cancel command, so "&Salir" and the
// Escape key are the same command.
inline constexpr int IDC_SALIR = 2;
inline constexpr int IDC_ACERCADE = 3;
inline constexpr int IDC_MINIMIZAR = 4;
inline constexpr int IDC_STATUS = 1008;
inline constexpr int IDC_DESACTIVAR = 1013;
inline constexpr int IDC_ACTIVAR = 1024;
// The About box's only button.
inline constexpr int IDOK = 1;

inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDI_MINIMIZAR = 132;
inline constexpr int IDI_SALIR = 133;
inline constexpr int IDI_ACERCADE = 136;
inline constexpr int IDI_ROJO = 137;
inline constexpr int IDI_STANDBY = 138;
inline constexpr int IDI_MARCHA = 139;

inline constexpr int IDR_MENU_TRAY = 130;
inline constexpr int ID_MOSTRAR = 32784;
inline constexpr int ID_OCULTAR = 32785;

struct MenuItem {
    int command;
    const char* text;
};

// Menu 130: one pop-up, shown as the tray icon's context menu.
inline constexpr char kMenuTrayPopup[] = "Menu0";
inline constexpr MenuItem kMenuTrayItems[] = {
    {ID_MOSTRAR, "&Mostrar"},
    {ID_OCULTAR, "&Ocultar"},
};

struct StringEntry {
    int id;
    const char* text;
};

// Tool-tip texts, numbered like the control they describe. A control
// without an entry shows no tip.
inline constexpr StringEntry kStringTable[] = {
    {IDC_SALIR, "Terminar la ejecucci\xF3n del Servidor"},
    {IDC_ACERCADE, "Acerca de Brelanto "},
    {IDC_MINIMIZAR, "Oculta esta ventana en el area de notificaci\xF3n de la barra de tareas"},
    {IDC_DESACTIVAR,
     "Genera un informe con las estad\xEDsticas de las comunicaciones en el fichero "
     "COMUNICA.LOG"},
};

// The string of that number, or empty when the table has none.
constexpr std::string_view LoadString(int id) {
    for (const StringEntry& entry : kStringTable) {
        if (entry.id == id) return entry.text;
    }
    return {};
}

// The resource path of an icon, e.g. ":/icons/128.svg".
inline constexpr char kIconPathFormat[] = ":/icons/%d.svg";

}  // namespace res
