// The rule every master request passes on its way to the device.
//
// A block passes only when it holds exactly one complete Modbus/TCP request
// as judged by the MBAP length field (bytes 4-5, + 6 == length). The start address (bytes
// 8-9) of discrete-input reads (function 2) is then moved by the inputs
// offset and that of coil requests (functions 1, 5 and 15) by the coils
// offset, modulo 65,536. Everything else leaves untouched. Pure: no log.
#pragma once

#include <cstdint>

unsigned ReadWordBE(const unsigned char* bytes);
void WriteWordBE(unsigned char* bytes, std::uint32_t value);
bool PrepareRequest(int length, unsigned char* block, int offsetInputs, int offsetCoils);
// The device echoes the start address of a coil write (functions 5 and 15)
// in its reply; with a coils offset that is the device-side address. This
// moves it back by the offset, modulo 65,536, so the master reads its own
// address (masters check the echo). Other replies are left untouched.
void RestoreEchoedAddress(int length, unsigned char* reply, int offsetCoils);
