// The keys of a serial port that a bus target ("Destino<n>" with m_Tipo rtu
// or ascii) and a bus line ("Linea<n>" with m_Tipo rtu or ascii, a line whose
// masters are on the bus) share: the port, its speed and format, the
// kernel's RS-485 mode, and ASCII's limit between two characters of a frame.
//
// LineaConfig and DestinoConfig both derive from it, so each key has one
// field and one default (device_config.h does the same for the device
// side), and the port is opened from these fields by one function for both
// (serial_port.h).
#pragma once

#include <string>

struct SerialConfig {
    std::string m_PuertoSerie;
    int m_Velocidad = 19200;
    std::string m_Formato = "8E1";
    int m_RS485 = 0;
    // ASCII: the longest pause between two characters of one frame; a
    // frame cut by a longer one is dropped.
    int m_TiempoEntreCaracteres = 1000;

    bool operator==(const SerialConfig&) const = default;
};
