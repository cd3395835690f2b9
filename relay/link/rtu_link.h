// The device links of RTU targets (device_link.h): a serial port on the
// event loop, and the RTU codec that both RTU kinds put over their wire.
//
// SerialDeviceLink moves raw bytes over a tty, opened and taken by
// OpenSerialPort (serial_port.h): exclusive, in raw mode at the target's
// speed and format, optionally in the kernel's RS-485 mode (TIOCSRS485, RTS
// on send; a port that refuses it fails the attempt, with the error number
// in the main log, and never runs without it). A tty
// descriptor is watched by epoll like a socket; an unplugged adapter or a
// closed pseudo-terminal reads as an error, and the owner opens the port
// again after its back-off.
//
// RtuDeviceLink wraps a wire (that serial link, or a TcpDeviceLink to a
// converter in transparent mode) and speaks RTU on it while its owner sees
// Modbus/TCP: Send takes a request with its MBAP header and sends its RTU
// frame; Read gives the reply back with the request's transaction id, so an
// owner that matches replies by id, unit and function works unchanged. One
// request is outstanding at a time. A reply whose CRC is wrong, that
// names another unit or function, or whose size does not fit the request,
// is never given back: it is counted and traced, and TakeRejected tells the
// owner, which retries or answers the master. A broadcast (unit 0) awaits
// no reply. The same codec speaks ASCII where the target's kind is "ascii"
// (BusFraming).
#pragma once

#include <memory>
#include <string>

#include "relay/link/device_link.h"
#include "relay/line/target_config.h"
#include "relay/link/serial_port.h"

std::unique_ptr<DeviceLink> MakeSerialDeviceLink(platform::EventLoop& loop,
                                                 platform::EventLoop::Handler& handler, int tag,
                                                 LineContext* line, LinkTracer& tracer,
                                                 SerialLinkSettings settings);

// How the codec frames on its wire: RTU (binary, CRC-16, ended by length
// or silence), or ASCII (':', hex digits, LRC, CR LF; ascii_framer.h), the
// same bytes in another dress: a bus in ASCII is this codec with that
// framing, not a link of its own.
struct BusFraming {
    bool ascii = false;
    // ASCII: the longest pause between two characters of a frame.
    long interCharacterUs = 1000000;
};

// silenceUs: the quiet time that ends a reply whose length its function
// code does not give.
std::unique_ptr<DeviceLink> MakeRtuDeviceLink(std::unique_ptr<DeviceLink> wire, LineContext* line,
                                              LinkTracer& tracer, long silenceUs,
                                              BusFraming framing = {});
