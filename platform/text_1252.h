// Windows-1252, the 8-bit code page of every text of the system
// (configuration values, log records, state texts), decoded for display.
// It agrees with Latin-1 except in 0x80..0x9F, where it holds the euro sign,
// typographic quotes, dashes and a few letters. The five bytes that the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1 control
// of the same value, as Windows converts them, so no byte is ever lost.
#pragma once

#include <string>
#include <string_view>

namespace platform {

char32_t Windows1252CodePoint(unsigned char byte);
std::string Windows1252ToUtf8(std::string_view text);

}  // namespace platform
