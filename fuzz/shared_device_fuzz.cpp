// A fuzz target for the queue in front of a device (relay/upstream/
// device_queue.h), of a line and of each kind of target a line routes to.
//
// One DeviceQueue runs on an event loop of the harness (epoll or io_uring,
// as the input says) with 1 to 4 masters that are plain UpstreamMaster
// objects of this file (what a session is to the queue), toward a device
// driven by hand from here. As the input says, the queue is a shared line's
// (m_ConexionCompartida=1), or that of a target of the line's routes, built
// as the relay builds its targets (CDestino), with retries: Modbus/TCP
// ("tcp") and RTU over TCP ("rtu-tcp") toward a loopback listening socket,
// or RTU on a serial bus ("rtu") toward a pseudo-terminal pair made here
// for the input (8N1: a pty may refuse parity), whose far end is the device.
// The input is a script: first the line's settings (a reply limit of 20 to
// 50 ms, the requests in flight, the queue and the target's kind, a pause, a
// settling wait, offsets, the engine), then operations chosen by its bytes:
// a master sends a request (well formed, of any content, or with a length
// field that does not frame it; on an RTU target often a broadcast, unit 0)
// or leaves and comes back; the device reads what reached it, answers a
// request it holds (rightly, with another id or id 0 on Modbus/TCP, a
// wrong CRC or late on RTU, another unit or function, the exception form,
// in pieces, two at once, twice; on RTU a broadcast too), sends garbage,
// closes, resets, stops and starts listening; time passes.
//
// Checked at the end of every input, once every request has had its reply
// limit:
//   - every request a master sent (that the length rule lets pass) gets
//     exactly one answer, with its own transaction id: either a reply that
//     the device sent, with the request's unit and function (or the
//     exception form), carried byte for byte but for the id (and a coil
//     write's echoed address, moved back by the offset), for a request that
//     reached the device with that reply's id and the same content; or the
//     relay's own exception 0x0A or 0x0B; one the length rule refuses
//     gets its 0x03 at once, from inside Submit (nothing, but settled,
//     when it is too short to name a function);
//   - each answer comes within the reply limit (with a slack for a loaded
//     machine), each device reply reaches a master at most once, nothing
//     else reaches a master, and nothing at all reaches one that left;
//   - the device receives only what masters sent (offsets applied), each
//     request at most once (a target's: once per attempt), with
//     transaction ids 1 to 255.
// A target's answer may take its wait in the queue and every attempt.
// With merged reads (on unless the input turns them off) a read may be
// answered by the reply to an identical read (the same bytes at the device
// but the id) that reached the device, even one already delivered to
// another request: one device reply then reaches every master that asked.
//
// On the RTU kinds the device sees RTU frames (unit, PDU, CRC) and no
// transaction ids, and these rules take the place of the id's:
//   - one request is out at a time: a request reaches the device right
//     behind another only if that one was a broadcast, or the device sent
//     something meanwhile (a reply, right or refused, or garbage: each send
//     lets one request follow at once), or at least half the other's reply
//     limit has passed since it was submitted (its limit ran out);
//   - a reply with a wrong CRC, or naming another unit or function, never
//     reaches a master (it is not one the master may get), and the request
//     is sent again, up to m_Reintentos times (at most once per attempt at
//     the device), and then answered 0x0B (its one answer);
//   - a device reply reaches a master byte for byte, at most once, for a
//     request of its unit and function that reached the device. RTU has no
//     id to tell two such requests apart: a late reply may be taken for the
//     next request of the same unit and function, as on any RTU bus (the
//     summary counts them);
//   - a broadcast is sent, never awaited, and its master gets an empty
//     answer (the queue's DeliverReply with length 0: the session sends
//     nothing back) once it has gone out, or 0x0A/0x0B if it never went.
// A target's unit that leaves m_FallosUnidad attempts in a row without a
// reply is set apart: its requests get 0x0B at once, or when a unit goes
// down in the queue, and are not retried, but for one probe per
// m_ReintentoUnidad. The rules above hold as they stand: 0x0B is the
// relay's own answer, earlier than the limit, and a request not sent, or
// sent fewer times than its attempts, breaks none of them.
// A broken rule prints what happened and aborts, which libFuzzer and the
// replay both report.
//
// Each input gets a fresh queue (and bus); at its end the masters are
// detached, the queue shut down and destroyed, every device socket read to
// its end and closed and the device listening again, so nothing of one
// input reaches the next.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/event_log.h"
#include "platform/event_loop.h"
#include "platform/signal.h"
#include "relay/io/line_stats.h"
#include "relay/io/session_loops.h"
#include "relay/line/line_context.h"
#include "relay/line/target_config.h"
#include "relay/modbus/rtu_framer.h"
#include "relay/upstream/device_queue.h"
#include "relay/upstream/target.h"
#include "tests/support/detached_line.h"

namespace {

constexpr int kMaxMasters = 4;
constexpr int kMaxOps = 48;
constexpr int kMaxRequests = 64;
// What an input may spend waiting on purpose (the "time passes" operation).
constexpr int kMaxWaitMsPerInput = 200;
// A posted task that has not run by then: the loop hangs.
constexpr int kLoopWaitMs = 5000;
// Beyond the reply limit before an answer counts as late.
constexpr int kLateSlackMs = 1000;
// The most the device waits for a request to reach it before it answers.
constexpr int kDeviceWaitMs = 10;
// The most the end of an input waits for the device sockets to close.
constexpr int kDrainWaitMs = 2000;
constexpr std::size_t kMaxAdu = 260;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "shared_device_fuzz: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::fflush(stderr);
    std::abort();
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X ", c);
        out += two;
    }
    return out;
}

unsigned Word(const std::string& bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) * 256u + static_cast<unsigned char>(bytes[at + 1]);
}

void PutWord(std::string& bytes, std::size_t at, unsigned value) {
    bytes[at] = static_cast<char>((value >> 8) & 0xFF);
    bytes[at + 1] = static_cast<char>(value & 0xFF);
}

