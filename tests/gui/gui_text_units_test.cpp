// The window's pure conversions, Windows-1252 text for display and dialog
// units into pixels, and the check that start-up makes before it opens the
// window: none of them needs a display.
#include <QFile>
#include <QTest>
#include <string>

#include "app/window/dialog_units.h"
#include "app/window/text_1252.h"
#include "app/window/window_entry.h"

class TextUnitsTest : public QObject {
    Q_OBJECT

private slots:
    void decodesWindows1252_data();
    void decodesWindows1252();
    void mapsDialogUnits_data();
    void mapsDialogUnits();
    void noDisplayWithoutAServer();
};

void TextUnitsTest::decodesWindows1252_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ascii status line")
        << QByteArray(" 2|[:502]>>[192.168.0.20:502]: TAREA CARGADA\n")
        << QString::fromUtf16(u" 2|[:502]>>[192.168.0.20:502]: TAREA CARGADA\n");
    // The state text of code 14 carries 0xD3; the close question 0xBF, 0xE1.
    QTest::newRow("latin letters") << QByteArray("PAR\xD3 \xBF" "Est\xE1 S\xED \xF1")
                                   << QString::fromUtf16(u"PAR\u00D3 \u00BFEst\u00E1 S\u00ED \u00F1");
    QTest::newRow("inverted marks") << QByteArray("!Atenci\xF3n\xA1. ")
                                    << QString::fromUtf16(u"!Atenci\u00F3n\u00A1. ");
    // Where the code page differs from Latin-1.
    QTest::newRow("euro and quotes") << QByteArray("\x80\x91\x92\x93\x94")
                                     << QString::fromUtf16(u"\u20AC\u2018\u2019\u201C\u201D");
    QTest::newRow("dashes, ellipsis, trade mark") << QByteArray("\x96\x97\x85\x99")
                                                   << QString::fromUtf16(u"\u2013\u2014\u2026\u2122");
    QTest::newRow("letters in the C1 range") << QByteArray("\x8A\x9A\x8E\x9E\x9F\x8C\x9C\x83")
                                             << QString::fromUtf16(u"\u0160\u0161\u017D\u017E\u0178\u0152\u0153\u0192");
    QTest::newRow("undefined bytes kept") << QByteArray("\x81\x8D\x8F\x90\x9D")
                                          << QString::fromUtf16(u"\u0081\u008D\u008F\u0090\u009D");
    QTest::newRow("top of the range") << QByteArray("\xA0\xFF") << QString::fromUtf16(u"\u00A0\u00FF");
    QTest::newRow("embedded nul") << QByteArray("a\0b", 3) << QString(QChar(u'a')) + QChar(u'\0') + QChar(u'b');
}

void TextUnitsTest::decodesWindows1252() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QCOMPARE(FromWindows1252(std::string_view(bytes.constData(), bytes.size())), expected);
}

void TextUnitsTest::mapsDialogUnits_data() {
    QTest::addColumn<QRect>("dialogUnits");
    QTest::addColumn<int>("baseX");
    QTest::addColumn<int>("baseY");
    QTest::addColumn<QRect>("pixels");

    // Worked by hand: x * baseX / 4 and y * baseY / 8, each rounded half up.
    QTest::newRow("icon button, classic metrics") << QRect(7, 3, 22, 22) << 6 << 13
                                                  << QRect(11, 5, 33, 36);
    QTest::newRow("whole dialog, classic metrics") << QRect(0, 0, 274, 138) << 6 << 13
                                                   << QRect(0, 0, 411, 224);
    QTest::newRow("halves round up") << QRect(245, 112, 41, 13) << 6 << 13
                                     << QRect(368, 182, 62, 21);
    QTest::newRow("larger font") << QRect(13, 34, 247, 74) << 7 << 15
                                 << QRect(23, 64, 432, 139);
    QTest::newRow("exact multiples") << QRect(4, 8, 40, 16) << 8 << 16
                                     << QRect(8, 16, 80, 32);
}

void TextUnitsTest::mapsDialogUnits() {
    QFETCH(QRect, dialogUnits);
    QFETCH(int, baseX);
    QFETCH(int, baseY);
    QFETCH(QRect, pixels);
    QCOMPARE(MapDialogRect(dialogUnits, DialogBaseUnits{baseX, baseY}), pixels);
}

// Start-up asks before it creates the application object, which would end
// the process when no display can be opened.
void TextUnitsTest::noDisplayWithoutAServer() {
    const QByteArray saved = qgetenv("DISPLAY");
    const bool wasSet = qEnvironmentVariableIsSet("DISPLAY");

    qunsetenv("DISPLAY");
    QVERIFY(!DisplayAvailable());

    const char unusedDisplay[] = ":9999";
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/.X11-unix/X9999")));
    qputenv("DISPLAY", unusedDisplay);
    QVERIFY(!DisplayAvailable());

    if (wasSet) {
        qputenv("DISPLAY", saved);
    } else {
        qunsetenv("DISPLAY");
    }
}

QTEST_GUILESS_MAIN(TextUnitsTest)
#include "gui_text_units_test.moc"
