// The code page's upper control range is a table of 32 characters; every
// other byte is its own code point. Encoding searches that table, which is
// short enough that a reverse map would buy nothing.
#include "platform/text_1252.h"

#include <array>

namespace platform {

namespace {

constexpr unsigned char kFirstSpecial = 0x80;
constexpr unsigned char kLastSpecial = 0x9F;

constexpr std::array<char16_t, kLastSpecial - kFirstSpecial + 1> kSpecial = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

char32_t Windows1252CodePoint(unsigned char byte) {
    if (byte >= kFirstSpecial && byte <= kLastSpecial) return kSpecial[byte - kFirstSpecial];
    return byte;
}

std::string Windows1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) AppendUtf8(out, Windows1252CodePoint(static_cast<unsigned char>(c)));
    return out;
}

char ToWindows1252(char32_t codePoint) {
    const bool sameAsLatin1 =
        codePoint < kFirstSpecial || (codePoint > kLastSpecial && codePoint <= 0xFF);
    if (sameAsLatin1) return static_cast<char>(codePoint);
    for (std::size_t i = 0; i < kSpecial.size(); ++i)
        if (kSpecial[i] == codePoint) return static_cast<char>(kFirstSpecial + i);
    return kWindows1252Unmapped;
}

std::string ToWindows1252(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out += ToWindows1252(static_cast<char32_t>(c));
    return out;
}

}  // namespace platform
