// The gate and prefix of the trace writers of the listener and the session.
//
// A trace is written only while the owner's development level is above 1
// (signed); a closed gate costs one comparison and formats nothing. The
// listener's traces read "CModTCP_Server [%X]: %s" ("CModTCP_Server []: %s"
// while no listening socket is open); the session's read
// "CModTCP_Session [%X||%X]: %s"; each record is appended whole.
// The members CModTCP_Server::Log, CModTCP_Server::LogError and
// CModTCP_Session::Log are one call each to these functions.
#pragma once

#include <cstdarg>
#include <cstddef>

inline constexpr std::size_t kServerLogBufferSize = 4096;
inline constexpr std::size_t kServerLogErrorBufferSize = 2048;
inline constexpr std::size_t kSessionLogBufferSize = 2048;

inline bool TraceGateOpen(int level) { return level > 1; }

void WriteServerTrace(int level, int listenSocket, int numLinea, std::size_t bufferSize,
                      const char* format, va_list args);
void WriteSessionTrace(int level, int sessionSocket, int clientSocket, int linea,
                       const char* format, va_list args);
