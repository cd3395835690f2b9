// A queue in front of one device: the upstream (upstream.h) of every
// target kind.
//
// Three owners make one, each with its own rules (QueueRules, fixed when
// the queue is made), and the queue holds no other difference between
// them:
//   - a line with m_ConexionCompartida=1 keeps one for its own device, and
//     every session of the line lives on the same event loop as it;
//   - every target of the routes by unit id is one (target.h), shared by
//     every master of every line routed to it; it sees its target through
//     a LineContext of the target's own, exactly as a line's queue sees its
//     line, and its requests carry the offsets of the line they come from;
//   - on a per-master line with routes each session makes one for its own
//     connection to the line's device, when its first request without a
//     route arrives, so that a device that refuses or is lost answers
//     0x0A/0x0B to those requests and the session, with its routed units,
//     goes on.
// The queue, its link and the sessions are touched by one thread only and
// hold plain pointers to each other. The device is reached through one
// DeviceLink, which link_factory.h makes for the device's kind (Modbus/TCP
// plain or TLS, RTU over TCP, RTU on a serial port); the queue speaks
// Modbus/TCP to it and never names a kind.
//
// The road of a request: the session frames it and hands it over (Submit);
// it is checked and offset as on any line and queued behind its own
// master's earlier requests. Requests go to the device taking the masters in
// turn, one at a time (round robin), while fewer than m_PeticionesEnVuelo
// are outstanding, each with a transaction id of the queue's own, 1 to 255
// (devices that echo only the low byte of the id still match; at most 255
// requests are outstanding whatever the setting). A reply is delivered only
// when the request with its id asked the same unit and function (or its
// exception, function | 0x80); it then gets the master's id back (and, for a
// coil write, the master's address) and goes to the session that asked.
// Any other reply is dropped with a trace and counted, and the request
// waits on for its own.
//
// Every request is answered within m_TiempoRespuesta of its arrival at the
// relay, queued or sent: by its reply, or by the relay's exception when that
// time has passed, 0x0B ("no response") for one that was sent or was waiting
// its turn at a connected device, 0x0A ("path unavailable") for one that
// waited for a connection that never came. A full share of the queue, or a
// device in its back-off, gives 0x0A at once. Where the rules give each
// attempt the whole reply time, a request may wait in the queue besides
// for every attempt of one ahead of it and a reply time more, so that a
// silent unit on a bus does not time out the requests for the others.
//
// A master's share of the queue is max(1, m_MaxCola / masters attached)
// requests waiting to be sent (outstanding ones do not count): a master that
// pipelines a burst gets 0x0A for its own excess, while every other master
// keeps room for its requests and its turn.
//
// The connection is opened when the first request needs it and kept while
// masters are attached (a held link, QueueRules::holdLink: from the start
// and for the queue's whole life); a lost connection is made again at
// once, a failed attempt (or a connection that ended before its first reply while
// requests were out) again after a back-off of 1 s doubling to 30 s, never
// two attempts at a time. On a serial bus the next request waits the
// bus's silence after a reply (the link's QuietUs), counted from the end
// of whatever is later: the reply, or the last request's last bit on the
// wire (the link's SentEndUs); after a request is given up, the link's
// quiet listening (QuietUntilUs) too.
//
// A target's queue sets dead units apart (QueueRules: unitFailures): a
// unit that leaves that many attempts in a row without a reply is down.
// Its requests are answered 0x0B at once, those queued for it too, and are
// never sent again after a time-out, so that the bus stays with the units
// that answer; the first request for it after unitRetryMs goes to it as a
// probe, in its turn, and any valid reply brings the unit back.
//
// One device read serves many masters (m_AgruparLecturas, m_CacheLectura).
// A read (functions 1 to 4) identical to one waiting or outstanding (same
// unit, function, address and quantity as they go to the device) is not
// sent again: it rides on that one, and the one reply, or the relay's
// exception to it, answers every master that asked, each with its own
// transaction id. With a cache age, a read's reply answers the same read
// while it is younger than that (read_cache.h). Writes (functions 5, 6, 15,
// 16, 22, 23) set the order: a write to a unit drops the unit's kept
// replies before it is sent (a broadcast's, every unit's), a read never
// rides on one that arrived before a write to its unit, and a read that
// arrived after a write to its unit is sent only once that write is
// answered, so that it sees what was written, whichever master wrote. A
// reply is kept only if no write to its unit arrived since its read did;
// an exception is never kept.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/event_loop.h"
#include "platform/signal.h"
#include "relay/link/device_link.h"
#include "relay/upstream/read_cache.h"
#include "relay/upstream/upstream.h"
#include "relay/line/line_context.h"
#include "relay/modbus/mbap_framer.h"
#include "relay/io/session_loops.h"
#include "relay/io/timings.h"
#include "relay/io/unit_stats.h"

