// One relayed master connection.
//
// The listener accepts a master, fills a session with the line's settings and
// starts it: the session is handed to one of the process's event loops
// (session_loops.h) and lives there until it ends. It frames the master's
// byte stream by the MBAP header, judges every complete request and hands
// it on toward the device its unit goes to. The session ends on a stop
// request, the master's close, a failed send, or when the idle limit passes
// without a network event; the loop then sets m_EventoParado as its very
// last act on the object, and only after that may the owner delete it.
//
// Everything a session does runs on its loop's thread and never blocks:
// sends are non-blocking, and what a peer does not take at once waits in a
// per-session buffer while the session stops reading from the other side.
//
// On a line with TLS toward the masters the session first completes the
// master's handshake and only then reaches toward any device. Each complete
// request is judged as the master sent it (its length against its function
// code on every line, the write rules where the line has them), and a
// refused one is answered by the session itself and never goes further.
//
// A line routes units to targets, and its own device is the default one.
// A request goes to the upstream of its unit (upstream.h, session_routes.cpp)
// on a line with routes or a shared connection: a target's queue, the line's
// shared queue, or a queue of this session's own toward the line's device,
// made when a request first needs it. Each answers every request exactly
// once, and a device that refuses or is lost answers its requests 0x0A or
// 0x0B and ends nothing. A line whose own device is missing answers its
// unrouted units 0x0A itself.
//
// A per-master line without routes keeps the behaviour masters rely on,
// through one more upstream, the session's own connection (pass_through.h):
// connected at the session's start, it holds back the requests that arrive
// before the connection is up (CMsg records in m_Msgs) and sends them in
// order once it is, passes every request to the device with the master's
// own transaction id and every reply back framed, and the session ends with
// its device (a failed connect, the device's close, a failed send). Its link
// is watched under this session's device tag and served in the session's
// own passes. In the traces SESSION/Sesion is the master side and
// CLIENT/Cliente the device side: toward its device a session is a TCP
// client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/signal.h"
#include "platform/socket.h"
#include "relay/link/device_link.h"
#include "relay/line/line_context.h"
#include "relay/modbus/mbap_framer.h"
#include "relay/io/pending_bytes.h"
#include "relay/io/session_channel.h"
#include "relay/io/session_loops.h"
#include "relay/upstream/device_queue.h"
#include "relay/upstream/pass_through.h"
#include "relay/upstream/upstream.h"
#include "relay/io/timings.h"

