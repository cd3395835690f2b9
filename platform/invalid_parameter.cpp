// The invalid-parameter hook: one atomic pointer, read on any thread.
#include "platform/invalid_parameter.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<InvalidParameterHandler> g_handler{nullptr};
}

InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler) {
    return g_handler.exchange(handler);
}

void ReportInvalidParameter(const wchar_t* expression, const wchar_t* function,
                            const wchar_t* file, unsigned int line) {
    if (InvalidParameterHandler handler = g_handler.load())
        handler(expression, function, file, line, 0);
}

}  // namespace platform
