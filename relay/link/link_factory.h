// The one place where a device's kind picks its link.
//
// A queue in front of a device (a line's own device, a target of the
// routes) asks for its link here and never names a kind: it speaks
// Modbus/TCP to whatever link it gets (device_link.h). A line's own device
// is Modbus/TCP, plain or TLS; a target's section names its kind (m_Tipo):
// "tcp" the same, "rtu-tcp" the RTU codec over a TCP connection to a
// converter, "rtu" the RTU codec over a serial port, "ascii" the same codec
// framing in ASCII over a serial port (rtu_link.h), "udp" one datagram per
// request (udp_link.h). A new
// kind is one more link class beside these and one more case in MakeLink.
#pragma once

#include <memory>

#include "platform/event_loop.h"
#include "relay/line/line_context.h"
#include "relay/link/device_link.h"

// device: the settings of the device's queue (a line's, or a target's, whose
// m_pDestino names the kind); the address, port, TLS and number come from
// there. options: what the owner decides, whatever the kind (the connect
// limit, the spare descriptor, the names in the traces). Null for a kind
// it does not know or a link that could not be made.
std::unique_ptr<DeviceLink> MakeLink(const LineSettings& device, DeviceLinkSettings options,
                                     platform::EventLoop& loop,
                                     platform::EventLoop::Handler& handler, int tag,
                                     LineContext* line, LinkTracer& tracer);
