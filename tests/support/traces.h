// The trace lines that listeners and sessions write to a line's log file, as
// tests read them: one writer's messages without stamp and prefix, counting
// and picking among them, and formatting the text a test expects.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test {

// The start of each writer's prefix ("CModTCP_Server [%X]: ",
// "CModTCP_Session [%X||%X]: ").
inline constexpr char kServerTraceTag[] = "CModTCP_Server [";
inline constexpr char kSessionTraceTag[] = "CModTCP_Session [";

// The messages of a log file that begin with tag, each without its stamp and
// without the prefix up to and including "]: ".
std::vector<std::string> Traces(const std::string& file, const std::string& tag);

std::size_t CountOf(const std::vector<std::string>& traces, const std::string& text);
std::size_t CountContaining(const std::vector<std::string>& traces, const std::string& part);
// The last n traces (all of them when there are fewer).
std::vector<std::string> Tail(const std::vector<std::string>& traces, std::size_t n);

// printf into a string of at most 255 characters, for expected trace texts.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace test
