// A line whose masters speak Modbus/UDP (m_Tipo=udp).
//
// There is no connection and so no session: each datagram that reaches
// m_ListenIPAddress:m_IPPort is one request, and its answer is one
// datagram back to the address and port it came from, never to any other.
// The listener (server.h) binds the socket with its usual states, retries
// and traces, then hands it to a UdpLine on the loop of the line's queues;
// the UdpLine reads it there and never closes it.
//
// Each sender (address and port) is an UpstreamMaster of its own while it
// has requests outstanding, so the upstreams that a TCP master's session
// uses (its unit's target, the line's shared queue, or one queue of the
// line's own toward its device) answer each request to its sender, with
// the line's offsets, rules and counters. What the line refuses before
// that is the same as for a TCP master: a sender outside
// m_MaestrosPermitidos (not answered, counted as a refused master), a
// request the write rules or the length check refuse (answered with the
// exception). A datagram that is not exactly one ADU is dropped and
// counted, as is one beyond m_MaxCola requests outstanding on the line: a
// flood costs at most that many requests at the device, and answers nobody.
//
// Loop thread only, from Begin to End; the listener makes it and, once End
// has run, frees it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/event_loop.h"
#include "relay/io/session_channel.h"
#include "relay/io/session_loops.h"
#include "relay/line/line_context.h"
#include "relay/modbus/access_rules.h"
#include "relay/upstream/device_queue.h"
#include "relay/upstream/upstream.h"

class UdpLine final : public platform::EventLoop::Handler {
  public:
    // socket: the line's bound datagram socket, which stays the listener's.
    // shared: the line's shared queue (m_ConexionCompartida=1), or null.
    UdpLine(LineContext& line, SessionLoop& loop, int socket, const relay::AllowList& allowList,
            Upstream* shared);
    ~UdpLine();
    UdpLine(const UdpLine&) = delete;
    UdpLine& operator=(const UdpLine&) = delete;

    // Any thread: the socket joins the loop; false when the loop refused
    // the task or the socket.
    bool Start(int timeoutMs);
    // Any thread: every sender leaves its upstreams (replies still on their
    // way go nowhere) and the socket leaves the loop; the queue of the
    // line's own device is shut down. False when the loop did not do it in
    // time: the object must then be left allocated.
    bool End(int timeoutMs);

    void Dispatch(const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) override;

    // Requests handed to upstreams and not answered yet (loop thread).
    int Outstanding() const { return m_Outstanding; }

  private:
    class Sender;
    friend class Sender;

    void OnDatagram(unsigned char* data, std::size_t length, std::uint32_t from,
                    std::uint16_t port);
    bool Refused(const unsigned char* adu, std::size_t length, std::uint32_t from,
                 std::uint16_t port);
    Upstream* UpstreamOf(const unsigned char* adu);
    Sender* SenderOf(std::uint32_t from, std::uint16_t port);
    void Answer(std::uint32_t to, std::uint16_t port, const unsigned char* data,
                std::size_t length);
    void Answered(Sender& sender);
    void Sweep();
    void Trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    LineContext& m_Line;
    SessionLoop& m_Loop;
    int m_Socket;
    const relay::AllowList& m_AllowList;
    Upstream* m_pShared;
    SessionChannel m_Channel;
    bool m_Joined = false;
    int m_Outstanding = 0;
    // Senders by address and port; those with nothing outstanding leave
    // their upstreams at the next sweep (never from inside an upstream's
    // call, which may be walking its own list of masters).
    std::unordered_map<std::uint64_t, std::unique_ptr<Sender>> m_Senders;
    std::vector<std::uint64_t> m_Idle;
    // The line's own device when it shares no connection: one queue for
    // every sender, made at the first request that needs it.
    std::unique_ptr<DeviceQueue> m_pOwn;
};