unsigned char At(const std::string& bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// A Modbus/TCP frame: transaction id, protocol 0, the length field, unit,
// function and data.
std::string Frame(unsigned tid, unsigned char unit, unsigned char function,
                  const std::string& data) {
    std::string frame(8, '\0');
    PutWord(frame, 0, tid);
    PutWord(frame, 4, static_cast<unsigned>(data.size() + 2));
    frame[6] = static_cast<char>(unit);
    frame[7] = static_cast<char>(function);
    return frame + data;
}

// The RTU frame of a Modbus/TCP one: unit, PDU, CRC (low byte first).
std::string RtuOf(const std::string& frame) {
    std::string rtu = frame.substr(6);
    const std::uint16_t crc =
        rtu::Crc16(reinterpret_cast<const unsigned char*>(rtu.data()), rtu.size());
    rtu += static_cast<char>(crc & 0xFF);
    rtu += static_cast<char>(crc >> 8);
    return rtu;
}

// The input, read a byte at a time; zeros once it is used up.
class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    unsigned Word() {
        const unsigned high = Byte();
        return high * 256u + Byte();
    }
    std::string Take(std::size_t n) {
        n = std::min(n, size_ - at_);
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Cuts a byte stream into frames by the MBAP length field, as the relay
// does. A header that cannot frame ends the framing of that stream (the
// relay drops such a connection).
class StreamCutter {
  public:
    template <class OnFrame>
    bool Feed(const std::string& bytes, OnFrame&& onFrame) {
        if (broken_) return false;
        buffer_ += bytes;
        std::size_t at = 0;
        while (buffer_.size() - at >= 6) {
            const unsigned field = Word(buffer_, at + 4);
            if (field < 2 || field > kMaxAdu - 6) {
                broken_ = true;
                buffer_.clear();
                return false;
            }
            if (buffer_.size() - at < field + 6) break;
            onFrame(buffer_.substr(at, field + 6));
            at += field + 6;
        }
        buffer_.erase(0, at);
        return true;
    }

  private:
    std::string buffer_;
    bool broken_ = false;
};

struct Answer {
    std::string bytes;
    std::int64_t atMs;
};

std::mutex g_Lock;  // the masters' answers and their gone flags
std::condition_variable g_Answered;

class FuzzMaster final : public UpstreamMaster {
  public:
    int index = 0;
    // Under g_Lock.
    bool gone = true;
    std::vector<Answer> answers;

    void DeliverReply(const unsigned char* data, std::size_t length) override {
        std::lock_guard<std::mutex> guard(g_Lock);
        const std::string bytes(reinterpret_cast<const char*>(data), length);
        if (gone) Fail("master %d got an answer after it left: %s", index, Hex(bytes).c_str());
        // An empty answer settles a request too short to answer; one
        // anywhere but right inside its Submit is malformed (Check).
        answers.push_back({bytes, platform::MonotonicMs()});
        g_Answered.notify_all();
    }

  protected:
    // Formatted and dropped: what the queue traces is exercised too.
    void MasterTrace(const char* format, va_list args) override {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        // QORVEX_FUZZ_TRACE=1: the queue's traces, to follow one input.
        static const bool shown = std::getenv("QORVEX_FUZZ_TRACE") != nullptr;
        if (shown)
            std::fprintf(stderr, "  [%lld] master %d: %s\n",
                         static_cast<long long>(platform::MonotonicMs()), index, text);
    }
};

// A request as a master sent it, and what the device should see of it.
struct MasterRequest {
    std::string adu;
    std::string toDevice;  // offsets applied; its id is the relay's
    std::int64_t atMs;
    bool answered = false;
};

struct DeviceConnection {
    int fd = -1;
    bool eof = false;
    bool finSent = false;
    StreamCutter requests;                // what the relay sent
    StreamCutter replies;                 // what the device sent
    std::vector<std::size_t> unanswered;  // into Fixture::received_
    // RTU: the bytes not yet cut into requests; the requests in order of
    // arrival (into Fixture::received_), and for each of the device's sends
    // how many had arrived then, with those already spent on a request that
    // followed its predecessor at once.
    std::string rtuIn;
    std::vector<std::size_t> arrivals;
    std::vector<std::size_t> sendStamps;
    std::size_t sendsSpent = 0;
};

// A reply the device sent, as a master should get it but for its id (RTU:
// the id of the request it answers at the device, see Fixture::received_).
struct DeviceReply {
    std::string frame;
    bool delivered = false;
};

enum class Kind { line, tcp, rtuTcp, rtu };

class Fixture {
  public:
    Fixture() {
        char dir[] = "/tmp/qorvex_fuzz_XXXXXX";
        if (::mkdtemp(dir) == nullptr) Fail("mkdtemp: %d", errno);
        logDir_ = dir;
        g_EventosFile.m_Directorio = logDir_;
        // An engine refused by this kernel leaves that loop on epoll.
        if (!epollLoop_.loop.Start() || !uringLoop_.loop.Start())
            Fail("the event loops do not start: %d", errno);
        OpenListener(0);
        line_.settings.m_ClientIPAddress = "127.0.0.1";
        line_.settings.m_ClientPort = devicePort_;
        line_.settings.m_NumLinea = 1;
        for (int i = 0; i < kMaxMasters; ++i) masters_[i].index = i;
    }

    ~Fixture() {
        epollLoop_.loop.Stop();
        uringLoop_.loop.Stop();
        if (listenFd_ >= 0) ::close(listenFd_);
        g_EventosFile.m_Directorio.clear();
        std::error_code ignored;
        std::filesystem::remove_all(logDir_, ignored);
    }

    void Run(const std::uint8_t* data, std::size_t size);

  private:
    void OpenListener(int port);
    void Listen(bool on);
    void RunInLoop(const std::function<void()>& task);

    void Setup(Script& script);
    void Operate(Script& script);
    void Finish();
    void Reset();

    void MasterSends(Script& script, int kind);
    void Submit(int master, std::string adu, bool wellFormed);
    void MasterLeavesOrComes(Script& script);

    void MakeQueue();
    void DestroyQueue();
    void OpenBus();
    bool Rtu() const { return kind_ == Kind::rtuTcp || kind_ == Kind::rtu; }

    void AcceptPending();
    void Drain(DeviceConnection& connection);
    void CutRtu(DeviceConnection& connection);
    void OneAtATime(DeviceConnection& connection, std::size_t arrived);
    void DrainAll();
    bool WaitForRequest(int ms);
    void DeviceSend(const std::string& bytes);
    void DeviceSendRtu(const std::string& wire, const std::vector<std::string>& replies);
    void DeviceAnswersRtu(Script& script);
    void DeviceAnswers(Script& script);
    void DeviceCloses(Script& script);
    std::string ReplyTo(const std::string& request, Script& script);

    void Check(FuzzMaster& master, bool complete);
    bool Matches(const Answer& answer, const MasterRequest& request, bool drained);
    std::string Restored(const std::string& frame) const;
    std::string ToDevice(const std::string& adu) const;
    int Outstanding();
    // A target's attempts per request, and the longest a request may wait
    // for its answer: a line's reply limit from its arrival; a target's
    // queue wait of (2 + retries) limits and then one limit per attempt.
    int Attempts() const { return kind_ != Kind::line ? destino_.m_Reintentos + 1 : 1; }
    std::int64_t AnswerLimitMs() const {
        const int limits = kind_ != Kind::line ? 1 + 2 * Attempts() : 1;
        return static_cast<std::int64_t>(line_.settings.m_TiempoRespuesta) * limits + kLateSlackMs;
    }

    std::string logDir_;
    SessionLoop epollLoop_{platform::LoopEngine::epoll};
    SessionLoop uringLoop_{platform::LoopEngine::io_uring};
    SessionLoop* loop_ = &epollLoop_;  // this input's
    // The line the masters are on; its settings are the queue's when the
    // queue is the line's, else those of the line whose routes lead to the
    // target (its offsets).
    test::DetachedLine line_;
    Kind kind_ = Kind::line;
    DestinoConfig destino_;  // this input's target settings, when it is one
    std::unique_ptr<DeviceQueue> lineQueue_;
    std::unique_ptr<CDestino> target_;
    DeviceQueue* device_ = nullptr;  // the queue under test, one of the two
    bool finishing_ = false;           // the queue is shut down: a bus reads to its end

    int listenFd_ = -1;
    int devicePort_ = 0;
    bool listening_ = false;
    std::vector<std::unique_ptr<DeviceConnection>> connections_;
    DeviceConnection* current_ = nullptr;  // the one the device answers on

    int masterCount_ = 1;
    bool merge_ = true;  // m_AgruparLecturas
    FuzzMaster masters_[kMaxMasters];
    std::vector<MasterRequest> requests_[kMaxMasters];  // this incarnation's
    int requestCount_ = 0;
    int waitedMs_ = 0;
    int replySerial_ = 0;
    std::multiset<std::string> submitted_;  // toDevice less its id, well-formed only
    // RTU: when each request content was submitted, and in which epoch: one
    // ends each time every master has left, which closes the link.
    std::map<std::string, std::vector<std::pair<std::int64_t, int>>> submissions_;
    int epoch_ = 0;
    std::vector<std::string> received_;  // every request the device read
    std::vector<DeviceReply> sent_;      // every frame the device sent
    // What the masters got, by kind: the device's replies, 0x0A, 0x0B.
    int fromDevice_ = 0;
    int unavailable_ = 0;
    int noResponse_ = 0;
    int broadcasts_ = 0;
    int misattributed_ = 0;  // RTU: a device reply taken for a like request
};

// The device's listening socket, bound to its port by number: a socket
// bound to port 0 would give its port back when shut down, and listen again
// on another.
void Fixture::OpenListener(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (port == 0) {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0 ||
            ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            Fail("no free loopback port: %d", errno);
        ::close(probe);
        port = ntohs(address.sin_port);
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) Fail("socket: %d", errno);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("bind to port %d: %d", port, errno);
    devicePort_ = port;
    listening_ = false;
    Listen(true);
}

// The device stops listening (a connect is refused) and starts again on the
// same port: a listening socket that was shut down keeps a port bound by
// number and can listen again.
void Fixture::Listen(bool on) {
    if (on == listening_) return;
    if (!on) {
        ::shutdown(listenFd_, SHUT_RDWR);
        listening_ = false;
        return;
    }
    if (::listen(listenFd_, 16) != 0) Fail("the device cannot listen again: %d", errno);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    if (ntohs(address.sin_port) != devicePort_)
        Fail("the device listens on port %d, not %d", ntohs(address.sin_port), devicePort_);
    listening_ = true;
}

void Fixture::RunInLoop(const std::function<void()>& task) {
    auto done = std::make_shared<platform::Signal>();
    if (!loop_->loop.Post([task, done] {
            task();
            done->Set();
        }))
        Fail("cannot post to the loop");
    if (!done->Wait(kLoopWaitMs)) Fail("the loop did not run a task within %d ms", kLoopWaitMs);
}

// The line: masters, the reply limit, requests in flight, the queue and
// the target's kind, now and then a pause, a settling wait and offsets, and
// the loop's engine.
void Fixture::Setup(Script& script) {
    const std::uint8_t flags = script.Byte();
    masterCount_ = 1 + flags % kMaxMasters;
    line_.settings.m_TiempoRespuesta = 20 + script.Byte() % 31;
    const std::uint8_t inFlight = script.Byte();
    line_.settings.m_PeticionesEnVuelo = inFlight >= 0xF8 ? 255 : 1 + inFlight % 8;
    const std::uint8_t queue = script.Byte();
    line_.settings.m_MaxCola = queue >= 0xF0 ? 256 : 1 + queue % 16;
    // Identical reads merged, as by default, unless the high bit of the
    // requests in flight says not (the queue as it was before merging).
    merge_ = (inFlight & 0x80) == 0;
    line_.settings.m_AgruparLecturas = merge_ ? 1 : 0;
    // 0xE0 to 0xEF: the queue is a target of the line's routes, with 0 to 2
    // retries (each attempt has the whole reply limit): Modbus/TCP for
    // 0xE0 to 0xE7, RTU over TCP to 0xEB, RTU on a serial bus to 0xEF.
    const bool target = queue >= 0xE0 && queue < 0xF0;
    kind_ = !target               ? Kind::line
            : (queue & 0x0F) < 8  ? Kind::tcp
            : (queue & 0x0F) < 12 ? Kind::rtuTcp
                                  : Kind::rtu;
    line_.settings.m_PausaPeticiones = flags & 0x04 ? 1 + flags % 3 : 0;
    line_.settings.m_EsperaConexion = flags & 0x08 ? 1 + ((flags >> 6) & 1) * 4 : 0;
    line_.settings.m_OffsetCoils = flags & 0x10 ? static_cast<std::int16_t>(script.Word()) : 0;
    line_.settings.m_OffsetInputs = flags & 0x20 ? static_cast<std::int16_t>(script.Word()) : 0;
    // The device link's two ways of doing its I/O: readiness, or a stream
    // of the ring.
    loop_ = flags & 0x80 ? &uringLoop_ : &epollLoop_;

    destino_ = DestinoConfig{};
    if (target) {
        static constexpr int kSpeeds[] = {9600, 19200, 38400, 115200};
        destino_.m_Tipo = kind_ == Kind::tcp      ? kTipoTcp
                          : kind_ == Kind::rtuTcp ? kTipoRtuTcp
                                                  : kTipoRtu;
        destino_.m_ClientIPAddress = "127.0.0.1";
        destino_.m_ClientPort = devicePort_;
        destino_.m_TiempoRespuesta = line_.settings.m_TiempoRespuesta;
        destino_.m_PeticionesEnVuelo = line_.settings.m_PeticionesEnVuelo;
        destino_.m_MaxCola = line_.settings.m_MaxCola;
        destino_.m_AgruparLecturas = line_.settings.m_AgruparLecturas;
        destino_.m_PausaPeticiones = line_.settings.m_PausaPeticiones;
        destino_.m_Reintentos = queue % 3;
        // Dead units set apart after 1 to 3 time-outs in a row (or never),
        // probed at a few reply limits, so that an input sees units go down,
        // get their probe and come back.
        destino_.m_FallosUnidad = (inFlight >> 3) % 4;
        destino_.m_ReintentoUnidad = line_.settings.m_TiempoRespuesta * (1 + (inFlight >> 5) % 4);
        destino_.m_Velocidad = kSpeeds[inFlight % 4];
        destino_.m_Formato = "8N1";
        if (kind_ == Kind::rtu) OpenBus();
    }
    MakeQueue();
    RunInLoop([this] {
        std::lock_guard<std::mutex> guard(g_Lock);
        for (int i = 0; i < masterCount_; ++i) {
            device_->Attach(&masters_[i]);
            masters_[i].gone = false;
        }
    });
}

// The queue under test, made as the relay makes it: a shared line's on the
// line's own settings, or a target's by its CDestino.
void Fixture::MakeQueue() {
    if (kind_ == Kind::line) {
        RunInLoop([this] { lineQueue_ = std::make_unique<DeviceQueue>(line_.context, *loop_); });
        device_ = lineQueue_.get();
    } else {
        target_ = std::make_unique<CDestino>(destino_, loop_);
        device_ = target_->Device();
        if (device_ == nullptr)
            Fail("the target is not used: %s", DestinoSettingsError(destino_).c_str());
    }
}

// After the queue's Shutdown: a line's is destroyed on its loop; a target
// is destroyed from here, as the relay's main thread does (it shuts its
// queue down once more, through the loop).
void Fixture::DestroyQueue() {
    RunInLoop([this] { lineQueue_.reset(); });
    target_.reset();
    device_ = nullptr;
}

// A pseudo-terminal pair for this input's bus: the relay opens the far end
// by its name, the device reads and writes this end. Raw from the start, so
// that nothing the device writes before the relay opens its end is echoed
// back; the far end is closed here, so that its name is the relay's alone.
void Fixture::OpenBus() {
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) Fail("openpty: %d", errno);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    destino_.m_PuertoSerie = name;
    connections_.push_back(std::make_unique<DeviceConnection>());
    connections_.back()->fd = master;
    current_ = connections_.back().get();
}

void Fixture::Run(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    Setup(script);
    for (int op = 0; op < kMaxOps && script.More(); ++op) Operate(script);
    Finish();
    Reset();
}

void Fixture::Operate(Script& script) {
    switch (script.Byte() % 12) {
        case 0:
        case 1:
        case 2:
            MasterSends(script, 0);
            break;
        case 3:
            MasterSends(script, 1);
            break;
        case 4:
            MasterSends(script, 2);
            break;
        case 5:
            MasterLeavesOrComes(script);
            break;
        case 6:
            WaitForRequest(std::min(kDeviceWaitMs, line_.settings.m_TiempoRespuesta));
            break;
        case 7:
        case 8:
            if (Rtu())
                DeviceAnswersRtu(script);
            else
                DeviceAnswers(script);
            break;
        case 9: {
            AcceptPending();
            std::string garbage = script.Take(script.Byte() % 32);
            if (Rtu()) {
                // Noise, never a reply by chance: a first frame whose CRC
                // would hold gets its last byte changed.
                const auto* bytes = reinterpret_cast<const unsigned char*>(garbage.data());
                std::size_t length = rtu::ReplyLength(bytes, garbage.size());
                if (length == rtu::kBySilence) length = garbage.size();
                if (length >= rtu::kMinFrame && length <= garbage.size() &&
                    rtu::CrcMatches(bytes, length))
                    garbage[length - 1] = static_cast<char>(garbage[length - 1] ^ 0x5A);
                DeviceSendRtu(garbage, {});
            } else {
                DeviceSend(garbage);
            }
            break;
        }
        case 10:
            DeviceCloses(script);
            break;
        default: {
            const int ms = std::min<int>(script.Byte() % (line_.settings.m_TiempoRespuesta + 10),
                                         kMaxWaitMsPerInput - waitedMs_);
            if (ms > 0) {
                // Letting time pass is what this operation is for: the
                // queue's deadlines come due meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                waitedMs_ += ms;
            }
            break;
        }
    }
}

// kind 0: a well-formed request of a common function; 1: a framed request of
// any function and content; 2: a block whose length field does not frame
// it, which the queue drops unanswered.
void Fixture::MasterSends(Script& script, int kind) {
    static constexpr unsigned char kFunctions[] = {1, 2, 3,  4,  5,  6,  15, 16,  23,
                                                   7, 8, 17, 22, 24, 43, 65, 0x83};
    const int master = script.Byte() % masterCount_;
    const std::uint8_t pick = script.Byte();
    unsigned char unit = script.Byte();
    // A bus's broadcasts are a path of their own: one unit in sixteen.
    if (Rtu() && (unit & 0x0F) == 0) unit = 0;
    // No route reaches a target with a unit beyond 247: on a target those
    // bytes ask units 1 and 2 again and again, as a unit set apart and its
    // probes need.
    if (kind_ != Kind::line && unit >= 0xF8) unit = 1 + (unit & 1);
    const unsigned tid = script.Word();
    const std::uint8_t quantity = script.Byte();
    const unsigned address = script.Word();
    if (requestCount_ >= kMaxRequests) return;
    std::string data(4, '\0');
    PutWord(data, 0, address);
    unsigned char function = kFunctions[pick % sizeof kFunctions];
    if (kind == 0) {
        switch (function) {
            case 1:
            case 2:
            case 3:
            case 4:
                PutWord(data, 2, 1u + quantity);
                break;
            case 5:
            case 6:
            case 8:
                PutWord(data, 2, quantity * 0x101u);
                break;
            case 15: {
                const unsigned bits = 1 + quantity % 64;
                PutWord(data, 2, bits);
                data += static_cast<char>((bits + 7) / 8);
                data += script.Take((bits + 7) / 8);
                data.resize(5 + (bits + 7) / 8, '\x55');
                break;
            }
            case 16: {
                const unsigned words = 1 + quantity % 16;
                PutWord(data, 2, words);
                data += static_cast<char>(words * 2);
                data.resize(5 + words * 2, '\x11');
                break;
            }
            case 23: {
                const unsigned words = 1 + quantity % 8;
                PutWord(data, 2, 1 + quantity % 20);
                data.resize(8);
                PutWord(data, 4, address ^ 0x10);
                PutWord(data, 6, words);
                data += static_cast<char>(words * 2);
                data.resize(9 + words * 2, '\x22');
                break;
            }
            case 22:
                data += std::string("\x00\xFF", 2);
                break;
            case 24:
                data.resize(2);
                break;
            case 43:
                data = std::string("\x0E\x01", 2) + static_cast<char>(quantity);
                break;
            case 7:
            case 17:
                data.clear();
                break;
            default:
                data.resize(quantity % 8, '\x33');
                break;
        }
    } else {
        function = pick;
        data = script.Take(quantity % 40);
    }
    std::string adu = Frame(tid, unit, function, data);
    if (kind == 2) {
        // A length field of another size than the block's.
        PutWord(adu, 4, Word(adu, 4) + 1 + address % 7);
    }
    Submit(master, std::move(adu), kind != 2);
}

void Fixture::Submit(int master, std::string adu, bool wellFormed) {
    {
        std::lock_guard<std::mutex> guard(g_Lock);
        if (masters_[master].gone) return;
    }
    ++requestCount_;
    if (wellFormed) {
        requests_[master].push_back({adu, ToDevice(adu), platform::MonotonicMs()});
        const std::string content = requests_[master].back().toDevice.substr(2);
        submitted_.insert(content);
        submissions_[content].push_back({requests_[master].back().atMs, epoch_});
    }
    RunInLoop([this, master, adu, wellFormed]() mutable {
        FuzzMaster& to = masters_[master];
        std::size_t before;
        {
            std::lock_guard<std::mutex> guard(g_Lock);
            before = to.answers.size();
        }
        const std::string asked = adu;
        // A target's request comes routed from the line, with its offsets.
        device_->Submit(&to, reinterpret_cast<unsigned char*>(adu.data()), adu.size(),
                        kind_ == Kind::line ? nullptr : &line_.context);
        if (wellFormed) return;
        // One the length rule refuses is answered at once, from inside
        // Submit, exactly once: 0x03, or nothing at all (but settled) when
        // it is too short to name a function.
        std::lock_guard<std::mutex> guard(g_Lock);
        if (to.answers.size() != before + 1)
            Fail("master %d got %d answers to the unframed %s", master,
                 static_cast<int>(to.answers.size() - before), Hex(asked).c_str());
        const std::string expected =
            asked.size() > 7 ? Frame(Word(asked, 0), At(asked, 6), At(asked, 7) | 0x80, "\x03")
                             : std::string();
        if (to.answers.back().bytes != expected)
            Fail("master %d got %s for the unframed %s", master,
                 Hex(to.answers.back().bytes).c_str(), Hex(asked).c_str());
        to.answers.pop_back();
    });
}

// A master that leaves is checked at once (what reached it so far) and its
// requests are no longer awaited; one that comes back is a new master at the
// same address, as a new session may be.
void Fixture::MasterLeavesOrComes(Script& script) {
    const int master = script.Byte() % masterCount_;
    bool gone;
    {
        std::lock_guard<std::mutex> guard(g_Lock);
        gone = masters_[master].gone;
    }
    if (gone) {
        RunInLoop([this, master] {
            device_->Attach(&masters_[master]);
            std::lock_guard<std::mutex> guard(g_Lock);
            masters_[master].gone = false;
        });
        return;
    }
    RunInLoop([this, master] {
        device_->Detach(&masters_[master]);
        std::lock_guard<std::mutex> guard(g_Lock);
        masters_[master].gone = true;
    });
    {
        // The last master gone closes the link: what is sent from now on
        // goes out on another (RTU's one-at-a-time rule starts afresh).
        std::lock_guard<std::mutex> guard(g_Lock);
        if (std::all_of(masters_, masters_ + masterCount_,
                        [](const FuzzMaster& m) { return m.gone; }))
            ++epoch_;
    }
    Check(masters_[master], false);
    requests_[master].clear();
    std::lock_guard<std::mutex> guard(g_Lock);
    masters_[master].answers.clear();
}

// The offsets the relay applies on the way to the device.
std::string Fixture::ToDevice(const std::string& adu) const {
    std::string out = adu;
    if (out.size() < 10) return out;
    const unsigned char function = At(out, 7);
    int offset = 0;
    if (function == 2) offset = line_.settings.m_OffsetInputs;
    if (function == 1 || function == 5 || function == 15) offset = line_.settings.m_OffsetCoils;
    PutWord(out, 8, (Word(out, 8) + static_cast<unsigned>(offset)) & 0xFFFF);
    return out;
}

// A device reply as its master should get it, but for its id: a coil
// write's echoed address moved back by the offset.
std::string Fixture::Restored(const std::string& frame) const {
    std::string out = frame;
    const unsigned char function = At(out, 7);
    if (line_.settings.m_OffsetCoils != 0 && out.size() >= 10 && (function == 5 || function == 15))
        PutWord(out, 8,
                (Word(out, 8) - static_cast<unsigned>(line_.settings.m_OffsetCoils)) & 0xFFFF);
    return out;
}

void Fixture::AcceptPending() {
    if (!listening_) return;
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        connections_.push_back(std::make_unique<DeviceConnection>());
        connections_.back()->fd = fd;
        current_ = connections_.back().get();
    }
}

