// A master's own connection to its line's device, on a per-master line
// without routes: the upstream such a line has always had.
//
// It does not stand between the master and the device as a queue does:
// each request goes to the device as the master framed it, with the
// master's own transaction id (and the line's offsets), in a send of its
// own; what the device sends comes back framed, whole replies only, however
// many it sends. So it does not answer each request once (AnswersEach is
// false): the session's idle limit bounds a device that stays silent.
// Requests that arrive before the connection is up are held back as CMsg
// records and sent in order once it is. The session ends with its device:
// a connect that fails, the device's close, a send that fails.
//
// It lives inside its session. Its link is watched under the session's
// handler and tag, and the session hands it that tag's readiness (Ready,
// then Handle), asks it what waits for the device (the master is not read
// meanwhile) and tells it whether the master takes replies (the device is
// not read meanwhile): the order of one pass (stop, master, device) and the
// back-pressure both ways stay the session's. The replies of one pass go to
// the master through DeliverReply, which the session gathers into one send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "relay/line/line_context.h"
#include "relay/io/pending_bytes.h"
#include "relay/link/device_link.h"
#include "relay/modbus/mbap_framer.h"
#include "relay/upstream/upstream.h"

// One held-back request: an owned copy of one complete request.
class CMsg {
  public:
    CMsg(int len, const unsigned char* data);
    int m_Len = 0;
    std::unique_ptr<unsigned char[]> m_pData;  // null when m_Len is 0
};

class PassThrough final : public Upstream {
  public:
    // line may be null (a bare session in tests): nothing is counted, no
    // offset or TLS applies. tracer: the session's trace. held: the
    // session's held-back records, which stay the session's until it is
    // deleted. toMaster: what waits for the master; the device is read only
    // while it is empty. The link is made here (Link() is null when it
    // could not be) and opened by Open.
    PassThrough(LineContext* line, platform::EventLoop& loop,
                platform::EventLoop::Handler& handler, int tag, LinkTracer& tracer,
                DeviceLinkSettings settings, std::vector<std::unique_ptr<CMsg>>& held,
                const PendingBytes& toMaster);

    void Attach(UpstreamMaster* master) override { m_pMaster = master; }
    void Detach(UpstreamMaster* master) override;
    void Submit(UpstreamMaster* master, unsigned char* adu, std::size_t length,
                const LineContext* origin = nullptr) override;
    bool AnswersEach() const override { return false; }

    // Starts the connection; false when it failed at once (the session
    // ends).
    bool Open();
    // The device tag's readiness, in two steps so that the session can look
    // at what still waits for the device in between: the link's own work
    // (connect, handshake, sending what waits), then what the event means.
    // Handle returns true when the session is to end.
    DeviceLink::Event Ready(std::uint32_t events) { return m_pLink->OnReady(events); }
    bool Handle(DeviceLink::Event event, std::uint32_t events);
    // Reads the device while it has bytes and the master takes replies;
    // true when the session is to end.
    bool ReadAll();

    bool Watched() const { return m_pLink && m_pLink->Descriptor() >= 0; }
    bool HasPending() const { return m_pLink && m_pLink->HasPending(); }
    std::size_t Waiting() const { return m_pLink ? m_pLink->Waiting() : 0; }
    void Watch(bool reading) {
        if (m_pLink) m_pLink->Watch(reading);
    }
    void Close();
    const DeviceLink* Link() const { return m_pLink.get(); }

  private:
    bool Reading() const { return m_Conectado && m_pLink->Up() && m_ToMaster.Empty(); }
    bool Read(std::size_t& delivered);
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void HoldBack(int len, const unsigned char* data);
    void SendHeldBack();
    bool Prepare(int len, unsigned char* data);
    void Send(const unsigned char* data, std::size_t length);
    void Count(CLineaStats::Field counter) {
        if (m_pLine) m_pLine->Count(counter);
    }

    LineContext* m_pLine;
    platform::EventLoop& m_Loop;
    LinkTracer& m_Tracer;
    DeviceLinkSettings m_Settings;
    UpstreamMaster* m_pMaster = nullptr;
    std::unique_ptr<DeviceLink> m_pLink;
    bool m_Conectado = false;
    std::vector<std::unique_ptr<CMsg>>& m_Msgs;
    const PendingBytes& m_ToMaster;
    MbapFramer m_Framer;
    // The device's replies are framed, so that every send to the master ends
    // on a reply's end (and the echo of a coil write can be moved back);
    // after a reply that cannot be framed they pass unframed for the rest of
    // the session.
    bool m_FrameReplies = true;
    // The last receive filled its buffer: the socket may hold more.
    bool m_MoreToRead = false;
    std::int64_t m_RequestSentUs = -1;  // for the reply time; -1 when none
};
