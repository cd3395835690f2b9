// The session's handlers on its event loop.
//
// The loop calls Dispatch once per pass with the readiness of both sockets;
// a stop request is served first, then the master, then the device, the
// precedence that a wait on (stop, master, device) gave. The loop is
// level-triggered, so data left unread is reported again in the next pass;
// a side is read again in the same pass only as far as the rules below
// allow, so no session keeps its loop for long.
//
// Back-pressure: while bytes wait for the device, the master is not read;
// while bytes wait for the master, the device is not read. Nothing is ever
// dropped or reordered for want of room, and the waiting bytes are bounded
// by two receives of the other side (for the master, one batch,
// send_batch.h; plus the held-back requests when the connection comes up,
// and under TLS one more receive).
//
// Toward the device every request leaves in a send (and a trace) of its own,
// whether it came alone, together with others or was held back: many
// devices read one request per receive. Toward the master, what a pass's
// receives of the device produce leaves in one send (send_batch.h), and the
// device's replies are framed so that a send to the master never ends inside
// a reply. A receive that fills its buffer (or that leaves bytes in the
// loop's io_uring stream) is followed by another in the same pass, rather
// than by another wait, while the pass has read less than one receive from
// the master (from the device: while the batch holds less than one
// receive); the stream reports what is left in the next pass, as a
// level-triggered wait would. Under TLS a receive may leave decrypted bytes
// inside OpenSSL that the socket no longer signals, so a side is read again
// in the same pass while they last, and once more at the end of a pass that
// reopened its reading. One TLS record holds at most
// 16 KiB, which kMaxReadsPerPass receives always drain, so the bound never
// leaves bytes behind.
//
// Answers that the session makes itself (refused requests) wait for the
// master like replies; while more than kMaxAnswersWaiting bytes wait, the
// master is not read either, so a master that sends refused requests and
// never reads the answers cannot grow the session.
//
// The idle limit is one timer per session, armed for the last network event
// plus the limit; when it fires early (events came since) it is moved, not
// re-created.
#include "relay/master/session.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "log/event_log.h"
#include "log/trace.h"
#include "relay/modbus/access_rules.h"
#include "relay/modbus/modbus_exception.h"
#include "relay/modbus/request_check.h"
#include "relay/io/session_loops.h"

