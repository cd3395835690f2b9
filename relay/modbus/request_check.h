// The rules every master request passes on its way to the device.
//
// JudgeRequestSize compares a request's MBAP length field with the length
// its function code implies. A device that reads a request by its function
// code rather than by the length field would otherwise take a longer request
// for one request followed by another (a write hidden behind a read), or
// read a short one's missing bytes from the next; and the relay, which
// counts requests by the length field, would lose count of what the device
// answers. The fixed sizes (the length field: unit id, function code and
// data):
//
//   FC 1, 2, 3, 4, 5, 6      6   address and quantity (or value)
//   FC 7, 11, 12, 17         2   the function code alone
//   FC 8                     6   sub-function and one data word; sub-function
//                                0 (return query data) echoes any data and
//                                has no fixed size
//   FC 15                    7 + n, n = ceil(quantity / 8)
//   FC 16                    7 + n, n = 2 x quantity
//   FC 22                    8   address, AND mask, OR mask
//   FC 23                    11 + n, n = 2 x write quantity
//   FC 24                    4   FIFO address
//   FC 43, MEI type 14       5   MEI type, read code, object id
//
// For FC 15, 16 and 23 the byte count n must match the quantity, too. FC 8
// and FC 43 shorter than their sub-function or MEI type are wrong; every
// other function code (user-defined ones, record reads and writes, other
// MEI types) has a size the relay cannot know.
//
// PrepareRequest lets a block pass only when it holds exactly one complete
// Modbus/TCP request as judged by the MBAP length field (bytes 4-5, + 6 ==
// length). The start address (bytes 8-9) of discrete-input reads (function
// 2) is then moved by the inputs offset and that of coil requests (functions
// 1, 5 and 15) by the coils offset, modulo 65,536. Everything else leaves
// untouched.
//
// Pure: no log, no state.
#pragma once

#include <cstddef>
#include <cstdint>

unsigned ReadWordBE(const unsigned char* bytes);
void WriteWordBE(unsigned char* bytes, std::uint32_t value);

enum class RequestSize {
    fits,     // the length field is the one the function code implies
    wrong,    // it is not, or the block is not one whole ADU by its field
    unknown,  // the function code has no size the relay knows
};
// adu: one complete request as the framing delivers it, MBAP header included.
RequestSize JudgeRequestSize(const unsigned char* adu, std::size_t length);

bool PrepareRequest(int length, unsigned char* block, int offsetInputs, int offsetCoils);
// The device echoes the start address of a coil write (functions 5 and 15)
// in its reply; with a coils offset that is the device-side address. This
// moves it back by the offset, modulo 65,536, so the master reads its own
// address (masters check the echo). Other replies are left untouched.
void RestoreEchoedAddress(int length, unsigned char* reply, int offsetCoils);
