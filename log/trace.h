// The gate and prefix of the trace writers of the listener and the session.
//
// A trace is written only while the owner's development level is above 1
// (signed); a closed gate costs one comparison and formats nothing. The
// listener's traces read "CModTCP_Server [%X]: %s" ("CModTCP_Server []: %s"
// while no listening socket is open); the session's read
// "CModTCP_Session [%X||%X]: %s"; each record is appended whole.
//
// A session numbered by its listener adds its number beside the sockets,
// "CModTCP_Session [%X||%X] [S%u]: %s", and its first record the master's
// address and port too, "... [S%u] [a.b.c.d:port]: %s". The descriptors are
// reused as soon as a session closes them; the number is not, so that the
// listener's "Conexion aceptada ... [S%u]" ties a master's address to every
// record of its session, however many sessions come and go between them.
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
// The session's number (0: none) and, on its first record only, the
// master's "address:port" (nullptr on the others).
struct SessionTraceTag {
    unsigned number = 0;
    const char* master = nullptr;
};

void WriteSessionTrace(int level, int sessionSocket, int clientSocket, int linea,
                       const char* format, va_list args, SessionTraceTag tag = {});