namespace {

constexpr std::uint32_t kErrorEvents = EPOLLERR | EPOLLHUP;
constexpr int kMaxReadsPerPass = 64;
constexpr std::size_t kMaxAnswersWaiting = 4096;
constexpr std::size_t kUnitByte = 6;
constexpr std::size_t kFunctionByte = 7;

// A certificate's role goes into a trace: printable bytes only, and short,
// so that no certificate can forge or bloat a record.
std::string Printable(const std::string& text) {
    constexpr std::size_t kMaxShown = 64;
    std::string shown = text.substr(0, kMaxShown);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

// What a side's socket is watched for: readability while the side is read,
// writability while bytes wait for it; under TLS a read that must first send
// waits for writability instead, and a write that must first receive for
// readability, so that neither spins on a readiness it cannot use.
std::uint32_t Interest(const SessionChannel& channel, bool reading, bool writing) {
    std::uint32_t events = 0;
    if (reading) events |= channel.ReadWantsWrite() ? EPOLLOUT : EPOLLIN;
    if (writing) events |= channel.WriteWantsRead() ? EPOLLIN : EPOLLOUT;
    return events;
}

}  // namespace

CModTCP_Session::CModTCP_Session(int idleTimeoutMs, int negotiationMs)
    : m_IdleTimeoutMs(idleTimeoutMs), m_NegotiationMs(negotiationMs) {}

CModTCP_Session::~CModTCP_Session() {
    // The loop has set m_EventoParado before anyone deletes the session, so
    // nothing else touches it any more.
    m_Msgs.clear();
    CloseSockets();
    GiveDescriptors();
}

void CModTCP_Session::GiveDescriptors() {
    if (m_pLine && m_DescriptorsTaken > 0) m_pLine->Descriptors().Give(m_DescriptorsTaken);
    m_DescriptorsTaken = 0;
}

// Below trace level 2 a trace costs one load and a test: several are made
// for every request.
void CModTCP_Session::Log(const char* format, ...) {
    if (!TraceGateOpen(m_ModoDesarrollo.load(std::memory_order_relaxed))) return;
    va_list args;
    va_start(args, format);
    LinkTrace(format, args);
    va_end(args);
}

void CModTCP_Session::LinkTrace(const char* format, va_list args) {
    const int level = m_ModoDesarrollo.load(std::memory_order_relaxed);
    if (!TraceGateOpen(level)) return;
    const DeviceLink* link = m_pLinkShown.load(std::memory_order_acquire);
    SessionTraceTag tag{m_Numero, nullptr};
    std::string master;
    if (!m_MasterTraced.exchange(true, std::memory_order_relaxed)) {
        master = platform::DottedAddress(m_MasterAddress) + ":" + std::to_string(m_MasterPort);
        tag.master = master.c_str();
    }
    WriteSessionTrace(level, m_SessionSocket.Get(), link ? link->TracedDescriptor() : -1, m_Linea,
                      format, args, tag);
}

void CModTCP_Session::Start() {
    if (m_pLoop.load(std::memory_order_acquire)) return;
    // The sessions of a line with queues live on their loop.
    SessionLoop* slot = m_pQueuesLoop;
    if (slot == nullptr) slot = SessionLoops::Next();
    if (slot) m_pLoop.store(slot, std::memory_order_release);
    if (slot == nullptr || !slot->loop.Post([this] { Begin(); })) {
        // Without a loop the session still has to end the way the purge
        // expects: both sockets closed and the end signal set.
        Log("<IMPOSIBLE ASIGNAR BUCLE SESION> ERROR %d", errno);
        CloseSockets();
        GiveDescriptors();
        m_Ended = true;
        if (m_pLine) m_pLine->NoteSessionEnded();
        m_EventoParado.Set();
        return;
    }
}

void CModTCP_Session::Stop() {
    m_Parar.store(true, std::memory_order_release);
    if (SessionLoop* slot = m_pLoop.load(std::memory_order_acquire)) slot->RequestStop(this);
}

// A sweep ends the sessions that were asked to stop, and those whose master
// connection failed outside their own handlers (a reply delivered by the
// shared connection that could not be sent).
void CModTCP_Session::OnStopSweep() {
    if (m_Parar.load(std::memory_order_acquire) || !m_SessionSocket.IsValid()) End();
}

void CModTCP_Session::DeliverReply(const unsigned char* data, std::size_t length) {
    if (m_Ended || !m_SessionSocket.IsValid()) return;
    if (m_pFromDevice) {
        // A reply of the session's own connection, read in this pass: it
        // leaves with the pass's others (a failed send is seen by the pass).
        m_pFromDevice->Add(data, length, MasterSender());
        return;
    }
    if (m_Unanswered > 0) --m_Unanswered;
    m_LastEventMs = Loop()->loop.NowMs();
    if (length == 0) return;  // a broadcast on a bus: nothing for the master
    // Not ended here: the caller is in the middle of its own work, and an
    // ended session may be freed by its listener at any moment.
    if (!SendSession(static_cast<int>(length), data)) {
        Loop()->RequestStop(this);
        return;
    }
    UpdateInterest();
}

// The session's first step on its loop: the master socket is watched, the
// device connection started and the idle timer armed. A session that cannot
// get any of these is ended at once with a trace.
void CModTCP_Session::Begin() {
    platform::EventLoop& loop = Loop()->loop;
    Loop()->Adopt(this);
    Count(&CLineaCounters::sessionsTotal);
    if (m_pLine) {
        m_pLine->Stats().sessionsOpen.fetch_add(1, std::memory_order_relaxed);
    }
    if (m_Parar.load(std::memory_order_acquire)) {
        End();
        return;
    }
    m_MasterInterest = EPOLLIN;
    m_Master.Attach(m_SessionSocket.Get());
    // A plain master is established already; under TLS it is yet to
    // negotiate (and a TLS channel stays on readiness).
    const bool masterTls = m_pLine && m_pLine->Settings().m_TLSMaestros.Loaded();
    if (!m_Master.Join(loop, *this, kMasterTag, m_MasterInterest, !masterTls)) {
        Log("WSAEventSelect(Sesion) error %d", errno);
        End();
        return;
    }
    // The idle limit covers the handshake too: a master that connects and
    // never says a word is ended like an idle one. A session that must
    // negotiate has besides a fixed deadline that no byte moves, so that a
    // peer dripping a byte now and then cannot hold its place for ever.
    m_LastEventMs = platform::MonotonicMs();
    if (m_Negociando.load(std::memory_order_relaxed) && m_NegotiationMs > 0)
        m_NegotiationEndMs = m_LastEventMs + m_NegotiationMs;
    ArmTimer(m_LastEventMs);
    if (m_pLine && m_pLine->Settings().m_TLSMaestros.Loaded()) {
        // The device is not contacted, not even by a TCP connect, before the
        // master has proved who it is.
        if (!m_Master.StartTls(m_pLine->Settings().m_TLSMaestros)) {
            Log("SESSION TLS: IMPOSIBLE CREAR LA CONEXION");
            End();
            return;
        }
        if (StepMasterHandshake()) {
            End();
            return;
        }
        UpdateInterest();
        return;
    }
    if (!ConnectDevice()) {
        End();
        return;
    }
}

void CModTCP_Session::End() {
    if (m_Ended) return;
    m_Ended = true;
    Log("LOOP STOP");
    m_Negociando.store(false, std::memory_order_relaxed);
    if (Loop()) {
        Loop()->loop.Disarm(*this);
        Loop()->Forget(this);
    }
    // An own-device queue's link is closed and its timer off; the object
    // goes with the session.
    DetachUpstreams();
    // Closing the descriptors takes them out of the loop's epoll set.
    CloseSockets();
    m_MasterFramer.Drop();
    m_ToMaster.Release();
    GiveDescriptors();
    if (m_pLine) {
        m_pLine->Stats().sessionsOpen.fetch_sub(1, std::memory_order_relaxed);
        m_pLine->NoteSessionEnded();
    }
    // Last act: from here on the owner may delete the session.
    m_EventoParado.Set();
}

void CModTCP_Session::Dispatch(
    const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) {
    if (m_Ended) return;
    if (m_Parar.load(std::memory_order_acquire)) {
        End();
        return;
    }
    m_LastEventMs = Loop()->loop.NowMs();
    if (ready[kMasterTag] != 0 && OnMasterReady(ready[kMasterTag])) {
        End();
        return;
    }
    if (ready[kDeviceTag] != 0 && OnDeviceReady(ready[kDeviceTag])) {
        End();
        return;
    }
    // Bytes OpenSSL holds for a side whose reading this pass reopened.
    if ((m_Master.HasPending() && MasterReadOpen() && ReadMasterAll()) ||
        (m_pDirect && m_pDirect->HasPending() &&
         FromDevice([this] { return m_pDirect->ReadAll(); }))) {
        End();
        return;
    }
    if (!m_SessionSocket.IsValid()) {
        End();
        return;
    }
    UpdateInterest();
}

// The session's one timer serves three limits: the negotiation deadline,
// output that a peer does not take, and the idle limit. Whichever comes
// first ends the session; otherwise the timer is moved to the next.
void CModTCP_Session::OnTimer() {
    if (m_Ended) return;
    const std::int64_t now = Loop()->loop.NowMs();
    if (m_NegotiationEndMs >= 0 && now >= m_NegotiationEndMs) {
        Log("TIMEOUT NEGOCIACION %s: %s", platform::DottedAddress(m_MasterAddress).c_str(),
            m_Master.Handshaking() ? "TLS SIN COMPLETAR" : "SIN PETICION");
        Count(&CLineaCounters::idleCloses);
        End();
        return;
    }
    if (m_IdleTimeoutMs > 0) {
        if (m_BlockedSinceMs >= 0 && now - m_BlockedSinceMs >= m_IdleTimeoutMs) {
            Log("TIMEOUT ENVIO: %d BYTES SIN ENTREGAR",
                static_cast<int>(m_ToMaster.Size() + DeviceWaiting()));
            Count(&CLineaCounters::idleCloses);
            End();
            return;
        }
        if (now - IdleSince(now) >= m_IdleTimeoutMs) {
            Log("TIMEOUT 2");
            Count(&CLineaCounters::idleCloses);
            End();
            return;
        }
    }
    ArmTimer(now);
}

// The timer at the earliest limit that applies, or off when none does.
void CModTCP_Session::ArmTimer(std::int64_t now) {
    std::int64_t deadline = -1;
    auto earliest = [&deadline](std::int64_t at) {
        if (deadline < 0 || at < deadline) deadline = at;
    };
    if (m_IdleTimeoutMs > 0) {
        earliest(IdleSince(now) + m_IdleTimeoutMs);
        if (m_BlockedSinceMs >= 0) earliest(m_BlockedSinceMs + m_IdleTimeoutMs);
    }
    if (m_NegotiationEndMs >= 0) earliest(m_NegotiationEndMs);
    if (deadline >= 0)
        Loop()->loop.Arm(*this, deadline);
    else
        Loop()->loop.Disarm(*this);
}

// Where the idle limit counts from. A master waiting for an answer from the
// line's shared connection is not idle: that connection answers every
// request within m_TiempoRespuesta (0x0B at worst), and the limit counts
// again from the answer. With a device connection of its own a session
// keeps counting from its last network event, the request's send among
// them: the master has the whole limit for its answer, and nothing else
// would end a session whose device never answers and whose master is gone.
std::int64_t CModTCP_Session::IdleSince(std::int64_t now) const {
    return m_Unanswered > 0 ? now : m_LastEventMs;
}

// The master has negotiated: from here on only the idle limit applies.
// The timer, if it was set for the deadline, moves on when it fires.
void CModTCP_Session::NegotiationDone() {
    m_Negociando.store(false, std::memory_order_relaxed);
    m_NegotiationEndMs = -1;
}

bool CModTCP_Session::OnMasterReady(std::uint32_t events) {
    if (m_Master.Handshaking()) return StepMasterHandshake();
    const bool readable = (events & (EPOLLIN | kErrorEvents)) != 0;
    const bool writable = (events & EPOLLOUT) != 0;
    // A send that the loop's stream had taken and that failed later fails
    // here, as it would have at once on readiness.
    if (m_Master.SendFailed() && SendNow(MasterSide(), nullptr, 0) < 0) return true;
    // Under TLS a write may wait for the master's bytes, and a read for room
    // to send.
    if (!m_ToMaster.Empty() && (writable || (readable && m_Master.WriteWantsRead())) &&
        !Flush(MasterSide()))
        return true;
    if (MasterReadOpen()) {
        if (readable || (writable && m_Master.ReadWantsWrite())) return ReadMasterAll();
    } else if (events & kErrorEvents) {
        // Not reading (the device has not taken the last requests yet) and the
        // connection has failed: epoll reports that whatever the interest, so
        // it ends the session now rather than on every pass.
        Log("FIN SESION");
        return true;
    }
    return false;
}

// The master's handshake, one step per readiness. The device connection is
// started only once it has succeeded; a master that fails it is ended with
// the reason in the trace and, at most once a minute per address, in the
// main log. Returns true when the session is to end.
bool CModTCP_Session::StepMasterHandshake() {
    switch (m_Master.Handshake()) {
        case relay::TlsStep::wantRead:
            m_MasterHandshakeWants = EPOLLIN;
            return false;
        case relay::TlsStep::wantWrite:
            m_MasterHandshakeWants = EPOLLOUT;
            return false;
        case relay::TlsStep::failed: {
            Count(&CLineaCounters::tlsHandshakeFailures);
            const std::string master = platform::DottedAddress(m_MasterAddress);
            Log("SESSION TLS RECHAZADO %s: %s", master.c_str(), m_Master.FailureText().c_str());
            if (m_pLine && m_pLine->AllowMainLogRecord(m_MasterAddress))
                LineContext::LogMain("MAESTRO RECHAZADO %s Linea %d%s: TLS: %s", master.c_str(),
                                     m_Linea, NameBeside(m_pLine->Settings().m_Nombre).c_str(),
                                     m_Master.FailureText().c_str());
            return true;
        }
        case relay::TlsStep::done:
            break;
    }
    if (m_pLine == nullptr || m_pLine->Settings().m_MaxSesiones <= 0) NegotiationDone();
    std::string oddity;
    const std::string role = m_Master.PeerRole(&oddity);
    m_MayWrite = m_pLine && relay::RoleListed(m_pLine->Settings().m_RolesEscritura, role);
    if (!oddity.empty()) {
        // A certificate whose role cannot be trusted: the master reads only,
        // and whoever runs the plant should hear why.
        const std::string master = platform::DottedAddress(m_MasterAddress);
        Log("SESSION TLS SIN ROL %s: %s", master.c_str(), oddity.c_str());
        if (m_pLine && m_pLine->AllowMainLogRecord(m_MasterAddress))
            LineContext::LogMain("MAESTRO SIN ROL %s Linea %d%s: %s", master.c_str(), m_Linea,
                                 NameBeside(m_pLine->Settings().m_Nombre).c_str(),
                                 oddity.c_str());
    }
    Log("SESSION TLS ACEPTADO: ROL \"%s\" %s", Printable(role).c_str(),
        m_MayWrite ? "CON ESCRITURA" : "SOLO LECTURA");
    return !ConnectDevice();
}

bool CModTCP_Session::MasterReadOpen() const {
    return m_SessionSocket.IsValid() && !m_Master.Handshaking() && DeviceWaiting() == 0 &&
           m_ToMaster.Size() < kMaxAnswersWaiting;
}

// Each request goes to the device as it is framed (also when the master's
// close ends the session: what it sent before still reaches the device).
bool CModTCP_Session::ReadMasterAll() {
    std::size_t read = 0;
    bool end = false;
    for (int i = 0; i < kMaxReadsPerPass && !end; ++i) {
        end = ReadMaster(read);
        const bool more = (m_Master.Tls() && m_Master.HasPending()) ||
                          ((m_MoreToRead || m_Master.HasPending()) && read < kMasterBufferSize);
        if (!more || !MasterReadOpen()) break;
    }
    return end || !m_SessionSocket.IsValid();
}

bool CModTCP_Session::ReadMaster(std::size_t& read) {
    unsigned char* buffer = Loop()->loop.Scratch();
    m_MoreToRead = false;
    const SessionChannel::Io io = m_Master.Recv(buffer, kMasterBufferSize);
    if (io.status == SessionChannel::closed) {
        // The master's close, seen once every byte it sent has been read; a
        // reset at once.
        Log("FIN SESION");
        return true;
    }
    if (io.status == SessionChannel::again) return false;
    if (io.status == SessionChannel::failed) {
        // A plain socket's error passes, as it always did; TLS cannot go on
        // after one.
        if (!m_Master.Tls()) {
            Log("recv() error %d\n", io.error);
            return false;
        }
        Log("SESSION TLS ERROR: %s", m_Master.FailureText().c_str());
        return true;
    }
    const long n = static_cast<long>(io.count);
    m_MoreToRead = io.count == kMasterBufferSize;
    read += io.count;
    Log("SESSION RX(%d)", static_cast<int>(n));
    Count(&CLineaCounters::bytesFromMasters, static_cast<std::uint64_t>(n));
    m_MasterFramer.Feed(
        buffer, static_cast<std::size_t>(n),
        [this](unsigned char* adu, std::size_t length) {
            if (!m_SessionSocket.IsValid()) return;  // a send failed: the rest goes nowhere
            // On a line with a session cap, a master has its place once it
            // has sent one complete request.
            if (m_Negociando.load(std::memory_order_relaxed)) NegotiationDone();
            if (Refused(adu, length)) return;
            Upstream* upstream = UpstreamOf(adu);
            if (upstream == nullptr) {
                AnswerUnavailable(adu, length);
                return;
            }
            // Counted before it is handed over: an upstream may answer at
            // once, from inside Submit.
            if (upstream->AnswersEach()) ++m_Unanswered;
            upstream->Submit(this, adu, length, m_pLine);
            NoteDeviceWaiting();
        },
        [this](const unsigned char* kept, std::size_t keptLength, const unsigned char* rest,
               std::size_t restLength) {
            // The length field cannot frame a request, so there is no way to
            // find where the next one starts: drop what this master sent up
            // to here and frame again from its next receive.
            const unsigned char* header = keptLength > 0 ? kept : rest;
            Log("SESSION RX DESCARTADO: %d BYTES, LONGITUD MBAP %u",
                static_cast<int>(keptLength + restLength), header[4] * 256u + header[5]);
            Count(&CLineaCounters::requestsDroppedCheck);
        });
    return !m_SessionSocket.IsValid();
}

// Every request is judged as the master sent it, before the line's offsets:
// its length against its function code on every line, and the write rules
// where the line has them. A refused one is answered here with the master's
// transaction and unit ids, through the same queue as the device's replies.
// With one device connection per master the answer may overtake replies to
// earlier requests that are still at the device; masters match replies by
// transaction id.
bool CModTCP_Session::Refused(const unsigned char* adu, std::size_t length) {
    if (m_pLine == nullptr) return false;
    relay::WriteRefusal why = relay::WriteRefusal::none;
    const relay::Verdict verdict =
        m_pLine->Settings().m_Reglas.Judge(adu, length, m_MayWrite, &why);
    if (verdict == relay::Verdict::pass) return false;
    const unsigned char code = relay::ExceptionCode(verdict);
    const int function = length > kFunctionByte ? adu[kFunctionByte] : -1;
    if (verdict == relay::Verdict::illegalDataValue) {
        Log("SESSION RX RECHAZADO FC %d, LONGITUD MBAP %u: EXCEPCION %02X", function,
            adu[4] * 256u + adu[5], code);
        Count(&CLineaCounters::requestsDroppedCheck);
    } else {
        Log("SESSION RX RECHAZADO FC %d: EXCEPCION %02X", function, code);
        Count(&CLineaCounters::requestsRefusedRules);
        if (why != relay::WriteRefusal::none) NoteRefusedWrite(adu, length, why);
    }
    unsigned char answer[relay::kExceptionAduSize];
    const std::size_t size = relay::BuildException(adu, length, code, answer);
    if (size > 0) SendSession(static_cast<int>(size), answer);
    return true;
}

// A refused write is counted and traced every time; the main log names who
// tried what at most once a minute per master, so that whoever runs the
// plant hears of it without traces, and a master retrying in a loop cannot
// fill the log.
void CModTCP_Session::NoteRefusedWrite(const unsigned char* adu, std::size_t length,
                                       relay::WriteRefusal why) {
    if (!m_pLine->AllowMainLogRecord(m_MasterAddress, LineContext::About::masterWrite)) return;
    const long address = relay::WrittenAddress(adu, length);
    const std::string where = address < 0 ? "-" : std::to_string(address);
    LineContext::LogMain("ESCRITURA RECHAZADA %s Linea %d: UNIDAD %u FC %u DIRECCION %s: %s",
                         platform::DottedAddress(m_MasterAddress).c_str(), m_Linea,
                         adu[kUnitByte], adu[kFunctionByte], where.c_str(),
                         relay::WriteRefusalText(why));
}

bool CModTCP_Session::OnDeviceReady(std::uint32_t events) {
    if (!m_pDirect || !m_pDirect->Watched()) return false;
    const DeviceLink::Event event = m_pDirect->Ready(events);
    if (m_BlockedSinceMs >= 0 && m_ToMaster.Empty() && DeviceWaiting() == 0) m_BlockedSinceMs = -1;
    return FromDevice([&] { return m_pDirect->Handle(event, events); });
}

// A step of the own connection: the replies it reads go to the master
// together, once its reading stops (the requests it held back may go to
// the device meanwhile). True when the session is to end.
template <class Step>
bool CModTCP_Session::FromDevice(Step&& step) {
    SendBatch toMaster = Loop()->Batch();
    m_pFromDevice = &toMaster;
    const bool end = step();
    m_pFromDevice = nullptr;
    toMaster.Flush(MasterSender());
    NoteDeviceWaiting();
    return end || !m_SessionSocket.IsValid();
}

// Bytes the device has not taken: the output limit counts from now.
void CModTCP_Session::NoteDeviceWaiting() {
    if (DeviceWaiting() > 0 && m_BlockedSinceMs < 0) m_BlockedSinceMs = Loop()->loop.NowMs();
}

// The device side of a session: its own connection, or its place at the
// line's shared one.
bool CModTCP_Session::ConnectDevice() {
    // The shared connection counts its masters from their start (their
    // share of its queue); on a line with routes the own device is
    // otherwise connected when a request needs it, never at the start.
    if (m_pShared) {
        if (!Routed() || !m_ClientIPAddress.empty()) Use(m_pShared);
        return true;
    }
    return Routed() || OpenClient();
}

// The session's own connection to the device (pass_through.h), watched
// under the device tag. A link that cannot be made, or whose connect fails
// at once, ends the session.
bool CModTCP_Session::OpenClient() {
    if (!m_pDirect) {
        DeviceLinkSettings settings;
        settings.address = m_ClientIPAddress;
        settings.port = m_ClientPort;
        settings.tls = m_pLine ? &m_pLine->Settings().m_TLSEquipo : nullptr;
        settings.linea = m_Linea;
        m_pDirect.reset(new (std::nothrow) PassThrough(m_pLine, Loop()->loop, *this, kDeviceTag,
                                                       *this, std::move(settings), m_Msgs,
                                                       m_ToMaster));
        if (!m_pDirect || !m_pDirect->Link()) {
            m_pDirect.reset();
            Log("<IMPOSIBLE CREAR SOCKET CLIENTE> ERROR %ld ", static_cast<long>(ENOMEM));
            return false;
        }
        m_pLinkShown.store(m_pDirect->Link(), std::memory_order_release);
        Use(m_pDirect.get());
    }
    return m_pDirect->Open();
}

// The traces so far, "CLOSE SOCKETS" included, reach the file before the
// peers see the close (and, at the end, before the listener may write
// "Sesion eliminada").
void CModTCP_Session::CloseSockets() {
    Log("CLOSE SOCKETS");
    g_EventosFile.FlushBatch();
    // close_notify where a handshake was done, before the descriptors go.
    m_Master.Close();
    if (m_pDirect) m_pDirect->Close();
    m_SessionSocket.Close();
}

// After a failed send the master's socket is closed: whatever else this
// pass has for the master (the rest of a device receive that held several
// replies) goes nowhere, and the session ends at the end of the pass.
bool CModTCP_Session::SendSession(int len, const unsigned char* data) {
    if (!m_SessionSocket.IsValid()) return false;
    Count(&CLineaCounters::bytesToMasters, static_cast<std::uint64_t>(len));
    return Transmit(MasterSide(), data, static_cast<std::size_t>(len));
}

// Bytes for one side: behind what already waits for it, in order, or sent
// at once, and what the peer does not take waits. False when the send
// failed or what waits could not be kept (the sockets are then closed).
bool CModTCP_Session::Transmit(const Side& side, const unsigned char* data, std::size_t length) {
    const PendingBytes::Outcome outcome = side.waiting.SendOrKeep(
        data, length,
        [&](const unsigned char* bytes, std::size_t n) { return SendNow(side, bytes, n); });
    if (outcome.taken >= 0) Log("%s TX(%ld)", side.name, outcome.taken);
    switch (outcome.kind) {
        case PendingBytes::Outcome::sendFailed:
            return false;
        case PendingBytes::Outcome::noMemory:
            // Neither kept nor dropped (the peer would get a cut frame): the
            // session ends, with the reason in its trace.
            Log("%s TX: SIN MEMORIA PARA %d BYTES EN ESPERA", side.name,
                static_cast<int>(side.waiting.Size() + outcome.unkept));
            CloseSockets();
            return false;
        case PendingBytes::Outcome::partly:
            if (m_BlockedSinceMs < 0) m_BlockedSinceMs = Loop()->loop.NowMs();
            return true;
        default:
            return true;
    }
}

// What waits for a side, as much as the peer takes now.
bool CModTCP_Session::Flush(const Side& side) {
    if (!side.waiting.FlushWith(
            false,
            [&](const unsigned char* bytes, std::size_t n) { return SendNow(side, bytes, n); },
            [&](long sent) { Log("%s TX(%ld)", side.name, sent); }))
        return false;
    if (m_ToMaster.Empty() && DeviceWaiting() == 0) m_BlockedSinceMs = -1;
    return true;
}

// One send on a side's channel: the count taken (0 when it takes nothing
// now), or -1 after a failure, traced, with the sockets closed. What was
// traced before it is in the file before the peer can see the bytes.
long CModTCP_Session::SendNow(const Side& side, const unsigned char* data, std::size_t length) {
    g_EventosFile.FlushBatch();
    const SessionChannel::Io io = side.channel.Send(data, length);
    if (io.status == SessionChannel::failed || io.status == SessionChannel::closed) {
        LogSendFailure(side.failure, side.channel, io);
        CloseSockets();
        return -1;
    }
    return static_cast<long>(io.count);
}

void CModTCP_Session::Count(CLineaStats::Field counter, std::uint64_t n) {
    if (m_pLine) m_pLine->Count(counter, n);
}

// What each socket is watched for after this pass: a side is read only while
// nothing waits to be written to the other side, and watched for writing
// only while something waits for it.
void CModTCP_Session::UpdateInterest() {
    std::uint32_t master = m_MasterHandshakeWants;
    if (!m_Master.Handshaking()) master = Interest(m_Master, MasterReadOpen(), !m_ToMaster.Empty());
    if (master != m_MasterInterest) {
        m_MasterInterest = master;
        m_Master.Watch(master);
    }
    if (m_pDirect) m_pDirect->Watch(m_ToMaster.Empty());
}

// Plain sockets name the error number, as they always did; TLS names the
// reason (never any key material).
void CModTCP_Session::LogSendFailure(const char* what, const SessionChannel& channel,
                                     const SessionChannel::Io& io) {
    if (channel.Tls())
        Log("%s: %s", what,
            io.status == SessionChannel::closed ? "conexion cerrada"
                                                : channel.FailureText().c_str());
    else
        Log("%s %ld", what, static_cast<long>(io.error));
}
