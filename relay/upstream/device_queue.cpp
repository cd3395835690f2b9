// A device queue's queues, link and timer; see device_queue.h.
//
// One timer serves every deadline of the connection: each request's reply
// limit, counted from its arrival (outstanding or still queued), the link's
// connect limit, the end of the settling wait or of the back-off, and the
// end of the pause between requests. It is re-armed for the earliest of them
// after every change. Requests all get the same limit, so each master's
// oldest queued request is the first of its queue to expire; the scans
// below cover at most the outstanding requests (255) and the masters that
// have requests waiting.
//
// The queue's limits are used as the settings hold them: they are strict
// keys, and their reader keeps m_PeticionesEnVuelo within the device ids
// (1..kMaxDeviceTid) and m_TiempoRespuesta and m_MaxCola at 1 or more.
#include "relay/upstream/device_queue.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "log/event_log.h"
#include "log/trace.h"
#include "relay/modbus/modbus_exception.h"
#include "relay/modbus/request_check.h"
#include "relay/link/link_factory.h"
#include "relay/io/session_loops.h"

namespace {

constexpr int kLinkTag = 0;
constexpr int kMaxReadsPerPass = 64;
constexpr std::size_t kUnitByte = 6;
constexpr std::size_t kFunctionByte = 7;
constexpr unsigned char kExceptionFlag = 0x80;
// A read's request is its header, unit, function, address and quantity.
constexpr std::size_t kReadLength = 12;

bool IsWrite(unsigned char function) {
    switch (function) {
        case 5: case 6: case 15: case 16: case 22: case 23:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::atomic<bool> g_FailReadyListGrowth{false};

DeviceQueue::DeviceQueue(LineContext& line, SessionLoop& loop, const QueueRules& rules)
    : m_Line(line), m_Loop(loop), m_Rules(rules) {}

DeviceQueue::~DeviceQueue() = default;

// The link's traces (QueueRules: owner, traceToAsker).
void DeviceQueue::LinkTrace(const char* format, va_list args) {
    if (m_Rules.owner) {
        m_Rules.owner->TraceV(format, args);
        return;
    }
    if (UpstreamMaster* master = m_Rules.traceToAsker ? MasterAtHand() : nullptr)
        master->TraceV(format, args);
    else
        m_Line.Trace(format, args);
}

// The queue's own traces: to its owner's log on a per-master queue, else to
// the line's.
void DeviceQueue::Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (m_Rules.owner)
        m_Rules.owner->TraceV(format, args);
    else
        m_Line.Trace(format, args);
    va_end(args);
}

UpstreamMaster* DeviceQueue::MasterAtHand() const {
    for (const Request& request : m_InFlight)
        if (request.session) return request.session;
    return m_Turns.empty() ? nullptr : m_Turns.front();
}

bool DeviceQueue::Shutdown(int timeoutMs) {
    auto done = std::make_shared<platform::Signal>();
    if (!m_Loop.loop.Post([this, done] {
            ShutdownInLoop();
            done->Set();
        }))
        return false;
    return done->Wait(timeoutMs);
}

bool DeviceQueue::Close(int timeoutMs) {
    auto done = std::make_shared<platform::Signal>();
    if (!m_Loop.loop.Post([this, done] {
            m_Closed = true;
            Deliver();
            AnswerOutstanding("COMPARTIDA CERRADA TID %u -> %u: EXCEPCION 0B",
                              "COMPARTIDA CERRADA TID %u: EXCEPCION 0A");
            ShutdownInLoop();
            done->Set();
        }))
        return false;
    return done->Wait(timeoutMs);
}

void DeviceQueue::Hold() {
    (void)m_Loop.loop.Post([this] {
        if (m_Phase == Phase::kDown && !m_Closed) Connect();
    });
}

void DeviceQueue::ShutdownInLoop() {
    if (m_pLink) m_pLink->Close();
    m_Framer.Drop();
    m_Queues.clear();
    m_Turns.clear();
    m_Queued = 0;
    TakeInFlight();
    m_Ready.clear();
    m_Phase = Phase::kDown;
    m_BackoffMs = kBackoffFirstMs;
    m_LastReplyEndMs = -1;
    // Whatever was known of the units goes with the connection.
    m_Health = {};
    m_SetApartPending = false;
    m_Cache.Clear();
    for (int unit = 1; unit <= CUnidadesStats::kMaxUnit; ++unit)
        if (CUnidadesStats::Unit* counters = UnitCounters(unit))
            counters->up.store(true, std::memory_order_relaxed);
    m_Loop.loop.Disarm(*this);
}

void DeviceQueue::Attach(UpstreamMaster* session) {
    try {
        m_Queues.try_emplace(session);
    } catch (const std::bad_alloc&) {
        // Without a queue of its own the master's requests get 0x0A.
    }
}

// The master's requests go with it: queued ones are never sent, and the
// replies to outstanding ones are dropped when they come.
void DeviceQueue::Detach(UpstreamMaster* session) {
    ForgetRider(session);
    if (auto it = m_Queues.find(session); it != m_Queues.end()) {
        std::deque<Request> left = std::move(it->second);
        m_Queued -= left.size();
        m_Queues.erase(it);
        std::erase(m_Turns, session);
        // A read others ride on still goes, now as the first rider's.
        for (Request& request : left)
            if (!request.riders.empty()) HandOver(request);
    }
    std::erase(m_Turns, session);
    for (Request& request : m_InFlight)
        if (request.session == session) request.session = nullptr;
    for (Reply& reply : m_Ready)
        if (reply.session == session) reply.session = nullptr;
    if (m_Queues.empty() && !m_Rules.holdLink) {
        // Nobody to serve: the device's only connection is given back.
        if (m_pLink) m_pLink->Close();
        m_Framer.Drop();
        m_Phase = Phase::kDown;
        m_BackoffMs = kBackoffFirstMs;
        TakeInFlight();
        ArmTimer();
    }
}

std::size_t DeviceQueue::Share() const {
    const std::size_t masters = std::max<std::size_t>(m_Queues.size(), 1);
    return std::max<std::size_t>(static_cast<std::size_t>(Settings().m_MaxCola) / masters, 1);
}

void DeviceQueue::Submit(UpstreamMaster* session, unsigned char* adu, std::size_t length,
                           const LineContext* origin) {
    Request request{};
    request.session = session;
    request.masterTid = static_cast<std::uint16_t>(ReadWordBE(adu));
    request.length = length;
    std::copy(adu, adu + length, request.adu.begin());
    const LineSettings& line = origin ? origin->Settings() : Settings();
    request.offsetCoils = line.m_OffsetCoils;
    if (!PrepareRequest(static_cast<int>(length), request.adu.data(), line.m_OffsetInputs,
                        line.m_OffsetCoils)) {
        // Answered like a length the session's check refuses (0x03), or,
        // too short to hold a function code, settled without bytes: either
        // way the master's count of unanswered requests goes down.
        (origin ? *origin : m_Line).Count(&CLineaCounters::requestsDroppedCheck);
        Answer(request, relay::kExceptionIllegalDataValue,
               "COMPARTIDA RECHAZADA TID %u: EXCEPCION 03");
        return;
    }
    request.unit = request.adu[kUnitByte];
    request.function = request.adu[kFunctionByte];
    // With a reply time per attempt a request may wait in the queue for
    // every attempt of one request ahead of it and a reply time more, so
    // that a silent unit on a bus does not time out the requests for the
    // others behind it.
    const int attempts = m_Rules.perAttempt ? m_Rules.retries + 2 : 1;
    request.deadlineMs =
        m_Loop.loop.NowMs() + static_cast<std::int64_t>(Settings().m_TiempoRespuesta) * attempts;
    request.arrival = ++m_Arrivals;
    if (m_Closed) {
        Answer(request, relay::kExceptionPathUnavailable,
               "COMPARTIDA CERRADA TID %u: EXCEPCION 0A");
        return;
    }
    NoteWrite(request);
    if (FromCache(request)) return;
    if (m_Phase == Phase::kBackoff) {
        Answer(request, relay::kExceptionPathUnavailable,
               "COMPARTIDA SIN CONEXION TID %u: EXCEPCION 0A");
        return;
    }
    if (SetApart(request)) return;
    if (RideOn(request)) return;
    auto it = m_Queues.find(session);
    if (it == m_Queues.end() || it->second.size() >= Share()) {
        Answer(request, relay::kExceptionPathUnavailable,
               "COMPARTIDA COLA LLENA TID %u: EXCEPCION 0A");
        return;
    }
    std::deque<Request>& queue = it->second;
    try {
        queue.push_back(request);
    } catch (const std::bad_alloc&) {
        Answer(request, relay::kExceptionPathUnavailable,
               "COMPARTIDA COLA LLENA TID %u: EXCEPCION 0A");
        return;
    }
    if (queue.size() == 1) {
        try {
            m_Turns.push_back(session);
        } catch (const std::bad_alloc&) {
            queue.pop_back();
            Answer(request, relay::kExceptionPathUnavailable,
                   "COMPARTIDA COLA LLENA TID %u: EXCEPCION 0A");
            return;
        }
    }
    ++m_Queued;
    session->Trace("COMPARTIDA EN COLA TID %u (%d EN COLA)", request.masterTid,
                   static_cast<int>(m_Queued));
    if (m_Phase == Phase::kDown) Connect();
    Pump();
    // A broadcast sent by this pass is done: its master is told now, not at
    // the next event of the queue.
    Deliver();
}

// The relay's own answer to a request: the master's transaction id and unit
// with the exception code.
void DeviceQueue::Answer(Request& request, unsigned char code, const char* trace) {
    if (request.session) AnswerMaster(request, request.session, request.masterTid, code, trace);
    for (const Rider& rider : request.riders)
        AnswerMaster(request, rider.session, rider.masterTid, code, trace);
}

void DeviceQueue::AnswerMaster(Request& request, UpstreamMaster* session,
                               std::uint16_t masterTid, unsigned char code, const char* trace) {
    session->Trace(trace, masterTid, request.deviceTid);
    WriteWordBE(request.adu.data(), masterTid);
    unsigned char reply[relay::kExceptionAduSize];
    const std::size_t n = relay::BuildException(request.adu.data(), request.length, code, reply);
    if (n == 0) {
        // No function code to answer: settled with nothing for the master.
        session->DeliverReply(nullptr, 0);
        return;
    }
    if (code == relay::kExceptionNoResponse)
        m_Line.Count(&CLineaCounters::deviceTimeouts);
    else if (code == relay::kExceptionPathUnavailable)
        m_Line.Count(&CLineaCounters::answersUnavailable);
    session->DeliverReply(reply, n);
}

void DeviceQueue::AnswerAll(std::vector<Request>& requests, unsigned char code,
                              const char* trace) {
    for (Request& request : requests) Answer(request, code, trace);
    requests.clear();
}

// The lists are emptied before anyone is answered, so that nothing answered
// can find its request still listed.
// What the link can no longer answer: the requests sent get 0x0B (the
// device may have acted on them), those still waiting 0x0A.
void DeviceQueue::AnswerOutstanding(const char* sentTrace, const char* waitingTrace) {
    std::vector<Request> inFlight = TakeInFlight();
    std::vector<Request> queued = TakeQueued();
    AnswerAll(inFlight, relay::kExceptionNoResponse, sentTrace);
    AnswerAll(queued, relay::kExceptionPathUnavailable, waitingTrace);
}

std::vector<DeviceQueue::Request> DeviceQueue::TakeInFlight() {
    std::vector<Request> taken(std::make_move_iterator(m_InFlight.begin()),
                               std::make_move_iterator(m_InFlight.end()));
    m_InFlight.clear();
    m_TidsInUse.reset();
    return taken;
}

std::vector<DeviceQueue::Request> DeviceQueue::TakeQueued() {
    std::vector<Request> taken;
    for (UpstreamMaster* session : m_Turns) {
        auto it = m_Queues.find(session);
        if (it == m_Queues.end()) continue;
        for (Request& request : it->second) taken.push_back(request);
        it->second.clear();
    }
    m_Turns.clear();
    m_Queued = 0;
    return taken;
}

void DeviceQueue::Connect() {
    if (!m_pLink) {
        DeviceLinkSettings options;
        // A device that never answers the connect is given up after the
        // reply limit (at least a second), rather than masters waiting on
        // the kernel's own connect time-out of minutes.
        options.connectLimitMs = std::max(Settings().m_TiempoRespuesta, kBackoffFirstMs);
        options.keepReserve = m_Rules.keepSpare;
        if (m_Rules.owner == nullptr) {
            options.name = "Compartida";
            options.sendName = "COMPARTIDA";
            options.sendFailure = "Compartida: imposible enviar";
        }
        m_pLink = MakeLink(Settings(), std::move(options), m_Loop.loop, *this, kLinkTag, &m_Line,
                           *this);
        if (!m_pLink) {
            AttemptFailed();
            return;
        }
    }
    m_Framer.Drop();
    m_RepliedOnLink = false;
    m_Phase = Phase::kConnecting;
    switch (m_pLink->Open()) {
        case DeviceLink::Event::failed:
            AttemptFailed();
            return;
        case DeviceLink::Event::up:
            // A serial port opens at once.
            OnConnected();
            return;
        default:
            break;
    }
    ArmTimer();
}

void DeviceQueue::OnConnected() {
    m_BackoffMs = kBackoffFirstMs;
    // Slow converters want a moment after the connection before the first
    // request.
    if (Settings().m_EsperaConexion > 0) {
        m_Phase = Phase::kSettling;
        m_PhaseUntilMs = m_Loop.loop.NowMs() + Settings().m_EsperaConexion;
        ArmTimer();
    } else {
        m_Phase = Phase::kUp;
        Pump();
    }
}

// A connect attempt failed (traced and counted by the link): the back-off
// starts and every waiting request is answered, 0x0A for the queued ones.
void DeviceQueue::AttemptFailed() {
    if (m_pLink) m_pLink->Close();
    m_Framer.Drop();
    m_Line.ChangeState({kEstadoCargada, kEstadoNoResponde}, kEstadoNoConecta);
    m_Phase = Phase::kBackoff;
    m_PhaseUntilMs = m_Loop.loop.NowMs() + m_BackoffMs;
    m_BackoffMs = std::min(m_BackoffMs * 2, kBackoffMaxMs);
    AnswerOutstanding("COMPARTIDA SIN RESPUESTA TID %u -> %u: EXCEPCION 0B",
                      "COMPARTIDA SIN CONEXION TID %u: EXCEPCION 0A");
    ArmTimer();
}

// A connection that was up is gone. It is made again at once; its
// outstanding requests get 0x0B (the device may have acted on them, so they
// are never sent twice), while the queued ones wait for the new connection.
// One that ended before its first reply while requests were out (a device
// that takes the connection and drops it, or refuses the relay's
// certificate once the handshake is over) is a failed attempt: it waits out
// the back-off rather than being made again at once, request after request.
void DeviceQueue::Lost(const char* why) {
    Note("%s", why);
    const bool neverServed = !m_RepliedOnLink && !m_InFlight.empty();
    if (m_pLink) m_pLink->Close();
    m_Framer.Drop();
    if (neverServed) {
        m_Line.Count(&CLineaCounters::deviceConnectFailures);
        AttemptFailed();
        return;
    }
    m_Phase = Phase::kDown;
    std::vector<Request> inFlight = TakeInFlight();
    AnswerAll(inFlight, relay::kExceptionNoResponse,
              "COMPARTIDA SIN RESPUESTA TID %u -> %u: EXCEPCION 0B");
    if (m_Phase == Phase::kDown && (m_Queued > 0 || m_Rules.holdLink)) Connect();
    ArmTimer();
}

// A fresh id that no outstanding request uses, found within one turn of the
// ids: fewer than kMaxDeviceTid are ever outstanding when one is asked for.
std::uint16_t DeviceQueue::NextTid() {
    for (std::uint16_t i = 0; i < kMaxDeviceTid; ++i) {
        m_LastTid = static_cast<std::uint16_t>(m_LastTid % kMaxDeviceTid + 1);
        if (!m_TidsInUse.test(m_LastTid)) {
            m_TidsInUse.set(m_LastTid);
            return m_LastTid;
        }
    }
    return 0;
}

void DeviceQueue::Pump() {
    if (m_Phase != Phase::kUp || !m_pLink) {
        ArmTimer();
        return;
    }
    const std::int64_t now = m_Loop.loop.NowMs();
    const std::size_t maxInFlight = static_cast<std::size_t>(
        m_Rules.maxInFlight > 0 ? m_Rules.maxInFlight : Settings().m_PeticionesEnVuelo);
    // Each request leaves in a send of its own, as it is taken: many devices
    // read one request per receive. A failed send loses the connection once
    // the walk is over (Lost answers what is outstanding).
    bool sendFailed = false;
    auto send = [this, &sendFailed](const Request& request) {
        sendFailed = !m_pLink->Send(request.adu.data(), request.length);
        return !sendFailed;
    };
    // Requests to be sent again go first: they are outstanding already, and
    // each attempt has the whole reply time.
    for (Request& request : m_InFlight) {
        if (!request.resend) continue;
        if (LinkQuiet() || (Pausing() && InPause(now))) break;
        request.resend = false;
        ++request.attempt;
        request.deviceTid = NextTid();
        WriteWordBE(request.adu.data(), request.deviceTid);
        request.sentUs = platform::MonotonicUs();
        request.deadlineMs = now + Settings().m_TiempoRespuesta;
        m_Line.Count(&CLineaCounters::retries);
        if (request.session)
            request.session->Trace("DESTINO REINTENTO %d TID %u -> %u", request.attempt - 1,
                                   request.masterTid, request.deviceTid);
        if (!send(request)) break;
        request.deadlineMs = SentEndMs(now) + Settings().m_TiempoRespuesta;
    }
    while (!sendFailed && !m_Turns.empty() && m_InFlight.size() < maxInFlight) {
        // The pause runs from the end of the last reply, so with it only one
        // request is ever outstanding.
        if (LinkQuiet() || (Pausing() && (!m_InFlight.empty() || InPause(now)))) break;
        // The masters take turns: one request each, and a master with more
        // goes to the back of the line.
        UpstreamMaster* session = NextTurn();
        if (session == nullptr) break;
        m_Turns.pop_front();
        std::deque<Request>& queue = m_Queues.find(session)->second;
        Request request = std::move(queue.front());
        queue.pop_front();
        --m_Queued;
        request.deviceTid = NextTid();
        WriteWordBE(request.adu.data(), request.deviceTid);
        request.sentUs = platform::MonotonicUs();
        request.attempt = 1;
        if (m_Rules.perAttempt) request.deadlineMs = now + Settings().m_TiempoRespuesta;
        // A broadcast on a bus is never answered: it is sent, and the next
        // request waits the pause after it as after a reply.
        const bool broadcast = m_Rules.broadcastUnanswered && request.adu[kUnitByte] == 0;
        try {
            if (!queue.empty()) m_Turns.push_back(session);
            if (broadcast) {
                m_TidsInUse.reset(request.deviceTid);
                Reply& done = m_Ready.emplace_back();
                done.session = session;
                done.length = 0;
            } else {
                m_InFlight.push_back(request);
            }
        } catch (const std::bad_alloc&) {
            m_TidsInUse.reset(request.deviceTid);
            Answer(request, relay::kExceptionPathUnavailable,
                   "COMPARTIDA COLA LLENA TID %u: EXCEPCION 0A");
            break;
        }
        m_Line.Count(&CLineaCounters::requestsForwarded);
        UnitSent(request);
        session->Trace("COMPARTIDA ENVIADA TID %u -> %u", request.masterTid, request.deviceTid);
        if (!send(request)) break;
        // On a bus one request at a time: a broadcast ends this pass too,
        // and its pause runs from its last bit.
        if (broadcast) {
            MarkReplyEnd();
            break;
        }
        if (m_Rules.perAttempt)
            m_InFlight.back().deadlineMs = SentEndMs(now) + Settings().m_TiempoRespuesta;
    }
    if (sendFailed) {
        Lost("FIN CONEXION COMPARTIDA");
        return;
    }
    m_pLink->Watch(true);
    ArmTimer();
}

void DeviceQueue::Dispatch(
    const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) {
    const std::uint32_t events = ready[kLinkTag];
    if (events == 0 || !m_pLink) return;
    switch (m_pLink->OnReady(events)) {
        case DeviceLink::Event::failed:
            AttemptFailed();
            return;
        case DeviceLink::Event::lost:
            // Lost opens a serial port again at once and sends on it: a
            // broadcast among what it sent is done, as on a new connection.
            Lost("FIN CONEXION COMPARTIDA");
            Deliver();
            return;
        case DeviceLink::Event::up:
            OnConnected();
            // A broadcast that went out on the new connection is done: its
            // master is told now, not at the queue's next event, which may
            // never come.
            Deliver();
            return;
        case DeviceLink::Event::readable:
            ReadReplies();
            if (!m_pLink->Up()) return;
            if (m_pLink->TakeRejected() > 0) OnRejected();
            break;
        case DeviceLink::Event::none:
            break;
    }
    // The next request goes out before the replies go to their masters, so
    // the device works on it meanwhile.
    Pump();
    Deliver();
}

// What the device sent, read while the link holds decrypted bytes (TLS) and
// at most kMaxReadsPerPass times; the rest is reported again next pass.
void DeviceQueue::ReadReplies() {
    for (int i = 0; i < kMaxReadsPerPass; ++i) {
        unsigned char* buffer = m_Loop.loop.Scratch();
        const SessionChannel::Io io = m_pLink->Read(buffer, kDeviceBufferSize);
        if (io.status == SessionChannel::again) return;
        if (io.status != SessionChannel::ok) {
            if (io.status == SessionChannel::failed && m_pLink->Tls())
                Note("Compartida: %s:%d <ERROR TLS: %s>",
                             Settings().m_ClientIPAddress.c_str(), Settings().m_ClientPort,
                             m_pLink->FailureText().c_str());
            Deliver();
            Lost("FIN CONEXION CLIENTE COMPARTIDA");
            return;
        }
        bool bad = false;
        m_Framer.Feed(
            buffer, io.count,
            [this](unsigned char* adu, std::size_t length) { OnReply(adu, length); },
            [&bad](const unsigned char*, std::size_t, const unsigned char*, std::size_t) {
                bad = true;
            });
        if (bad) {
            // Without framing no reply can be matched any more: start the
            // connection afresh.
            Deliver();
            Lost("COMPARTIDA: RESPUESTA SIN TRAMA MBAP, CONEXION REINICIADA");
            return;
        }
        if (!m_pLink->HasPending()) return;
    }
}

void DeviceQueue::Deliver() {
    // Delivering never ends a session (a failed send is swept later), so
    // the list stays as it is while it is walked.
    for (Reply& reply : m_Ready)
        if (reply.session) reply.session->DeliverReply(reply.adu.data(), reply.length);
    m_Ready.clear();
}

// A reply is the answer to the outstanding request with its transaction id
// only if it names the same unit and function: a device that answers with
// another request's id (or a stale one) must not hand one master the data
// another asked for.
void DeviceQueue::OnReply(unsigned char* adu, std::size_t length) {
    const std::uint16_t tid = static_cast<std::uint16_t>(ReadWordBE(adu));
    // A request waiting to be sent again has no id (0) until it goes: no
    // reply can be its answer meanwhile.
    auto it = std::find_if(m_InFlight.begin(), m_InFlight.end(),
                           [tid](const Request& r) { return !r.resend && r.deviceTid == tid; });
    if (it == m_InFlight.end()) {
        Note("COMPARTIDA RESPUESTA DESCARTADA TID %u: SIN PETICION", tid);
        m_Line.Count(&CLineaCounters::repliesUnknownId);
        return;
    }
    const unsigned char unit = adu[kUnitByte];
    const unsigned char function = adu[kFunctionByte];
    if (unit != it->unit ||
        (function != it->function && function != (it->function | kExceptionFlag))) {
        Note(
            "COMPARTIDA RESPUESTA DESCARTADA TID %u: UNIDAD %u FC %u, PEDIDA UNIDAD %u FC %u", tid,
            unit, function, it->unit, it->function);
        m_Line.Count(&CLineaCounters::repliesMismatched);
        UnitMismatched(it->unit);
        return;
    }
    Request request = std::move(*it);
    m_InFlight.erase(it);
    m_TidsInUse.reset(tid);
    UnitReplied(request);
    m_RepliedOnLink = true;
    MarkReplyEnd();
    m_Line.Stats().AddReplyTime(
        static_cast<std::uint64_t>(platform::MonotonicUs() - request.sentUs));
    m_Line.ChangeState(kEstadoNoResponde, kEstadoCargada);
    KeepReply(request, adu, length);
    if (request.session == nullptr && request.riders.empty()) {
        Note("COMPARTIDA RESPUESTA DESCARTADA TID %u: MAESTRO CERRADO", tid);
        return;
    }
    if (request.session) {
        WriteWordBE(adu, request.masterTid);
        RestoreEchoedAddress(static_cast<int>(length), adu, request.offsetCoils);
        request.session->Trace("COMPARTIDA RESPONDIDA TID %u <- %u", request.masterTid,
                               request.deviceTid);
        Ready(request.session, adu, length);
    }
    // Riders ask only reads, whose replies carry no address to move back.
    for (const Rider& rider : request.riders) {
        WriteWordBE(adu, rider.masterTid);
        rider.session->Trace("COMPARTIDA RESPONDIDA TID %u <- %u (AGRUPADA)", rider.masterTid,
                             request.deviceTid);
        Ready(rider.session, adu, length);
    }
}

// A reply on its way to its master, after those before it.
void DeviceQueue::Ready(UpstreamMaster* session, const unsigned char* adu, std::size_t length) {
    if (!ReadyListTakes()) {
        // No room to hold it for later: the replies before it go now and it
        // goes right after them, so none is lost and their order stays.
        Deliver();
        session->DeliverReply(adu, length);
        return;
    }
    Reply& ready = m_Ready.emplace_back();  // within the room made above
    ready.session = session;
    ready.length = length;
    std::copy(adu, adu + length, ready.adu.begin());
}

// Room for one more reply on the ready list. The test seam makes the
// allocation fail on demand.
bool DeviceQueue::ReadyListTakes() {
    if (m_Ready.size() < m_Ready.capacity()) return true;
    if (g_FailReadyListGrowth.load(std::memory_order_relaxed)) return false;
    try {
        m_Ready.reserve(std::max<std::size_t>(m_Ready.capacity() * 2, 4));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Every request whose limit has passed is answered: 0x0B for one at the
// device, or waiting its turn at a connected one; 0x0A for one that waited
// for a connection.
void DeviceQueue::Expire(std::int64_t now) {
    GiveUpSent(now);
    std::vector<Request> late;
    for (auto it = m_InFlight.begin(); it != m_InFlight.end();) {
        if (it->deadlineMs > now) {
            ++it;
            continue;
        }
        // Its unit is told first: the time-out that sets it apart leaves
        // this request without a retry.
        if (!it->resend) UnitTimedOut(*it);
        // With a reply time per attempt, a request that was sent and not
        // answered in time is sent again while it has attempts left.
        if (m_Rules.perAttempt && !it->resend && RetryOrFail(*it, "SIN RESPUESTA")) {
            ++it;
            continue;
        }
        m_TidsInUse.reset(it->deviceTid);
        late.push_back(*it);
        it = m_InFlight.erase(it);
    }
    std::vector<Request> setApart = TakeSetApart();
    std::vector<Request> waited;
    for (UpstreamMaster* session : m_Turns) {
        std::deque<Request>& queue = m_Queues.find(session)->second;
        while (!queue.empty() && queue.front().deadlineMs <= now) {
            waited.push_back(queue.front());
            queue.pop_front();
            --m_Queued;
        }
    }
    std::erase_if(m_Turns, [this](UpstreamMaster* s) { return m_Queues.find(s)->second.empty(); });
    const bool connected = m_Phase == Phase::kUp || m_Phase == Phase::kSettling;
    if (!late.empty()) {
        // The queue moves on; late replies to these find nothing and are
        // dropped.
        MarkReplyEnd();
    }
    if (!late.empty() || (connected && !waited.empty()))
        m_Line.ChangeState(kEstadoCargada, kEstadoNoResponde);
    AnswerAll(late, relay::kExceptionNoResponse,
              "COMPARTIDA SIN RESPUESTA TID %u -> %u: EXCEPCION 0B");
    if (connected)
        AnswerAll(waited, relay::kExceptionNoResponse, "COMPARTIDA SIN TURNO TID %u: EXCEPCION 0B");
    else
        AnswerAll(waited, relay::kExceptionPathUnavailable,
                  "COMPARTIDA SIN CONEXION TID %u: EXCEPCION 0A");
    AnswerAll(setApart, relay::kExceptionNoResponse, "DESTINO UNIDAD CAIDA TID %u: EXCEPCION 0B");
}

// A sent request whose reply limit has passed is given up at the link,
// which listens to the bus for a quiet period before the next send (on a
// bus one request is outstanding, so one give-up covers it).
void DeviceQueue::GiveUpSent(std::int64_t now) {
    if (!m_pLink || m_Phase != Phase::kUp) return;
    const bool given = std::any_of(m_InFlight.begin(), m_InFlight.end(), [now](const Request& r) {
        return !r.resend && r.deadlineMs <= now;
    });
    if (given)
        m_pLink->GiveUp(std::min<long>(Settings().m_TiempoRespuesta, kLateReplyQuietMs) * 1000);
}

// A request that got no reply, or whose reply the link refused:
// true while it has attempts left (it stays outstanding, without an id, to
// be sent again by the next Pump); false when it has had them all.
bool DeviceQueue::RetryOrFail(Request& request, const char* why) {
    if (request.session)
        request.session->Trace("DESTINO %s TID %u -> %u (INTENTO %d DE %d)", why, request.masterTid,
                               request.deviceTid, request.attempt, m_Rules.retries + 1);
    // A unit set apart is not asked again: the bus goes to those that answer.
    if (request.attempt > m_Rules.retries || UnitDown(request.unit)) return false;
    m_TidsInUse.reset(request.deviceTid);
    request.deviceTid = 0;  // no reply can match it until it is sent again
    request.resend = true;
    request.deadlineMs = m_Loop.loop.NowMs() + Settings().m_TiempoRespuesta;
    return true;
}

// The link refused a reply (RTU: one request is outstanding): it is sent
// again at once, or answered 0x0B.
void DeviceQueue::OnRejected() {
    std::vector<Request> failed;
    for (auto it = m_InFlight.begin(); it != m_InFlight.end(); ++it) {
        if (it->resend) continue;
        UnitMismatched(it->unit);
        if (!RetryOrFail(*it, "RESPUESTA RECHAZADA")) {
            m_TidsInUse.reset(it->deviceTid);
            failed.push_back(*it);
            m_InFlight.erase(it);
        }
        break;
    }
    MarkReplyEnd();
    AnswerAll(failed, relay::kExceptionNoResponse,
              "DESTINO SIN RESPUESTA VALIDA TID %u -> %u: EXCEPCION 0B");
}

// The link's own deadline while it is up (an RTU reply that ends with the
// bus's silence).
void DeviceQueue::LinkDeadline(std::int64_t now) {
    if (m_Phase != Phase::kUp || !m_pLink) return;
    const std::int64_t deadline = m_pLink->DeadlineMs();
    if (deadline < 0 || now < deadline) return;
    if (m_pLink->OnDeadline(now) == DeviceLink::Event::readable) ReadReplies();
    if (m_pLink->Up())
        if (m_pLink->TakeRejected() > 0) OnRejected();
}

void DeviceQueue::OnTimer() {
    const std::int64_t now = m_Loop.loop.NowMs();
    if (m_Phase == Phase::kConnecting && m_pLink &&
        m_pLink->OnDeadline(now) == DeviceLink::Event::failed) {
        AttemptFailed();
        return;
    }
    LinkDeadline(now);
    Expire(now);
    if (m_Phase == Phase::kSettling && now >= m_PhaseUntilMs) m_Phase = Phase::kUp;
    if (m_Phase == Phase::kBackoff && now >= m_PhaseUntilMs) {
        m_Phase = Phase::kDown;
        if (!m_Queues.empty() || m_Rules.holdLink) Connect();
    }
    Pump();
    Deliver();
}

void DeviceQueue::ArmTimer() {
    m_Line.Stats().queueDepth.store(static_cast<std::int64_t>(m_Queued + m_InFlight.size()),
                                    std::memory_order_relaxed);
    std::int64_t deadline = INT64_MAX;
    for (const Request& request : m_InFlight) deadline = std::min(deadline, request.deadlineMs);
    for (UpstreamMaster* session : m_Turns)
        deadline = std::min(deadline, m_Queues.find(session)->second.front().deadlineMs);
    if ((m_Phase == Phase::kConnecting || m_Phase == Phase::kUp) && m_pLink &&
        m_pLink->DeadlineMs() >= 0)
        deadline = std::min(deadline, m_pLink->DeadlineMs());
    if (m_Phase == Phase::kSettling ||
        (m_Phase == Phase::kBackoff && (!m_Queues.empty() || m_Rules.holdLink)))
        deadline = std::min(deadline, m_PhaseUntilMs);
    // The end of the pause or of the link's quiet listening, when a request
    // waits for it, is kept to the microsecond.
    std::int64_t pauseUs = INT64_MAX;
    const bool resend = std::any_of(m_InFlight.begin(), m_InFlight.end(),
                                    [](const Request& request) { return request.resend; });
    if (m_Phase == Phase::kUp && ((!m_Turns.empty() && m_InFlight.empty()) || resend)) {
        if (Pausing() && m_LastReplyEndMs >= 0) pauseUs = PauseEndUs();
        if (LinkQuiet())
            pauseUs = std::max(pauseUs == INT64_MAX ? 0 : pauseUs, m_pLink->QuietUntilUs());
        else if (BusPauseUs() == 0 && pauseUs != INT64_MAX) {
            // Across a network the pause is whole milliseconds.
            deadline = std::min(deadline, pauseUs / 1000);
            pauseUs = INT64_MAX;
        }
    }
    if (pauseUs != INT64_MAX && (deadline == INT64_MAX || pauseUs < deadline * 1000))
        m_Loop.loop.ArmUs(*this, pauseUs);
    else if (deadline == INT64_MAX)
        m_Loop.loop.Disarm(*this);
    else
        m_Loop.loop.Arm(*this, deadline);
}

// A serial bus's pause is kept to the microsecond; any other's in whole
// milliseconds of the pass clock, one more making sure that at least the
// whole pause has passed.
std::int64_t DeviceQueue::PauseEndUs() const {
    if (const long us = BusPauseUs(); us > 0) return m_LastReplyEndUs + us;
    return (m_LastReplyEndMs + Settings().m_PausaPeticiones + 1) * 1000;
}

// The bus is free once the last request's last bit has left it, and not
// before: a reply or a give-up may come while that request is still being
// sent at a low speed.
void DeviceQueue::MarkReplyEnd() {
    const std::int64_t sentEndUs = m_pLink ? m_pLink->SentEndUs() : -1;
    m_LastReplyEndUs = std::max(platform::MonotonicUs(), sentEndUs);
    m_LastReplyEndMs = std::max(m_Loop.loop.NowMs(), (sentEndUs + 999) / 1000);
}

// The request just sent left the wire then (the pass's time across a
// network), in whole milliseconds rounded up: its reply limit counts from it.
std::int64_t DeviceQueue::SentEndMs(std::int64_t now) const {
    const std::int64_t sentEndUs = m_pLink ? m_pLink->SentEndUs() : -1;
    return std::max(now, (sentEndUs + 999) / 1000);
}

// The link listens to the bus after a give-up.
bool DeviceQueue::LinkQuiet() const {
    return m_pLink && m_pLink->QuietUntilUs() > platform::MonotonicUs();
}

// On a serial bus the next request waits at least the silence that ends a
// frame (3.5 characters, the link's QuietUs), or m_PausaPeticiones when that
// is longer; 0 on any other link.
long DeviceQueue::BusPauseUs() const {
    const long quietUs = m_pLink ? m_pLink->QuietUs() : 0;
    if (quietUs <= 0) return 0;
    return std::max(static_cast<long>(Settings().m_PausaPeticiones) * 1000, quietUs);
}

bool DeviceQueue::Pausing() const {
    return Settings().m_PausaPeticiones > 0 || BusPauseUs() > 0;
}

bool DeviceQueue::InPause(std::int64_t nowMs) const {
    if (m_LastReplyEndMs < 0) return false;
    if (BusPauseUs() > 0) return platform::MonotonicUs() < PauseEndUs();
    return nowMs * 1000 < PauseEndUs();
}

// Units set apart. A unit's counters are kept whether or not units are set
// apart (unitFailures 0); its health only when they are. Unit 0, the
// broadcast, is nobody's: it is never counted nor set apart.

// A unit's counters, when the queue keeps any (a target's).
CUnidadesStats::Unit* DeviceQueue::UnitCounters(int unit) const {
    return m_Rules.units ? m_Rules.units->Find(unit) : nullptr;
}

bool DeviceQueue::UnitDown(unsigned char unit) const {
    return m_Rules.unitFailures > 0 && m_Health[unit].down;
}

// A request for a unit set apart is answered 0x0B at once, but for the
// first after the probe interval, which goes on as the probe.
bool DeviceQueue::SetApart(Request& request) {
    if (!UnitDown(request.unit)) return false;
    UnitHealth& health = m_Health[request.unit];
    const std::int64_t now = m_Loop.loop.NowMs();
    if (now >= health.nextProbeMs) {
        health.nextProbeMs = now + m_Rules.unitRetryMs;
        request.probe = true;
        if (request.session)
            request.session->Trace("DESTINO UNIDAD %u CAIDA: SONDEO TID %u", request.unit,
                                   request.masterTid);
        return false;
    }
    Answer(request, relay::kExceptionNoResponse, "DESTINO UNIDAD CAIDA TID %u: EXCEPCION 0B");
    return true;
}

void DeviceQueue::UnitSent(const Request& request) {
    if (CUnidadesStats::Unit* unit = UnitCounters(request.unit)) {
        unit->asked.store(true, std::memory_order_relaxed);
        unit->requests.fetch_add(1, std::memory_order_relaxed);
    }
}

void DeviceQueue::UnitMismatched(unsigned char unit) {
    if (CUnidadesStats::Unit* counters = UnitCounters(unit))
        counters->mismatches.fetch_add(1, std::memory_order_relaxed);
}

// Any valid reply, an exception too: the unit is there.
void DeviceQueue::UnitReplied(const Request& request) {
    if (request.unit == 0) return;
    UnitHealth& health = m_Health[request.unit];
    health.failures = 0;
    if (!health.down) return;
    health.down = false;
    if (CUnidadesStats::Unit* unit = UnitCounters(request.unit))
        unit->up.store(true, std::memory_order_relaxed);
    const int destino = Settings().m_NumLinea;
    LineContext::LogMain("UNIDAD %u RECUPERADA Destino%d", request.unit, destino);
    if (request.session)
        request.session->Trace("DESTINO UNIDAD %u RECUPERADA Destino%d", request.unit, destino);
}

void DeviceQueue::UnitTimedOut(const Request& request) {
    if (request.unit == 0) return;
    if (CUnidadesStats::Unit* unit = UnitCounters(request.unit))
        unit->timeouts.fetch_add(1, std::memory_order_relaxed);
    if (m_Rules.unitFailures <= 0) return;
    UnitHealth& health = m_Health[request.unit];
    if (health.down || ++health.failures < m_Rules.unitFailures) return;
    health.down = true;
    health.nextProbeMs = m_Loop.loop.NowMs() + m_Rules.unitRetryMs;
    m_SetApartPending = true;
    if (CUnidadesStats::Unit* unit = UnitCounters(request.unit))
        unit->up.store(false, std::memory_order_relaxed);
    const int destino = Settings().m_NumLinea;
    LineContext::LogMain("UNIDAD %u CAIDA Destino%d: %d intentos seguidos sin respuesta",
                         request.unit, destino, health.failures);
    if (request.session)
        request.session->Trace("DESTINO UNIDAD %u CAIDA Destino%d (%d SIN RESPUESTA)",
                               request.unit, destino, health.failures);
}

// The requests of units that have just been set apart, taken out of their
// masters' queues, and out of the outstanding ones those waiting to be sent
// again (a probe stays: it is the unit's way back).
std::vector<DeviceQueue::Request> DeviceQueue::TakeSetApart() {
    std::vector<Request> taken;
    if (!m_SetApartPending) return taken;
    m_SetApartPending = false;
    for (auto it = m_InFlight.begin(); it != m_InFlight.end();) {
        if (!it->resend || !UnitDown(it->unit) || it->probe) {
            ++it;
            continue;
        }
        taken.push_back(*it);
        it = m_InFlight.erase(it);
    }
    for (UpstreamMaster* session : m_Turns) {
        std::deque<Request>& queue = m_Queues.find(session)->second;
        for (auto it = queue.begin(); it != queue.end();) {
            if (!UnitDown(it->unit) || it->probe) {
                ++it;
                continue;
            }
            taken.push_back(*it);
            it = queue.erase(it);
            --m_Queued;
        }
    }
    return taken;
}

// One read for many masters. The order of reads and writes to a unit is
// kept whenever a read may be answered by a reply it did not send itself.

bool DeviceQueue::Ordered() const {
    return Settings().m_AgruparLecturas != 0 || Settings().m_CacheLectura > 0;
}

// A read that one reply can answer for many masters: functions 1 to 4 with
// their address and quantity. A broadcast on a bus is answered by nobody.
bool DeviceQueue::Reading(const Request& request) const {
    return request.function >= 1 && request.function <= 4 && request.length == kReadLength &&
           !(m_Rules.broadcastUnanswered && request.unit == 0);
}

// A read notes the writes to its unit before it; a write drops what was
// kept of its unit (of every unit for a broadcast) before it can be sent.
void DeviceQueue::NoteWrite(Request& request) {
    if (Reading(request)) {
        request.writesBefore = m_Writes[request.unit];
        request.afterWrite = m_LastWrite[request.unit];
        return;
    }
    if (!IsWrite(request.function)) return;
    if (request.unit == 0) {
        for (std::size_t unit = 0; unit < m_Writes.size(); ++unit) {
            ++m_Writes[unit];
            m_LastWrite[unit] = request.arrival;
        }
        m_Cache.Clear();
        return;
    }
    ++m_Writes[request.unit];
    m_LastWrite[request.unit] = request.arrival;
    m_Cache.DropUnit(request.unit);
}

// A read answered by a reply younger than m_CacheLectura, without the device.
bool DeviceQueue::FromCache(Request& request) {
    const int ageMs = Settings().m_CacheLectura;
    if (ageMs <= 0 || !Reading(request)) return false;
    const std::vector<unsigned char>* kept =
        m_Cache.Find(ReadCache::KeyOf(request.adu.data()), m_Loop.loop.NowMs(), ageMs);
    if (kept == nullptr) {
        m_Line.Count(&CLineaCounters::cacheMisses);
        return false;
    }
    m_Line.Count(&CLineaCounters::cacheHits);
    unsigned char reply[MbapFramer::kMaxAdu];
    std::copy(kept->begin(), kept->end(), reply);
    WriteWordBE(reply, request.masterTid);
    request.session->Trace("COMPARTIDA RESPONDIDA DE CACHE TID %u", request.masterTid);
    Ready(request.session, reply, kept->size());
    Deliver();
    return true;
}

// A read identical to one waiting or outstanding, with no write to its unit
// between them, rides on it rather than going to the device again.
bool DeviceQueue::RideOn(Request& request) {
    if (Settings().m_AgruparLecturas == 0 || !Reading(request)) return false;
    // A rider is answered only through its master's attachment, which is
    // also what lets Detach forget it.
    if (!m_Queues.contains(request.session)) return false;
    const auto same = [&request, this](const Request& other) {
        return Reading(other) && other.writesBefore == request.writesBefore &&
               std::equal(request.adu.begin() + kUnitByte, request.adu.begin() + kReadLength,
                          other.adu.begin() + kUnitByte);
    };
    Request* leader = nullptr;
    for (Request& other : m_InFlight)
        if (same(other)) {
            leader = &other;
            break;
        }
    for (auto turn = m_Turns.begin(); leader == nullptr && turn != m_Turns.end(); ++turn)
        for (Request& other : m_Queues.find(*turn)->second)
            if (same(other)) {
                leader = &other;
                break;
            }
    if (leader == nullptr) return false;
    try {
        leader->riders.push_back({request.session, request.masterTid});
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_Line.Count(&CLineaCounters::readsMerged);
    request.session->Trace("COMPARTIDA LECTURA AGRUPADA TID %u", request.masterTid);
    return true;
}

// A read that arrived after a write to its unit waits until that write has
// been answered (or given up), so that it reads what was written.
bool DeviceQueue::WaitsForWrite(Request& request) {
    if (request.afterWrite == 0 || !Reading(request)) return false;
    const auto before = [&request](const Request& other) {
        return IsWrite(other.function) && (other.unit == request.unit || other.unit == 0) &&
               other.arrival <= request.afterWrite;
    };
    if (std::any_of(m_InFlight.begin(), m_InFlight.end(), before)) return true;
    for (UpstreamMaster* session : m_Turns) {
        const std::deque<Request>& queue = m_Queues.find(session)->second;
        if (std::any_of(queue.begin(), queue.end(), before)) return true;
    }
    request.afterWrite = 0;  // every write before it is done: never asked again
    return false;
}

// The master whose turn it is, passing over (to the back) those whose next
// request waits for a write; null when every one does. A write never waits,
// and everything ahead of the earliest write still waiting arrived before
// it, so some master can always go while a write is waiting.
UpstreamMaster* DeviceQueue::NextTurn() {
    if (!Ordered()) return m_Turns.front();
    for (std::size_t i = 0, n = m_Turns.size(); i < n; ++i) {
        UpstreamMaster* session = m_Turns.front();
        if (!WaitsForWrite(m_Queues.find(session)->second.front())) return session;
        m_Turns.pop_front();
        m_Turns.push_back(session);
    }
    return nullptr;
}

// A read's reply is kept for m_CacheLectura unless it is an exception or a
// write to its unit arrived since the read did (the device may have read
// before it).
void DeviceQueue::KeepReply(const Request& request, const unsigned char* adu,
                            std::size_t length) {
    if (Settings().m_CacheLectura <= 0 || !Reading(request)) return;
    if ((adu[kFunctionByte] & kExceptionFlag) != 0) return;
    if (request.writesBefore != m_Writes[request.unit]) return;
    (void)m_Cache.Store(ReadCache::KeyOf(request.adu.data()), adu, length, m_Loop.loop.NowMs());
}

void DeviceQueue::ForgetRider(UpstreamMaster* session) {
    const auto forget = [session](Request& request) {
        std::erase_if(request.riders,
                      [session](const Rider& rider) { return rider.session == session; });
    };
    for (Request& request : m_InFlight) forget(request);
    for (auto& [master, queue] : m_Queues)
        for (Request& request : queue) forget(request);
}

// A waiting read whose master has gone becomes its first rider's, at the
// back of that master's queue.
void DeviceQueue::HandOver(Request& request) {
    const Rider heir = request.riders.front();
    request.riders.erase(request.riders.begin());
    request.session = heir.session;
    request.masterTid = heir.masterTid;
    std::deque<Request>& queue = m_Queues.find(heir.session)->second;
    const bool first = queue.empty();
    try {
        if (first) m_Turns.push_back(heir.session);
    } catch (const std::bad_alloc&) {
        Answer(request, relay::kExceptionPathUnavailable,
               "COMPARTIDA COLA LLENA TID %u: EXCEPCION 0A");
        return;
    }
    try {
        // A failed push_back leaves the request as it was.
        queue.push_back(std::move(request));
    } catch (const std::bad_alloc&) {
        if (first) m_Turns.pop_back();
        Answer(request, relay::kExceptionPathUnavailable,
               "COMPARTIDA COLA LLENA TID %u: EXCEPCION 0A");
        return;
    }
    ++m_Queued;
}