inline constexpr int kBackoffFirstMs = 1000;
inline constexpr int kBackoffMaxMs = 30000;
// Transaction ids toward the device run 1..kMaxDeviceTid, so this is also
// the most requests ever outstanding at the device.
inline constexpr std::uint16_t kMaxDeviceTid = 255;

// What differs between the owners of a queue, chosen by whoever makes it.
// The defaults are a shared line's queue.
struct QueueRules {
    // Each attempt has the whole reply time from its send, and a request
    // without a valid reply (none in time, or one the link refused: a wrong
    // CRC, unit or function) is sent again up to `retries` times before its
    // 0x0B. Off: one reply time from arrival, queued or sent, and one send.
    bool perAttempt = false;
    int retries = 0;
    // A broadcast (unit 0) is sent and never awaited: no device on a bus
    // answers one. Its master is settled with nothing.
    bool broadcastUnanswered = false;
    // The most requests outstanding; 0: the settings' m_PeticionesEnVuelo.
    int maxInFlight = 0;
    // The link keeps a spare descriptor between connections, so that
    // masters accepted while the device was away cannot leave it without
    // one to reconnect with.
    bool keepSpare = true;
    // Where the traces go. owner: the one master of a per-master queue, who
    // gets them all (and its link's, under its own names). Otherwise the
    // queue's own go to its line's log, and its link's too, or, with
    // traceToAsker, to the log of the master whose request is at hand (a
    // target serves several lines: its bytes show where they were asked).
    UpstreamMaster* owner = nullptr;
    bool traceToAsker = false;
    // The link is opened by Hold, when the queue is made, and kept for the
    // queue's whole life, with or without masters: a serial port, which a
    // close would leave to any other program and whose modem lines it would
    // drop. Only an error closes it, and the back-off opens it again.
    bool holdLink = false;
    // Attempts in a row without a reply that set a unit apart (0: never),
    // and the time between two probes of a unit set apart.
    int unitFailures = 0;
    int unitRetryMs = 0;
    // Where each unit's counters go (a target's), or null.
    CUnidadesStats* units = nullptr;
};

// After a request's reply limit has passed, a bus is listened to for this
// long (or the reply limit, when shorter) before the next request: a slow
// slave's reply still on its way is then dropped as late, rather than
// taken for the next request's. A tenth of a second covers a reply of 256
// bytes at 19,200 baud (about 150 ms at 9,600 is cut short, and what
// remains is read and dropped before the next send).
inline constexpr int kLateReplyQuietMs = 100;

// Tests only: while set, the ready list of matched replies cannot grow, as
// when memory runs out.
extern std::atomic<bool> g_FailReadyListGrowth;