void Fixture::Drain(DeviceConnection& connection) {
    if (connection.fd < 0 || connection.eof) return;
    char buffer[4096];
    for (;;) {
        // read(), not recv(): a bus's end is a terminal.
        const ssize_t n = ::read(connection.fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // A bus's end reads EIO while the relay has its port closed; it
            // has ended only once the queue is gone.
            if (kind_ == Kind::rtu && !finishing_) return;
            connection.eof = true;
            if (Rtu()) CutRtu(connection);
            return;
        }
        if (n < 0) return;
        if (Rtu()) {
            connection.rtuIn.append(buffer, static_cast<std::size_t>(n));
            CutRtu(connection);
            continue;
        }
        const bool framed = connection.requests.Feed(
            std::string(buffer, static_cast<std::size_t>(n)), [&](const std::string& request) {
                const unsigned tid = Word(request, 0);
                if (tid < 1 || tid > kMaxDeviceTid)
                    Fail("the device got transaction id %u: %s", tid, Hex(request).c_str());
                received_.push_back(request);
                connection.unanswered.push_back(received_.size() - 1);
            });
        if (!framed) Fail("the device got bytes that are not a request");
    }
}

// RTU frames carry no length: what the device reads is cut into the frames
// of the requests masters sent (the longest that is there whole), and each
// is kept in its Modbus/TCP form under an id of the harness, its index + 1.
// Bytes that begin no such frame are not a request.
void Fixture::CutRtu(DeviceConnection& connection) {
    std::string& in = connection.rtuIn;
    while (!in.empty()) {
        const std::string* whole = nullptr;
        std::string wholeFrame;
        bool partial = false;
        for (auto it = submissions_.begin(); it != submissions_.end(); ++it) {
            const std::string frame = RtuOf(std::string(2, '\0') + it->first);
            if (in.compare(0, frame.size(), frame) == 0 && in.size() >= frame.size()) {
                if (whole == nullptr || frame.size() > wholeFrame.size()) {
                    whole = &it->first;
                    wholeFrame = frame;
                }
            } else if (frame.compare(0, in.size(), in) == 0) {
                partial = true;
            }
        }
        if (whole == nullptr) {
            if (partial && !connection.eof) return;
            {
                std::string asked;
                for (const auto& [content, when] : submissions_)
                    asked += "\n  " + Hex(RtuOf(std::string(2, '\0') + content));
                Fail("the device got bytes that are not a request: %s\nthe requests sent:%s",
                     Hex(in).c_str(), asked.c_str());
            }
        }
        std::string request(2, '\0');
        PutWord(request, 0, static_cast<unsigned>(received_.size() + 1));
        received_.push_back(request + *whole);
        in.erase(0, wholeFrame.size());
        connection.unanswered.push_back(received_.size() - 1);
        OneAtATime(connection, received_.size() - 1);
    }
}

