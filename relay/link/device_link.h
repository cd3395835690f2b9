// The relay's connection to one device: a line's own, or a target's.
//
// Every owner reaches its device the same way, through one DeviceLink: a
// device queue (device_queue.h, for any target kind) and a per-master
// session's own connection on a line without routes (pass_through.h). The link does the connect
// (with a time limit of its own where the owner asks for one), TLS toward
// the device with the device's certificate verified (m_TLSCliente),
// non-blocking sends whose remainder waits in order, and the "EL R7K NO
// CONECTA" state of its line or target, which follows the last attempt. The
// owner keeps what differs between them: what it does with the device's
// bytes, when it connects again, and what a master is answered meanwhile.
//
// A link does not own a place in the event loop: its descriptor is watched
// under the owner's handler and tag, and the owner hands it that tag's
// readiness (OnReady) and, while the link has a deadline, the end of it
// (OnDeadline). What happened comes back as an Event; the link never calls
// its owner, so an owner that ends on an event never has the link's code
// under it.
//
// TcpDeviceLink is the Modbus/TCP one, plain or TLS. A link of another kind
// (RTU over a serial line, RTU over TCP; rtu_link.h) is one more class
// beside it: it takes whole Modbus/TCP requests in Send and gives the
// device's answers back as a Modbus/TCP byte stream in Read, whatever it
// speaks on its wire. link_factory.h makes the one a device's kind needs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "platform/socket.h"
#include "relay/io/session_channel.h"

class LineContext;

// Where a link's traces go: the session's own, or the line's.
class LinkTracer {
  public:
    virtual void LinkTrace(const char* format, va_list args) = 0;

  protected:
    ~LinkTracer() = default;
};

struct DeviceLinkSettings {
    std::string address;  // dotted IPv4 (a line without one is never loaded)
    int port = 0;
    // Loaded: the device is spoken to in TLS, and its certificate must come
    // from the line's CA and name address.
    const relay::TlsContext* tls = nullptr;
    // From the connect to the end of the handshake; 0: no limit of the
    // link's own (the owner's idle limit ends a stalled attempt).
    int connectLimitMs = 0;
    // Keep one spare descriptor between connections: released just before
    // the connect's socket is made and taken again right after, so that a
    // master accepted while the device was away cannot leave the link
    // without a descriptor to reconnect with.
    bool keepReserve = false;
    // In the traces: "<name>: address:port <...>", "<sendName> TX(n)" and
    // "<sendFailure> <errno>".
    const char* name = "Cliente";
    const char* sendName = "CLIENT";
    const char* sendFailure = "Imposible enviar a cliente";
    int linea = 0;
};

class DeviceLink {
  public:
    enum class Event {
        none,      // nothing the owner must act on
        up,        // connected (and, under TLS, the handshake done)
        readable,  // bytes or an end wait to be read (Read until again)
        failed,    // the attempt failed: traced, counted, closed
        lost,      // a connection that was up failed on a send: traced, closed
    };

    virtual ~DeviceLink() = default;

    // Starts a connection: none while it goes on, failed when it could not
    // be started or failed at once.
    virtual Event Open() = 0;
    virtual Event OnReady(std::uint32_t events) = 0;
    // The end of the connect limit while an attempt goes on; -1 when none.
    virtual std::int64_t DeadlineMs() const = 0;
    virtual Event OnDeadline(std::int64_t nowMs) = 0;

    // One whole request, in a send (and a trace) of its own, behind what
    // already waits; what waits leaves one request per send too. False when
    // the send failed: the link is then closed (lost, traced).
    virtual bool Send(const unsigned char* data, std::size_t length) = 0;
    // The device's bytes; closed and failed leave the link open for the
    // owner to trace and Close.
    virtual SessionChannel::Io Read(unsigned char* buffer, std::size_t size) = 0;
    // Bytes already read from the socket that Read still holds (TLS).
    virtual bool HasPending() const = 0;
    virtual bool Tls() const = 0;
    virtual const std::string& FailureText() const = 0;

    // What the descriptor is watched for after this pass: the device is
    // read only when reading is true; waiting bytes always want room.
    virtual void Watch(bool reading) = 0;
    // close_notify where TLS is up, then the descriptor goes (and with it
    // its place in the loop). What waited is dropped.
    virtual void Close() = 0;

    virtual bool Up() const = 0;
    virtual bool Opening() const = 0;         // connecting or in the handshake
    virtual std::size_t Waiting() const = 0;  // bytes not yet taken by the device
    virtual int Descriptor() const = 0;       // -1 when closed
    // The descriptor the owner's traces show: after a failure the link has
    // closed its socket, but the traces show it until the owner's Close.
    virtual int TracedDescriptor() const { return Descriptor(); }
    // Replies the link refused since the last call (an RTU link: a wrong
    // CRC, another unit or function); the owner retries or answers the
    // request. A Modbus/TCP link refuses none.
    virtual int TakeRejected() { return 0; }
    // The silence the wire must keep between the end of a reply and the next
    // request, in microseconds: a serial bus's 3.5 characters; none across
    // a network.
    virtual long QuietUs() const { return 0; }
    // The time one character takes on the wire, in nanoseconds: start,
    // data, parity and stop bits at the port's speed; 0 across a network.
    virtual long CharacterNs() const { return 0; }
    // When the last bit of the last request sent has left the wire (its
    // write's time plus its characters' time), in MonotonicUs; -1 when none
    // was sent. A bus's silences and the reply limit count from there.
    virtual std::int64_t SentEndUs() const { return -1; }
    // The owner has given up the outstanding request (its reply limit
    // passed). A link that speaks RTU then listens to the wire for quietUs
    // at least, and until its silence: what comes meanwhile is that
    // request's late reply, dropped and counted.
    virtual void GiveUp(long quietUs) { (void)quietUs; }
    // Before this time (MonotonicUs) no request may be sent: the link is
    // listening after a give-up. -1: nothing to wait for.
    virtual std::int64_t QuietUntilUs() const { return -1; }
};

// The line's Modbus/TCP device, plain or TLS. line may be null (tests that
// drive a bare session): then nothing is counted and no state is shown.
std::unique_ptr<DeviceLink> MakeDeviceLink(platform::EventLoop& loop,
                                           platform::EventLoop::Handler& handler, int tag,
                                           LineContext* line, LinkTracer& tracer,
                                           DeviceLinkSettings settings);
