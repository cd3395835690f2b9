// The trace writers behind CModTCP_Server::Log, CModTCP_Server::LogError and
// CModTCP_Session::Log.
//
// The prefix is written first into a stack buffer with room for it and the
// caller's text after it, so the caller's text alone is cut at the writer's
// size. Formatting takes no lock: the event loops format their sessions'
// traces side by side, and only the append itself is serialised, by the log
// file lock inside CEventosFile::Write. Callers may hold the session table
// lock, which comes before it in the lock order.
#include "log/trace.h"

#include <algorithm>
#include <cstdio>

#include "log/event_log.h"

namespace {

// Longest prefix: "CModTCP_Session [FFFFFFFF||FFFFFFFF] [S4294967295]
// [255.255.255.255:65535]: " is 76 characters.
constexpr std::size_t kPrefixRoom = 96;
constexpr int kNoSocket = -1;

// Formats the caller's text after the prefix already in out[0, prefixLength)
// and cuts it at bufferSize - 1 characters.
void FormatAfterPrefix(char* out, int prefixLength, std::size_t bufferSize, const char* format,
                       va_list args) {
    char* message = out + prefixLength;
    message[0] = '\0';
    if (bufferSize == 0) return;
    if (std::vsnprintf(message, bufferSize, format, args) < 0) message[0] = '\0';
}

}  // namespace

void WriteServerTrace(int level, int listenSocket, int numLinea, std::size_t bufferSize,
                      const char* format, va_list args) {
    if (!TraceGateOpen(level)) return;
    char text[kPrefixRoom + kServerLogBufferSize];
    const int prefixLength =
        listenSocket == kNoSocket
            ? std::snprintf(text, kPrefixRoom, "CModTCP_Server []: ")
            : std::snprintf(text, kPrefixRoom, "CModTCP_Server [%X]: ",
                            static_cast<unsigned>(listenSocket));
    FormatAfterPrefix(text, prefixLength, std::min(bufferSize, kServerLogBufferSize), format, args);
    g_EventosFile.Write(text, numLinea);
}

void WriteSessionTrace(int level, int sessionSocket, int clientSocket, int linea,
                       const char* format, va_list args, SessionTraceTag tag) {
    if (!TraceGateOpen(level)) return;
    char text[kPrefixRoom + kSessionLogBufferSize];
    int prefixLength = std::snprintf(text, kPrefixRoom, "CModTCP_Session [%X||%X]",
                                     static_cast<unsigned>(sessionSocket),
                                     static_cast<unsigned>(clientSocket));
    if (tag.number != 0)
        prefixLength += std::snprintf(text + prefixLength, kPrefixRoom - prefixLength, " [S%u]",
                                      tag.number);
    if (tag.number != 0 && tag.master != nullptr)
        prefixLength += std::snprintf(text + prefixLength, kPrefixRoom - prefixLength, " [%.21s]",
                                      tag.master);
    prefixLength += std::snprintf(text + prefixLength, kPrefixRoom - prefixLength, ": ");
    FormatAfterPrefix(text, prefixLength, kSessionLogBufferSize, format, args);
    g_EventosFile.Write(text, linea);
}