// A request that reached the device right behind another (not a broadcast)
// needs a reason: something the device sent since the request before that
// (a reply or noise the relay took as that one's answer), each send
// counting once; or the other's limit having run out, seen as half of it
// passed since it was submitted (an earlier submission of the same content
// only makes that longer). Requests of another epoch went out on another
// link.
void Fixture::OneAtATime(DeviceConnection& connection, std::size_t arrived) {
    std::vector<std::size_t>& arrivals = connection.arrivals;
    arrivals.push_back(arrived);
    const std::size_t k = arrivals.size() - 1;
    if (k == 0) return;
    const std::string& before = received_[arrivals[k - 1]];
    if (At(before, 6) == 0) return;
    // A send counts for this request if the third request back had
    // arrived by then: the relay may read a send only once its next request
    // is out, and take it for that one's answer, and the device may send
    // before it has read what just came.
    const std::size_t oldest = k >= 2 ? k - 2 : 0;
    while (connection.sendsSpent < connection.sendStamps.size() &&
           connection.sendStamps[connection.sendsSpent] < oldest)
        ++connection.sendsSpent;
    if (connection.sendsSpent < connection.sendStamps.size()) {
        ++connection.sendsSpent;
        return;
    }
    const auto& earlier = submissions_[before.substr(2)];
    const auto& now = submissions_[received_[arrived].substr(2)];
    std::set<int> epochs;
    std::int64_t submittedMs = INT64_MAX;
    for (const auto& [atMs, epoch] : earlier) {
        submittedMs = std::min(submittedMs, atMs);
        epochs.insert(epoch);
    }
    for (const auto& [atMs, epoch] : now) epochs.insert(epoch);
    if (epochs.size() > 1) return;
    const std::int64_t waited = platform::MonotonicMs() - submittedMs;
    if (waited < line_.settings.m_TiempoRespuesta / 2)
        Fail(
            "two requests out at once on an RTU link: %s %lld ms after %s was submitted, with "
            "nothing from the device between",
            Hex(received_[arrived]).c_str(), static_cast<long long>(waited), Hex(before).c_str());
}

