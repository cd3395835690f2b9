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
//   - an integer is an optional sign followed by decimal digits up to the
//     first other character ("12abc" is 12, "abc" is 0); digits beyond 32
//     bits wrap modulo 2^32, as the Windows function does.
// A missing or unreadable file gives every key its default. The parsed file
// is cached and read again when its size, time or inode changes, so reading
// many keys of a large file costs one parse.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue, std::size_t bufferSize,
                             const std::string& path);
int GetProfileInt(const std::string& section, const std::string& key, int defaultValue,
                  const std::string& path);

}  // namespace platform
