// Windows-1252, the 8-bit code page of every text of the system
// (configuration values, log records, state texts), both ways.
// It agrees with Latin-1 except in 0x80..0x9F, where it holds the euro sign,
// typographic quotes, dashes and a few letters. The five bytes that the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1 control
// of the same value, as Windows converts them, and those controls encode back
// to the same byte, so every byte survives a round trip. The other C1
// controls (U+0080 etc.) have no byte of their own: their byte means
// another character.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The byte that stands for a character with no Windows-1252 byte, as the
// Windows conversion writes it.
inline constexpr char kWindows1252Unmapped = '?';

char32_t Windows1252CodePoint(unsigned char byte);
std::string Windows1252ToUtf8(std::string_view text);

// The byte of one character, or kWindows1252Unmapped when the code page
// has none.
char ToWindows1252(char32_t codePoint);
// Wide run-time texts (UTF-32 wchar_t on Linux) as Windows-1252 bytes.
std::string ToWindows1252(std::wstring_view text);

}  // namespace platform
