// The rule every master request passes on its way to the device.
//
// A block passes only when it holds exactly one complete Modbus/TCP request
// as judged by the low byte of the MBAP length field (byte 5 + 6 == length,
// so 8 to 261 bytes pass; byte 4 plays no part). The start address (bytes
// 8-9) of discrete-input reads (function 2) is then moved by the inputs
// offset and that of coil requests (functions 1, 5 and 15) by the coils
// offset, modulo 65,536. Everything else leaves untouched. Pure: no log.
#pragma once

#include <cstdint>

unsigned ReadWordBE(const unsigned char* bytes);
void WriteWordBE(unsigned char* bytes, std::uint32_t value);
bool PrepareRequest(int length, unsigned char* block, int offsetInputs, int offsetCoils);
