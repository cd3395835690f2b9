// Driving the real program's windows from outside, as a user would: xdotool
// finds windows by name, activates them and types keys (run under
// with-x-session).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

namespace test {

inline constexpr int kWindowDeadlineMs = 15000;
inline constexpr int kToolDeadlineMs = 5000;

// Runs xdotool and returns its standard output without the final line feed
// (a window name keeps its trailing blank), or an empty string when it
// failed (a search that matches nothing fails). ran, when given, tells
// whether it succeeded, for commands that print nothing.
inline QString Xdotool(const QStringList& arguments, bool* ran = nullptr) {
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    const bool done = tool.waitForFinished(kToolDeadlineMs) &&
                      tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (ran != nullptr) *ran = done;
    if (!done) return {};
    QString output = QString::fromUtf8(tool.readAllStandardOutput());
    if (output.endsWith(u'\n')) output.chop(1);
    return output;
}

inline QString VisibleWindow(const QString& name) {
    return Xdotool({"search", "--onlyvisible", "--name", name}).section('\n', 0, 0);
}

inline QString WaitForVisibleWindow(const QString& name) {
    QString id;
    const bool found =
        QTest::qWaitFor([&] { return !(id = VisibleWindow(name)).isEmpty(); }, kWindowDeadlineMs);
    return found ? id : QString();
}

inline bool WaitUntilHidden(const QString& name) {
    return QTest::qWaitFor([&] { return VisibleWindow(name).isEmpty(); }, kWindowDeadlineMs);
}

// Keys go to whatever has the focus, as from a keyboard.
inline void PressKeyIn(const QString& window, const char* key) {
    Xdotool({"windowactivate", "--sync", window});
    Xdotool({"key", "--clearmodifiers", key});
}

inline const QString kMainWindowName = QStringLiteral("^Brelanto $");
inline const QString kQuestionName = QStringLiteral("^!Atenci.*\\. Brelanto $");

}  // namespace test
