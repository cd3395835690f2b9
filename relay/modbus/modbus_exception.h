// The exception replies that the relay makes itself, in place of a device's.
//
//   0x01 illegal function      a write rule refuses the function (or the
//                              master's role may not write)
//   0x02 illegal data address  a write rule refuses the addresses
//   0x03 illegal data value    the request's length is not the one its
//                              function code implies
//   0x0A path unavailable      the shared connection cannot reach the device
//                              or its queue is full
//   0x0B no response           the device did not answer within the limit
#pragma once

#include <cstddef>

namespace relay {

inline constexpr unsigned char kExceptionIllegalFunction = 0x01;
inline constexpr unsigned char kExceptionIllegalAddress = 0x02;
inline constexpr unsigned char kExceptionIllegalDataValue = 0x03;
inline constexpr unsigned char kExceptionPathUnavailable = 0x0A;
inline constexpr unsigned char kExceptionNoResponse = 0x0B;

inline constexpr std::size_t kExceptionAduSize = 9;

// Writes into out the exception reply to request: the master's transaction
// id, protocol id 0, length 3, the master's unit id, function | 0x80 and
// code. Returns 9, or 0 when request is shorter than the 8 bytes that hold
// the unit id and the function.
std::size_t BuildException(const unsigned char* request, std::size_t len, unsigned char code,
                           unsigned char out[kExceptionAduSize]);

}  // namespace relay
