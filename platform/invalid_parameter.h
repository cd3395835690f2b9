// The process-wide hook for invalid arguments handed to the platform layer.
//
// glibc has no counterpart of the Microsoft run-time's invalid-parameter
// handler, so the platform layer keeps one of its own: when one of its
// functions is handed an argument it cannot act on (an event or socket that
// is not open, a negative length, more waitables than a wait takes), it calls
// the installed handler and then fails with its ordinary error result. With
// no handler installed it just fails.
#pragma once

#include <cstdint>

namespace platform {

using InvalidParameterHandler = void (*)(const wchar_t* expression, const wchar_t* function,
                                         const wchar_t* file, unsigned int line,
                                         std::uintptr_t reserved);

// Installs handler and returns the one it replaces (null when none).
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler);
void ReportInvalidParameter(const wchar_t* expression, const wchar_t* function,
                            const wchar_t* file, unsigned int line);

}  // namespace platform