void Fixture::DrainAll() {
    AcceptPending();
    for (auto& connection : connections_) Drain(*connection);
}

// True once the device holds a request it has not answered, within ms.
bool Fixture::WaitForRequest(int ms) {
    const std::int64_t deadline = platform::MonotonicMs() + ms;
    for (;;) {
        DrainAll();
        if (current_ && !current_->unanswered.empty()) return true;
        const std::int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) return false;
        pollfd fds[2];
        nfds_t count = 0;
        if (listening_) fds[count++] = {listenFd_, POLLIN, 0};
        if (current_ && !current_->eof) fds[count++] = {current_->fd, POLLIN, 0};
        if (count == 0) return false;
        ::poll(fds, count, static_cast<int>(left));
    }
}

void Fixture::DeviceSend(const std::string& bytes) {
    if (current_ == nullptr || current_->fd < 0 || current_->finSent || bytes.empty()) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            kind_ == Kind::rtu
                ? ::write(current_->fd, bytes.data() + done, bytes.size() - done)
                : ::send(current_->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the relay is gone, or will not read: the rest is not sent
        done += static_cast<std::size_t>(n);
    }
    if (Rtu()) {
        current_->sendStamps.push_back(current_->arrivals.size());
        return;
    }
    current_->replies.Feed(bytes.substr(0, done), [this](const std::string& frame) {
        sent_.push_back({Restored(frame)});
    });
}

