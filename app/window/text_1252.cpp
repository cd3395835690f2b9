// The window shows the system's Windows-1252 texts through Qt's UTF-16.
#include "app/window/text_1252.h"

#include "platform/text_1252.h"

QString FromWindows1252(std::string_view text) {
    QString result;
    result.reserve(static_cast<qsizetype>(text.size()));
    for (char c : text)
        result.append(QChar(static_cast<char16_t>(
            platform::Windows1252CodePoint(static_cast<unsigned char>(c)))));
    return result;
}