class DeviceQueue final : public Upstream,
                          public platform::EventLoop::Handler,
                          public platform::LoopTimer,
                          private LinkTracer {
  public:
    DeviceQueue(LineContext& line, SessionLoop& loop, const QueueRules& rules = {});
    ~DeviceQueue() override;
    DeviceQueue(const DeviceQueue&) = delete;
    DeviceQueue& operator=(const DeviceQueue&) = delete;

    SessionLoop& Loop() const { return m_Loop; }

    // Loop thread only (upstream.h).
    void Attach(UpstreamMaster* session) override;
    void Detach(UpstreamMaster* session) override;
    void Submit(UpstreamMaster* session, unsigned char* adu, std::size_t length,
                const LineContext* origin = nullptr) override;

    // Any thread: closes the connection and forgets every request (the
    // sessions are being stopped too). Waits up to timeoutMs for the loop to
    // have done it; the object can be used again afterwards.
    bool Shutdown(int timeoutMs);
    // Any thread: the last act of a target's queue whose settings a reload
    // changed or removed. Every request it holds is answered (0x0B for those
    // sent, which the device may have acted on; 0x0A for those waiting) and
    // the connection is closed; a request that still comes, from a session
    // of a line about to stop, gets 0x0A at once. Waits up to timeoutMs.
    bool Close(int timeoutMs);
    // Any thread, under QueueRules::holdLink: the link is opened now, not at
    // the first request.
    void Hold();

    void Dispatch(const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) override;
    void OnTimer() override;

  private:
    // A master whose read rides on another's identical one.
    struct Rider {
        UpstreamMaster* session;
        std::uint16_t masterTid;
    };
    struct Request {
        UpstreamMaster* session;  // null once its master has gone
        std::uint16_t masterTid;
        std::uint16_t deviceTid;
        unsigned char unit;
        unsigned char function;
        std::int64_t deadlineMs;  // arrival + m_TiempoRespuesta; per attempt under perAttempt
        std::int64_t sentUs;
        int offsetCoils;  // of the line the request came from
        int attempt;      // sends so far
        bool resend;      // outstanding, to be sent again (no id until then)
        bool probe;       // the one request let through to a unit set apart
        std::uint64_t arrival;       // the queue's count of requests at its arrival
        std::uint64_t afterWrite;    // a read: the last write to its unit before it, 0 when done
        std::uint32_t writesBefore;  // writes to its unit that arrived before it
        std::vector<Rider> riders;   // identical reads answered with it
        std::size_t length;
        std::array<unsigned char, MbapFramer::kMaxAdu> adu;
    };
    // A matched reply on its way to its master.
    struct Reply {
        UpstreamMaster* session;
        std::size_t length;
        std::array<unsigned char, MbapFramer::kMaxAdu> adu;
    };
    enum class Phase { kDown, kConnecting, kSettling, kUp, kBackoff };

    void LinkTrace(const char* format, va_list args) override;
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Connect();
    void OnConnected();
    void AttemptFailed();
    void Lost(const char* why);
    void ReadReplies();
    void Pump();
    void OnReply(unsigned char* adu, std::size_t length);
    void Deliver();
    bool ReadyListTakes();
    void Expire(std::int64_t now);
    void Answer(Request& request, unsigned char code, const char* trace);
    void AnswerMaster(Request& request, UpstreamMaster* session, std::uint16_t masterTid,
                      unsigned char code, const char* trace);
    void AnswerAll(std::vector<Request>& requests, unsigned char code, const char* trace);
    void AnswerOutstanding(const char* sentTrace, const char* waitingTrace);
    std::vector<Request> TakeInFlight();
    std::vector<Request> TakeQueued();
    std::uint16_t NextTid();
    void ArmTimer();
    std::int64_t PauseEndUs() const;
    std::int64_t SentEndMs(std::int64_t now) const;
    bool LinkQuiet() const;
    void GiveUpSent(std::int64_t now);
    void MarkReplyEnd();
    long BusPauseUs() const;
    bool Pausing() const;
    bool InPause(std::int64_t nowMs) const;
    std::size_t Share() const;
    void ShutdownInLoop();
    bool RetryOrFail(Request& request, const char* why);
    void OnRejected();
    void LinkDeadline(std::int64_t now);
    UpstreamMaster* MasterAtHand() const;
    // Units set apart (device_queue.h); each a step of a request's road.
    bool SetApart(Request& request);
    void UnitSent(const Request& request);
    void UnitReplied(const Request& request);
    void UnitTimedOut(const Request& request);
    void UnitMismatched(unsigned char unit);
    CUnidadesStats::Unit* UnitCounters(int unit) const;
    bool UnitDown(unsigned char unit) const;
    std::vector<Request> TakeSetApart();
    // One read for many masters (above); each a step of a request's road.
    bool Ordered() const;
    bool Reading(const Request& request) const;
    void NoteWrite(Request& request);
    bool FromCache(Request& request);
    bool RideOn(Request& request);
    bool WaitsForWrite(Request& request);
    UpstreamMaster* NextTurn();
    void KeepReply(const Request& request, const unsigned char* adu, std::size_t length);
    void ForgetRider(UpstreamMaster* session);
    void HandOver(Request& request);
    void Ready(UpstreamMaster* session, const unsigned char* adu, std::size_t length);

    const LineSettings& Settings() const { return m_Line.Settings(); }

    LineContext& m_Line;
    SessionLoop& m_Loop;
    const QueueRules m_Rules;
    std::unique_ptr<DeviceLink> m_pLink;
    Phase m_Phase = Phase::kDown;
    int m_BackoffMs = kBackoffFirstMs;
    std::int64_t m_PhaseUntilMs = 0;     // end of the settling wait or the back-off
    std::int64_t m_LastReplyEndMs = -1;  // for the pause between requests
    std::int64_t m_LastReplyEndUs = -1;  // the same, for a serial bus's pause
    bool m_RepliedOnLink = false;        // a reply came on this connection
    bool m_Closed = false;               // Close(): nothing more is sent
    // Each attached master's requests not yet sent, in order of arrival, and
    // the masters that have some, in the order they are served.
    std::unordered_map<UpstreamMaster*, std::deque<Request>> m_Queues;
    std::deque<UpstreamMaster*> m_Turns;
    std::size_t m_Queued = 0;
    std::deque<Request> m_InFlight;
    std::bitset<kMaxDeviceTid + 1> m_TidsInUse;
    std::uint16_t m_LastTid = 0;
    std::vector<Reply> m_Ready;
    MbapFramer m_Framer;
    // Each unit's attempts in a row without a reply, whether it is set
    // apart, and when the next probe may go to it.
    struct UnitHealth {
        int failures = 0;
        bool down = false;
        std::int64_t nextProbeMs = 0;
    };
    std::array<UnitHealth, 256> m_Health{};
    bool m_SetApartPending = false;  // a unit went down: its requests are to be taken
    // Requests counted as they arrive, and per unit the writes that arrived
    // and the count at the last of them.
    std::uint64_t m_Arrivals = 0;
    std::array<std::uint32_t, 256> m_Writes{};
    std::array<std::uint64_t, 256> m_LastWrite{};
    ReadCache m_Cache;
};
