// The configuration file QORVEX.INI: the common port and one section per line.
//
// Section "Opciones" holds m_IPPort (default 502); sections "Linea0",
// "Linea1", ... each hold one line. The list of lines ends at the first
// section whose m_ClientIPAddress is empty or missing. Nothing is validated
// here: addresses are texts handed to the listener as they are. Read on the
// window thread only, while loading.
#pragma once

#include <cstdint>
#include <string>

#include "relay/line_config.h"

inline constexpr char kIniFileName[] = "QORVEX.INI";
inline constexpr int kDefaultIPPort = 502;
// Days of daily log files kept (m_DiasLog); 0 keeps them all.
inline constexpr int kDefaultDiasLog = 0;
inline constexpr std::size_t kIniValueBufferSize = 128;
inline constexpr int kDefaultHilos = 0;  // one event loop per online CPU
inline constexpr std::size_t kLongIniValueBufferSize = 4096;

// One value of the file, cut to 127 characters. The returned text lives in
// one buffer shared by every call, valid until the next call: callers copy it
// at once. Window thread only.
const char* ReadIniString(const char* section, const char* key, const char* defaultValue,
                          const char* path);


// Reads section "Linea<n>"; true when it defines a line (m_ClientIPAddress
// not empty), whether or not the line is enabled.
bool ReadLineaConfig(const std::string& path, int n, int port, LineaConfig& config);