// RTU: the wire's bytes, and the replies among them that the relay may take
// (in Modbus/TCP form, with the id of the request they answer at the
// device). What arrived is read first, so that the send counts after it.
void Fixture::DeviceSendRtu(const std::string& wire, const std::vector<std::string>& replies) {
    if (current_ == nullptr) return;
    Drain(*current_);
    DeviceSend(wire);
    for (const std::string& reply : replies) sent_.push_back({Restored(reply)});
}

// A reply that fits the request: a coil write echoes its address; anything
// else carries a serial number, so that no two replies are alike.
std::string Fixture::ReplyTo(const std::string& request, Script& script) {
    const unsigned char function = At(request, 7);
    std::string data(2, '\0');
    PutWord(data, 0, static_cast<unsigned>(++replySerial_));
    if (Rtu()) {
        // Of the length the function gives it on a bus: a read's byte
        // count, a write's echo of four bytes, an exception's one byte;
        // any other ends with the line's silence.
        if (function & 0x80) {
            data.resize(1);
        } else if (function >= 1 && function <= 4) {
            data += script.Take(script.Byte() % 16);
            data.insert(data.begin(), static_cast<char>(data.size()));
        } else if (function == 5 || function == 6 || function == 15 || function == 16) {
            data = (request.size() >= 10 ? request.substr(8, 2) : std::string(2, '\0')) + data;
        } else {
            data += script.Take(script.Byte() % 16);
        }
        return Frame(Word(request, 0), At(request, 6), function, data);
    }
    if ((function == 5 || function == 15) && request.size() >= 10)
        data = request.substr(8, 2) + data;
    else
        data += script.Take(script.Byte() % 16);
    return Frame(Word(request, 0), At(request, 6), function, data);
}

void Fixture::DeviceAnswers(Script& script) {
    if (!WaitForRequest(std::min(kDeviceWaitMs, line_.settings.m_TiempoRespuesta))) return;
    std::vector<std::size_t>& held = current_->unanswered;
    const std::size_t which = script.Byte() % held.size();
    const std::uint8_t mode = script.Byte() % 9;
    const std::uint8_t extra = script.Byte();
    const std::string request = received_[held[which]];
    std::string reply = ReplyTo(request, script);
    // The positions in held of the requests this answers rightly.
    std::vector<std::size_t> done{which};
    switch (mode) {
        case 0:
            DeviceSend(reply);
            break;
        case 1:
            // Another id: maybe another outstanding request's, maybe one
            // whose low byte is this one's.
            PutWord(reply, 0,
                    extra & 1 ? Word(reply, 0) | 0x100u : (Word(reply, 0) + 1 + extra / 2) & 0xFF);
            DeviceSend(reply);
            done.clear();
            break;
        case 2:
            PutWord(reply, 0, 0);
            DeviceSend(reply);
            done.clear();
            break;
        case 3:
            reply[6] = static_cast<char>(At(reply, 6) ^ (1 + extra % 255));
            DeviceSend(reply);
            done.clear();
            break;
        case 4:
            reply[7] = static_cast<char>(At(reply, 7) ^ (1 + extra % 0x7F));
            DeviceSend(reply);
            done.clear();
            break;
        case 5:
            reply = Frame(Word(request, 0), At(request, 6), At(request, 7) | 0x80,
                          std::string(1, static_cast<char>(extra)));
            DeviceSend(reply);
            break;
        case 6: {
            // In two pieces, apart long enough to arrive as two receives.
            const std::size_t cut = 1 + extra % (reply.size() - 1);
            DeviceSend(reply.substr(0, cut));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            DeviceSend(reply.substr(cut));
            break;
        }
        case 7:
            // With the next held request's reply, in one send.
            if (held.size() > 1) {
                const std::size_t next = (which + 1) % held.size();
                reply += ReplyTo(received_[held[next]], script);
                done.push_back(next);
            }
            DeviceSend(reply);
            break;
        default:
            // The same reply twice.
            DeviceSend(reply + reply);
            break;
    }
    std::sort(done.rbegin(), done.rend());
    for (std::size_t position : done)
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(position));
}