class CModTCP_Session final : public platform::EventLoop::Handler,
                              public platform::LoopTimer,
                              public LoopSession,
                              public UpstreamMaster,
                              private LinkTracer {
  public:
    explicit CModTCP_Session(int idleTimeoutMs = kSessionIdleTimeoutMs, int negotiationMs = 0);
    ~CModTCP_Session();
    CModTCP_Session(const CModTCP_Session&) = delete;
    CModTCP_Session& operator=(const CModTCP_Session&) = delete;

    // Hands the session to a loop; a second call does nothing.
    void Start();
    // Asks the session to end; thread-safe. A request made before Start
    // is kept: the session then ends as soon as its loop takes it.
    void Stop();
    // Loop thread only: the answer to a request this master handed to an
    // upstream (upstream.h).
    void DeliverReply(const unsigned char* data, std::size_t length) override;
    void UpstreamLost() override { CloseSockets(); }

    // The device side's descriptor (-1 while there is none). Read by the
    // traces, and by tests on other threads (the descriptor is atomic).
    int DeviceDescriptor() const {
        const DeviceLink* link = m_pLinkShown.load(std::memory_order_acquire);
        return link ? link->Descriptor() : -1;
    }

    // Filled by the listener before Start (under the session table lock).
    std::string m_ClientIPAddress;
    int m_ClientPort = 0;
    std::uint32_t m_MasterAddress = 0;  // network byte order
    std::uint16_t m_MasterPort = 0;
    // The session's number in the traces (see log/trace.h); 0: none.
    unsigned m_Numero = 0;
    // The line's context (line_context.h); null only in tests that drive a
    // bare session: then nothing is counted and no rule applies.
    LineContext* m_pLine = nullptr;
    // The line's shared device connection, or null: the session then has a
    // device connection of its own.
    Upstream* m_pShared = nullptr;
    // The loop of the line's queues (its shared connection's, its targets'),
    // where the session must live to reach them; null: any loop.
    SessionLoop* m_pQueuesLoop = nullptr;
    int m_Linea = 0;
    std::atomic<int> m_ModoDesarrollo{0};
    platform::SocketHandle m_SessionSocket;
    // The requests held back until the own connection is up (pass_through.h).
    std::vector<std::unique_ptr<CMsg>> m_Msgs;
    std::atomic<bool> m_Parar{false};
    platform::Signal m_EventoParado;
    // Set by the listener for a session that must negotiate (see Begin):
    // true until the TLS handshake and, on a line with a session cap, the
    // master's first complete request are done, or the session ends. The
    // listener reads it at accept; the loop clears it.
    std::atomic<bool> m_Negociando{false};
    // Descriptors taken from the line's share at accept, given back once.
    int m_DescriptorsTaken = 0;

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The loop's side: readiness of the two sockets, the idle timer, stop
    // sweeps.
    void Dispatch(const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) override;
    void OnTimer() override;
    void OnStopSweep() override;

  private:
    static constexpr int kMasterTag = 0;
    static constexpr int kDeviceTag = 1;

    void Begin();
    void End();
    bool OnMasterReady(std::uint32_t events);  // true: the session is to end
    bool OnDeviceReady(std::uint32_t events);
    bool ReadMaster(std::size_t& read);
    bool ReadMasterAll();
    bool MasterReadOpen() const;
    bool StepMasterHandshake();
    bool Refused(const unsigned char* adu, std::size_t length);
    void NoteRefusedWrite(const unsigned char* adu, std::size_t length, relay::WriteRefusal why);
    void LogSendFailure(const char* what, const SessionChannel& channel,
                        const SessionChannel::Io& io);
    bool ConnectDevice();
    bool OpenClient();
    template <class Step>
    bool FromDevice(Step&& step);
    void NoteDeviceWaiting();
    void CloseSockets();
    bool SendSession(int len, const unsigned char* data);
    auto MasterSender() {
        return [this](const unsigned char* data, std::size_t length) {
            return SendSession(static_cast<int>(length), data);
        };
    }

    // The master side as the sends see it: its channel, what waits for it,
    // its name in the traces ("SESSION") and the text of a failed send. The
    // device side's sends are its DeviceLink's.
    struct Side {
        SessionChannel& channel;
        PendingBytes& waiting;
        const char* name;
        const char* failure;
    };
    Side MasterSide() { return {m_Master, m_ToMaster, "SESSION", "Imposible enviar"}; }
    bool Transmit(const Side& side, const unsigned char* data, std::size_t length);
    bool Flush(const Side& side);
    long SendNow(const Side& side, const unsigned char* data, std::size_t length);
    void Count(CLineaStats::Field counter, std::uint64_t n = 1);
    void UpdateInterest();
    void LinkTrace(const char* format, va_list args) override;
    void MasterTrace(const char* format, va_list args) override { LinkTrace(format, args); }
    std::size_t DeviceWaiting() const { return m_pDirect ? m_pDirect->Waiting() : 0; }
    SessionLoop* Loop() const { return m_pLoop.load(std::memory_order_relaxed); }
    void NegotiationDone();
    // The upstreams (session_routes.cpp). On a line with routes every
    // request goes to the upstream of its unit: the target routed there, or
    // the line's own device (its shared queue, or this session's own one,
    // made at the first request that needs it); null when the line has no
    // own device. On a shared line without routes, the shared queue; null
    // on a per-master one (the session's own link).
    bool Routed() const { return m_pLine && m_pLine->Settings().m_HayRutas; }
    Upstream* UpstreamOf(const unsigned char* adu);
    Upstream* Use(Upstream* upstream);
    Upstream* OwnDevice();
    void DetachUpstreams();
    void AnswerUnavailable(const unsigned char* adu, std::size_t length);
    void GiveDescriptors();
    void ArmTimer(std::int64_t now);
    std::int64_t IdleSince(std::int64_t now) const;

    int m_IdleTimeoutMs;
    int m_NegotiationMs;                   // 0: no deadline
    std::int64_t m_NegotiationEndMs = -1;  // the fixed deadline from accept; -1 when none
    // Requests handed to an upstream and not answered yet (each gets
    // exactly one answer: the reply or the relay's exception).
    int m_Unanswered = 0;
    // Set by Start (listener thread) before the session is posted to the
    // loop; read by Stop on other threads.
    std::atomic<SessionLoop*> m_pLoop{nullptr};
    bool m_Ended = false;
    // The last receive filled its buffer: the socket may hold more, read in
    // the same pass rather than after another wait.
    bool m_MoreToRead = false;
    std::uint32_t m_MasterInterest = 0;
    std::int64_t m_LastEventMs = 0;
    std::int64_t m_BlockedSinceMs = -1;  // output waiting since; -1 when none
    SessionChannel m_Master;
    std::uint32_t m_MasterHandshakeWants = 0;
    // Whether this master may write at all: always on a plain line; under
    // TLS, when its certificate's role is one of m_RolesEscritura.
    bool m_MayWrite = true;
    MbapFramer m_MasterFramer;
    PendingBytes m_ToMaster;
    // While the own connection's replies of one pass are read: they gather
    // here and leave for the master in one send.
    SendBatch* m_pFromDevice = nullptr;
    // On a per-master line without routes: the session's own connection to
    // the device (null on other lines, and until the master's handshake is
    // done under TLS).
    std::unique_ptr<PassThrough> m_pDirect;
    // Its link, published once it is made, for DeviceDescriptor on other
    // threads and the traces (m_pDirect itself is the loop's alone).
    std::atomic<const DeviceLink*> m_pLinkShown{nullptr};
    // Whether a trace has named the master yet: only the first one does.
    std::atomic<bool> m_MasterTraced{false};
    // The upstreams this master is attached to, detached at its end.
    std::vector<Upstream*> m_Upstreams;
    // On a per-master line with routes: the queue of this master's
    // connection to the line's own device (null until a request needs it),
    // freed with the session.
    std::unique_ptr<DeviceQueue> m_pOwn;
};
