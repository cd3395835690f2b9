#include "tests/support/traces.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "tests/support/test_env.h"

namespace test {

std::vector<std::string> Traces(const std::string& file, const std::string& tag) {
    std::vector<std::string> traces;
    for (const std::string& message : ReadMessages(file)) {
        if (message.rfind(tag, 0) != 0) continue;
        std::size_t end = message.find("]: ");
        traces.push_back(end == std::string::npos ? message : message.substr(end + 3));
    }
    return traces;
}

std::size_t CountOf(const std::vector<std::string>& traces, const std::string& text) {
    return static_cast<std::size_t>(std::count(traces.begin(), traces.end(), text));
}

std::size_t CountContaining(const std::vector<std::string>& traces, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(traces.begin(), traces.end(), [&](const auto& t) {
        return t.find(part) != std::string::npos;
    }));
}

std::vector<std::string> Tail(const std::vector<std::string>& traces, std::size_t n) {
    if (traces.size() < n) return traces;
    return {traces.end() - static_cast<std::ptrdiff_t>(n), traces.end()};
}

std::string Fmt(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace test