// The device on a bus answers what it holds, the latest request most
// often: rightly, with a wrong CRC, late (after the request's limit),
// naming another unit or function, with the exception, in pieces, together
// with the next held request's reply, or twice. A broadcast it holds may be
// answered too (a device that should not).
void Fixture::DeviceAnswersRtu(Script& script) {
    if (!WaitForRequest(std::min(kDeviceWaitMs, line_.settings.m_TiempoRespuesta))) return;
    std::vector<std::size_t>& held = current_->unanswered;
    const std::size_t which = held.size() - 1 - script.Byte() % held.size();
    const std::uint8_t mode = script.Byte() % 9;
    const std::uint8_t extra = script.Byte();
    const std::string request = received_[held[which]];
    std::string reply = ReplyTo(request, script);
    std::string wire = RtuOf(reply);
    std::vector<std::string> valid{reply};
    switch (mode) {
        case 0:
            DeviceSendRtu(wire, valid);
            break;
        case 1:
            wire.back() = static_cast<char>(wire.back() ^ (1 + extra % 255));
            DeviceSendRtu(wire, {});
            break;
        case 2: {
            const int ms = std::min<int>(line_.settings.m_TiempoRespuesta + 1 + extra % 10,
                                         kMaxWaitMsPerInput - waitedMs_);
            if (ms > 0) {
                // Late on purpose: the relay has given up on it by then.
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                waitedMs_ += ms;
            }
            DeviceSendRtu(wire, valid);
            break;
        }
        case 3:
        case 4: {
            // Refused when it comes for this request; but with a sound CRC
            // it is a reply the relay may take for another it awaits.
            const std::size_t at = mode == 3 ? 6 : 7;
            reply[at] = static_cast<char>(At(reply, at) ^ (1 + extra % (mode == 3 ? 255 : 0x7F)));
            DeviceSendRtu(RtuOf(reply), {reply});
            break;
        }
        case 5:
            reply = Frame(Word(request, 0), At(request, 6), At(request, 7) | 0x80,
                          std::string(1, static_cast<char>(extra)));
            DeviceSendRtu(RtuOf(reply), {reply});
            break;
        case 6: {
            // In two pieces, apart long enough to arrive as two reads.
            const std::size_t cut = 1 + extra % (wire.size() - 1);
            DeviceSendRtu(wire.substr(0, cut), {});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            DeviceSendRtu(wire.substr(cut), valid);
            break;
        }
        case 7:
            // With the next held request's reply in one send: on a bus the
            // relay takes the first frame and drops what follows, unless it
            // read them apart.
            if (held.size() > 1) {
                valid.push_back(ReplyTo(received_[held[(which + 1) % held.size()]], script));
                wire += RtuOf(valid.back());
            }
            DeviceSendRtu(wire, valid);
            break;
        default:
            DeviceSendRtu(wire + wire, {reply, reply});
            break;
    }
    if (mode != 1 && mode != 3 && mode != 4)
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(which));
}

