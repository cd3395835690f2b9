// Reading the INI file the way the Windows profile functions read it.
//
// The points that users meet in practice:
//   - section and key names are compared without regard to letter case;
//   - the first of repeated sections is the one searched, and within it the
//     first of repeated keys wins;
//   - blanks (spaces and tabs) around names and values are ignored;
//   - lines whose first non-blank character is ';' are comments, and so is
//     any line that is neither "[section]" nor "key=value";
//   - a section header without its ']' names the section up to the end of
//     the line;
//   - a value is returned cut to the buffer size less one character, and a
//     key present with an empty value reads as its default;
//   - a value enclosed in one pair of matching quotes (double or single)
//     loses that pair, so "127.0.0.1" and '127.0.0.1' read as 127.0.0.1;
//     a lone quote, mismatched quotes and quotes inside a value are kept;
//   - an integer is an optional sign followed by decimal digits up to the
//     first other character ("12abc" is 12, "abc" is 0); digits beyond 32
//     bits wrap modulo 2^32, as the Windows function does.
// A missing or unreadable file gives every key its default.
//
// The free functions read the file afresh on every call, as the Windows ones
// do. A reader that wants many keys of one file loads a ProfileFile once and
// asks it: the same answers from one read and one parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A section header or a key of a profile file as the reader sees it, with
// its line number (line feeds counted, from 1).
struct ProfileName {
    bool isSection;
    std::string name;
    int line;
};

// One read of a profile file, indexed by section. It answers from what was
// read when it was loaded; later changes to the file need a new load.
class ProfileFile {
public:
    explicit ProfileFile(const std::string& path);

    std::string GetString(const std::string& section, const std::string& key,
                          const std::string& defaultValue, std::size_t bufferSize) const;
    int GetInt(const std::string& section, const std::string& key, int defaultValue) const;

    // False when the file is missing, not a regular file or unreadable.
    bool Readable() const { return readable_; }
    // Every section header and key, in file order (a key before the first
    // header is listed too; the reader never finds it).
    std::vector<ProfileName> Names() const;

private:
    // Offsets into the file text; the read limit keeps them within 32 bits,
    // which halves the index of a file made of little but section headers.
    struct Section {
        std::uint32_t nameBegin = 0;
        std::uint32_t nameLength = 0;
        std::uint32_t bodyBegin = 0;
        std::uint32_t bodyEnd = 0;
    };

    void IndexSections();
    const Section* FindSection(std::string_view wanted) const;
    std::optional<std::string_view> LookUp(const std::string& section, const std::string& key) const;

    bool readable_ = false;
    std::string text_;
    // Every section header in file order; a lookup takes the first match, so
    // the bodies of repeated sections are never searched.
    std::vector<Section> sections_;
};

std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue, std::size_t bufferSize,
                             const std::string& path);
int GetProfileInt(const std::string& section, const std::string& key, int defaultValue,
                  const std::string& path);

}  // namespace platform
