// The device link of a Modbus/UDP target (device_link.h).
//
// Each request leaves in a datagram of its own, with the queue's
// transaction id, toward the target's address and port; the socket is
// connected to that one peer, so the kernel drops whatever comes from any
// other address. A datagram from the device that is not exactly one ADU is
// dropped and counted (datagramsDropped): the queue behind the link frames
// a byte stream, and half a reply must never be joined to the next one.
// Nothing is ever "connected" here: the link is up as soon as its socket
// is made, a datagram lost on the way is the reply limit's and the
// retries' to deal with, and a refusal that the network reports (ICMP port
// unreachable) is traced and otherwise left to them too.
#pragma once

#include <memory>

#include "relay/link/device_link.h"

std::unique_ptr<DeviceLink> MakeUdpDeviceLink(platform::EventLoop& loop,
                                              platform::EventLoop::Handler& handler, int tag,
                                              LineContext* line, LinkTracer& tracer,
                                              DeviceLinkSettings settings);