void Fixture::DeviceCloses(Script& script) {
    AcceptPending();
    const std::uint8_t how = script.Byte() % 4;
    // A bus has nothing to close: its far end is the relay's to open.
    if (kind_ == Kind::rtu) return;
    if (how == 3) {
        Listen(true);
        return;
    }
    if (how == 2) Listen(false);
    if (current_ == nullptr) return;
    Drain(*current_);
    if (how == 1) {
        // A reset: what the relay sent since is lost with it.
        const linger hard{1, 0};
        ::setsockopt(current_->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(current_->fd);
        current_->fd = -1;
    } else {
        // The device's close; what the relay still sends is read at the end.
        ::shutdown(current_->fd, SHUT_WR);
        current_->finSent = true;
    }
    current_ = nullptr;
}

int Fixture::Outstanding() {
    int outstanding = 0;
    for (int i = 0; i < masterCount_; ++i) {
        if (masters_[i].gone) continue;
        outstanding +=
            static_cast<int>(requests_[i].size()) - static_cast<int>(masters_[i].answers.size());
    }
    return outstanding;
}

// Every request has had its reply limit by then; the masters leave, the
// connection goes, and the device reads every socket to its end.
void Fixture::Finish() {
    std::int64_t last = 0;
    for (int i = 0; i < masterCount_; ++i)
        for (const MasterRequest& request : requests_[i]) last = std::max(last, request.atMs);
    const std::int64_t deadline = last + AnswerLimitMs();
    {
        std::unique_lock<std::mutex> guard(g_Lock);
        g_Answered.wait_for(guard,
                            std::chrono::milliseconds(
                                std::max<std::int64_t>(0, deadline - platform::MonotonicMs())),
                            [this] { return Outstanding() <= 0; });
    }
    RunInLoop([this] {
        for (int i = 0; i < masterCount_; ++i) {
            std::lock_guard<std::mutex> guard(g_Lock);
            if (masters_[i].gone) continue;
            device_->Detach(&masters_[i]);
            masters_[i].gone = true;
        }
    });
    if (!device_->Shutdown(kLoopWaitMs)) Fail("the shared connection did not shut down");
    DestroyQueue();
    finishing_ = true;

    // The relay has closed every connection: each ends once read.
    const std::int64_t drainEnd = platform::MonotonicMs() + kDrainWaitMs;
    for (;;) {
        DrainAll();
        std::vector<pollfd> fds;
        for (auto& connection : connections_)
            if (connection->fd >= 0 && !connection->eof) fds.push_back({connection->fd, POLLIN, 0});
        if (fds.empty()) break;
        const std::int64_t left = drainEnd - platform::MonotonicMs();
        if (left <= 0) Fail("a device connection stayed open after the shutdown");
        ::poll(fds.data(), fds.size(), static_cast<int>(left));
    }

    for (int i = 0; i < masterCount_; ++i) Check(masters_[i], true);

    // QORVEX_FUZZ_SUMMARY=1: one line per input, to see what a corpus
    // exercises.
    if (std::getenv("QORVEX_FUZZ_SUMMARY") != nullptr)
        std::fprintf(stderr,
                     "%s, masters %d, limit %d ms: %zu requests at the device, %zu frames from "
                     "it; answers: %d replies (%d of a like request), %d x 0A, %d x 0B, %d "
                     "broadcasts\n",
                     kind_ == Kind::line     ? "line"
                     : kind_ == Kind::tcp    ? "tcp"
                     : kind_ == Kind::rtuTcp ? "rtu-tcp"
                                             : "rtu",
                     masterCount_, line_.settings.m_TiempoRespuesta, received_.size(), sent_.size(),
                     fromDevice_, misattributed_, unavailable_, noResponse_, broadcasts_);

    // What the device read is what masters sent, each request at most once.
    // A target sends a request once per attempt.
    std::multiset<std::string> unread;
    for (int attempt = 0; attempt < Attempts(); ++attempt)
        unread.insert(submitted_.begin(), submitted_.end());
    for (const std::string& request : received_) {
        auto it = unread.find(request.substr(2));
        if (it == unread.end())
            Fail("the device got a request no master sent, or got one twice: %s",
                 Hex(request).c_str());
        unread.erase(it);
    }
}

bool Fixture::Matches(const Answer& answer, const MasterRequest& request, bool drained) {
    const std::string& a = answer.bytes;
    const unsigned char unit = At(request.adu, 6);
    const unsigned char function = At(request.adu, 7);
    if (At(a, 6) != unit) return false;
    // The relay's own exception.
    const std::string relay = Frame(Word(request.adu, 0), unit, function | 0x80, "\x0A");
    if (a.size() == relay.size() && a.compare(0, 8, relay, 0, 8) == 0 &&
        (At(a, 8) == 0x0A || At(a, 8) == 0x0B))
        return true;
    if (At(a, 7) != function && At(a, 7) != (function | 0x80)) return false;
    // A broadcast on a bus is never answered by the device.
    if (Rtu() && unit == 0) return false;
    // A device reply: one the device sent with the id of this request at
    // the device, not yet delivered (a merged read's: maybe delivered, to
    // an identical read). RTU has no id: any reply of the request's unit
    // and function, once the request reached the device (known only once
    // the device has read everything: drained).
    const bool shared = merge_ && function >= 1 && function <= 4 && request.adu.size() == 12 &&
                        !(Rtu() && unit == 0);
    for (DeviceReply& reply : sent_) {
        if ((reply.delivered && !shared) || reply.frame.size() != a.size() ||
            reply.frame.compare(2, std::string::npos, a, 2) != 0)
            continue;
        const unsigned deviceTid = Word(reply.frame, 0);
        bool same = false;
        bool reached = false;
        for (const std::string& seen : received_) {
            if (seen.compare(2, std::string::npos, request.toDevice, 2) != 0) continue;
            reached = true;
            if (Word(seen, 0) == deviceTid) same = true;
        }
        if (Rtu() && !drained) reached = true;
        if (!(Rtu() ? reached : same)) continue;
        if (!same) ++misattributed_;
        reply.delivered = true;
        return true;
    }
    return false;
}

// The relay's own exception: 0x0A or 0x0B, unit and function echoed.
bool RelayShaped(const std::string& answer) {
    return answer.size() == 9 && Word(answer, 2) == 0 && Word(answer, 4) == 3 &&
           (At(answer, 7) & 0x80) != 0 && (At(answer, 8) == 0x0A || At(answer, 8) == 0x0B);
}

// What reached a master: each answer matched to one of its requests, and
// (complete) every request answered. The device's replies are matched
// first, each to the request it names; then the relay's exceptions, which
// any request of the same id, unit and function may take, each to the
// earliest such request still within its limit; then (a bus) the empty
// answers of broadcasts sent, each to the earliest broadcast not answered.
void Fixture::Check(FuzzMaster& master, bool complete) {
    std::vector<Answer> answers;
    {
        std::lock_guard<std::mutex> guard(g_Lock);
        answers = master.answers;
    }
    std::vector<MasterRequest>& requests = requests_[master.index];
    const std::int64_t limit = AnswerLimitMs();
    for (const Answer& answer : answers)
        if ((answer.bytes.size() < 9 || Word(answer.bytes, 4) + 6 != answer.bytes.size()) &&
            !(Rtu() && answer.bytes.empty()))
            Fail("master %d got a malformed answer: %s", master.index, Hex(answer.bytes).c_str());
    for (bool relay : {false, true}) {
        for (const Answer& answer : answers) {
            if (answer.bytes.empty() || RelayShaped(answer.bytes) != relay) continue;
            const std::string& a = answer.bytes;
            bool matched = false;
            for (MasterRequest& request : requests) {
                if (request.answered || Word(request.adu, 0) != Word(a, 0) ||
                    answer.atMs - request.atMs > limit || !Matches(answer, request, complete))
                    continue;
                request.answered = true;
                matched = true;
                if (!relay)
                    ++fromDevice_;
                else if (At(a, 8) == 0x0A)
                    ++unavailable_;
                else
                    ++noResponse_;
                break;
            }
            if (matched) continue;
            for (const MasterRequest& request : requests)
                if (!request.answered && Word(request.adu, 0) == Word(a, 0) &&
                    Matches(answer, request, complete))
                    Fail("master %d got the answer to %s after %lld ms (limit %d ms): %s",
                         master.index, Hex(request.adu).c_str(),
                         static_cast<long long>(answer.atMs - request.atMs),
                         line_.settings.m_TiempoRespuesta, Hex(a).c_str());
            std::string asked;
            for (const MasterRequest& request : requests)
                asked += "\n  " + std::string(request.answered ? "answered " : "waiting  ") +
                         Hex(request.adu);
            std::string device;
            for (const DeviceReply& reply : sent_)
                device += "\n  " + std::string(reply.delivered ? "delivered " : "sent      ") +
                          Hex(reply.frame);
            Fail(
                "master %d got an answer that is none of its requests': %s\nits requests:%s\n"
                "the device's replies:%s",
                master.index, Hex(a).c_str(), asked.c_str(), device.c_str());
        }
    }
    for (const Answer& answer : answers) {
        if (!answer.bytes.empty()) continue;
        auto broadcast =
            std::find_if(requests.begin(), requests.end(), [&](const MasterRequest& r) {
                return !r.answered && At(r.adu, 6) == 0 && answer.atMs - r.atMs <= limit;
            });
        if (broadcast == requests.end())
            Fail("master %d got the empty answer of a broadcast, with no broadcast waiting",
                 master.index);
        broadcast->answered = true;
        ++broadcasts_;
    }
    for (const MasterRequest& request : requests) {
        if (!complete || request.answered) continue;
        std::string got;
        for (const Answer& answer : answers) got += "\n  " + Hex(answer.bytes);
        Fail("master %d never got an answer to %s (reply limit %d ms); its answers:%s",
             master.index, Hex(request.adu).c_str(), line_.settings.m_TiempoRespuesta, got.c_str());
    }
}

void Fixture::Reset() {
    for (auto& connection : connections_)
        if (connection->fd >= 0) ::close(connection->fd);
    connections_.clear();
    current_ = nullptr;
    Listen(true);
    std::lock_guard<std::mutex> guard(g_Lock);
    for (int i = 0; i < kMaxMasters; ++i) {
        masters_[i].gone = true;
        masters_[i].answers.clear();
        requests_[i].clear();
    }
    requestCount_ = 0;
    waitedMs_ = 0;
    replySerial_ = 0;
    fromDevice_ = unavailable_ = noResponse_ = broadcasts_ = misattributed_ = 0;
    finishing_ = false;
    epoch_ = 0;
    submissions_.clear();
    submitted_.clear();
    received_.clear();
    sent_.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    fixture.Run(data, size);
    return 0;
}
