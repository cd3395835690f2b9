// The load generator: N Modbus/TCP masters, each reading kRegisterCount
// holding registers (function code 3) and checking every reply against the
// fast device's register map: transaction id, protocol id, length, unit,
// function code, byte count and every value. The latency of every request
// (of every round, when pipelined) is recorded, so the percentiles it prints
// are exact, not estimated.
//
// Modes:
//   loop   every master connects and makes a first request, then runs a
//          request/reply loop for the given seconds; the clock starts once
//          every master has had its first reply, so the row measures the
//          steady state, not the peer's accepting (see hold for that). The
//          first requests are reported apart, as the bring-up. With
//          --pipeline N each master works in rounds once the clock starts:
//          N requests in one send, then the N replies read and checked in
//          order; one latency per round, from its send to its last reply.
//   churn  every master connects, makes one request and closes, over and
//          over for the given seconds; a request's latency runs from the
//          start of its connect to its reply, the cost a one-shot master pays.
//   hold   first the bring-up: every master connects, makes a first request
//          as soon as it is connected (only a reply shows that a proxy has
//          taken the master in and reached the device for it) and stays
//          connected, with at most kHoldInFlight masters coming up at any
//          moment. Then, with all masters connected at once, each makes one
//          request, all together; these are the measured requests. Once
//          every reply is in, "HOLDING <n>" is printed and the masters stay
//          connected until a line (or end of file) arrives on standard
//          input, so that the caller can measure the peer meanwhile. The
//          bring-up is reported apart: its time, and its latencies from the
//          start of each connect to the first reply. With --in-flight 0 every
//          master connects at the same moment instead (a plant network
//          coming back): the bring-up latencies then show how long the last
//          masters waited, and how many had their first reply within 1 s.
//
// With --tls the masters speak TLS (1.2 or later) to the peer: each verifies
// the peer's certificate against --ca (and its address) and shows its own
// certificate (--cert, --key). The handshake runs non-blocking on the same
// epoll loop; every connection makes a full handshake (no session is
// resumed), so churn over TLS measures the handshake's cost.
//
// With --udp the masters speak Modbus/UDP instead (loop mode): each is a
// connected datagram socket, each request a datagram of its own, each reply
// read as one datagram; nothing is resent, so a lost datagram is a
// time-out.
//
// A few threads, each with its own epoll set, drive all masters, so that the
// generator is not the bottleneck of the measurement (compare the row that
// goes straight to the device). The result is one JSON line on standard
// output; the exit status is 0 when no error was seen and at least one
// request completed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef BENCH_WITH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <array>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxEvents = 256;
constexpr milliseconds kConnectTimeout{20000};  // outlasts three lost SYNs
constexpr milliseconds kReplyTimeout{5000};  // unless --reply-timeout says otherwise
constexpr milliseconds kRetryDelay{10};  // before a failed master connects again
constexpr milliseconds kScanInterval{10};
// In hold mode, masters between the start of their connect and their reply,
// over all threads. A connect completes as soon as the peer's kernel queues
// it, before the peer accepts it, so only the reply shows that a master has
// been taken in; keeping fewer than a listen backlog of 100 in flight means
// the peer's accept queue never overflows and no SYN is dropped and retried
// a second later, for any peer.
constexpr std::size_t kHoldInFlight = 64;
constexpr std::uint64_t kFirstReplyLimitNs = 1'000'000'000;  // counted apart in the bring-up
// Start addresses stay below this so that start + kRegisterCount fits in
// the device's 65,536 registers.
constexpr std::uint32_t kAddressSpan = 0x10000 - kRegisterCount;
// Barrier phases: loop and churn meet once (the clock starts); hold meets
// three times (all up; all replied; the caller's go to close).
constexpr std::size_t kMaxPhases = 3;
// Requests per round at most: a round's requests go out in one send, which
// must fit an empty socket buffer with room to spare.
constexpr int kMaxPipeline = 1000;

enum class Mode { kLoop, kChurn, kHold };

// handshake: the TLS handshake failed; tls: a TLS error after it (under TLS
// 1.3 a refused client certificate shows only there, as an alert).
enum ErrorKind {
    kErrConnect,
    kErrTimeout,
    kErrClosed,
    kErrSend,
    kErrReply,
    kErrExtra,
    kErrHandshake,
    kErrTls,
    kErrorKinds
};
constexpr std::array<const char*, kErrorKinds> kErrorNames = {"connect", "timeout", "closed",    "send",
                                                              "reply",   "extra",   "handshake", "tls"};

#ifdef BENCH_WITH_TLS
using TlsContext = SSL_CTX;
using TlsSession = SSL;
#else
struct TlsContext;
struct TlsSession;
#endif

struct Options {
    std::string address = "127.0.0.1";
    int port = 0;
    int masters = 1;
    double seconds = 10;
    Mode mode = Mode::kLoop;
    int threads = 0;
    std::uint8_t unit = 1;
    std::string latencyFile;  // every latency in nanoseconds, one per line, when set
    long inFlight = -1;       // hold: masters coming up at once; 0 = all, -1 = kHoldInFlight
    milliseconds replyTimeout = kReplyTimeout;
    int pipeline = 1;  // loop: requests per round, sent together
    long block = -1;   // >= 0: every master reads the block at this address, every time
    bool tls = false;
    bool udp = false;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    TlsContext* tlsContext = nullptr;
};

struct Master {
    enum class State { kIdle, kConnecting, kHandshaking, kReady, kWaiting, kDone };
    int fd = -1;
    TlsSession* tls = nullptr;
    State state = State::kIdle;
    // Of the round's last request; the round's requests have consecutive
    // transactions and start addresses.
    std::uint16_t transaction = 0;
    std::uint16_t start = 0;
    int round = 0;     // requests in the round under way
    int answered = 0;  // of them, replies read and checked
    std::size_t got = 0;
    std::size_t parsed = 0;      // bytes of buf taken by the replies checked
    Clock::time_point began;     // when the current request's latency started
    // Of the connect or reply under way, or of the next retry; none before
    // the master first connects.
    Clock::time_point deadline = Clock::time_point::max();
    std::vector<std::uint8_t> buf;  // room for a round's replies and a byte more
};

// Written by the barrier's completion step, which runs before any thread
// leaves the barrier, so every worker reads the same times.
struct PhaseClock {
    std::array<Clock::time_point, kMaxPhases>* times;
    std::size_t* count;
    void operator()() noexcept {
        if (*count < kMaxPhases) (*times)[(*count)++] = Clock::now();
    }
};

class Worker {
public:
    Worker(const Options& options, std::barrier<PhaseClock>& sync,
           const std::array<Clock::time_point, kMaxPhases>& phaseTimes)
        : options_(options), sync_(sync), phaseTimes_(phaseTimes) {}

    void AddMaster(std::uint32_t id) {
        Master m;
        // Masters start their address walks far apart, so a reply that
        // reached the wrong master fails the value check.
        m.start = static_cast<std::uint16_t>((id * 7919u) % kAddressSpan);
        // Many masters polling the same registers of one device: the block
        // never moves.
        if (options_.block >= 0) m.start = static_cast<std::uint16_t>(options_.block);
        m.transaction = static_cast<std::uint16_t>(id * 31u);
        m.buf.resize(static_cast<std::size_t>(options_.pipeline) * kMaxAdu + 1);
        masters_.push_back(m);
    }

    void Run() {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        latencies_.reserve(options_.mode == Mode::kHold ? masters_.size() : std::size_t{1} << 18);
        bringUp_.reserve(options_.mode == Mode::kHold ? masters_.size() : 0);
        switch (options_.mode) {
        case Mode::kLoop: RunLoop(); break;
        case Mode::kChurn: RunChurn(); break;
        case Mode::kHold: RunHold(); break;
        }
        close(epfd_);
    }

    std::vector<std::uint64_t>& latencies() { return latencies_; }
    std::vector<std::uint64_t>& bringUp() { return bringUp_; }
    const std::array<unsigned long long, kErrorKinds>& errors() const { return errors_; }
    std::size_t holding() const { return holding_; }
    unsigned long long requests() const { return requests_; }
    unsigned long long handshakes() const { return handshakes_; }
    Clock::time_point lastReply() const { return lastReply_; }

private:
    void RunLoop() {
        bringingUp_ = true;
        for (Master& m : masters_) Connect(m, Clock::now());
        Pump([this] { return busy_ == 0; });
        bringingUp_ = false;
        sync_.arrive_and_wait();  // every master is connected and answered: the clock starts
        StartRun();
        const Clock::time_point now = Clock::now();
        for (Master& m : masters_) {
            if (m.state == Master::State::kReady) {
                SendRequest(m, now, now);
            } else {
                Connect(m, now);
            }
        }
        Pump([this] { return done_ == masters_.size(); });
    }

    void RunChurn() {
        sync_.arrive_and_wait();
        StartRun();
        for (Master& m : masters_) Connect(m, Clock::now());
        Pump([this] { return done_ == masters_.size(); });
    }

    void RunHold() {
        running_ = true;
        bringingUp_ = true;
        std::size_t next = 0;
        const std::size_t inFlight =
            options_.inFlight < 0 ? kHoldInFlight : static_cast<std::size_t>(options_.inFlight);
        const std::size_t burst =
            inFlight == 0 ? masters_.size() : std::max<std::size_t>(1, inFlight / options_.threads);
        // All at once: every master's wait counts from the same moment, the
        // one at which this thread began to connect them (the threads start
        // together, microseconds apart).
        const Clock::time_point start = Clock::now();
        auto connectSome = [&] {
            const Clock::time_point now = burst >= masters_.size() ? start : Clock::now();
            while (next < masters_.size() && busy_ < burst) Connect(masters_[next++], now);
        };
        connectSome();
        Pump([&] {
            connectSome();
            return next == masters_.size() && busy_ == 0;
        });
        bringingUp_ = false;
        sync_.arrive_and_wait();  // every master is up: the measured requests go out together
        const Clock::time_point now = Clock::now();
        for (Master& m : masters_) {
            if (m.state == Master::State::kReady) SendRequest(m, now, now);
        }
        Pump([this] { return busy_ == 0; });
        for (const Master& m : masters_) holding_ += m.state == Master::State::kReady ? 1 : 0;
        sync_.arrive_and_wait();  // all replied: the main thread reports, then waits for its go
        sync_.arrive_and_wait();
        for (Master& m : masters_) Close(m, true);
    }

    void StartRun() {
        running_ = true;
        deadline_ = phaseTimes_[0] + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options_.seconds));
    }

    template <typename Done>
    void Pump(Done done) {
        epoll_event events[kMaxEvents];
        Clock::time_point nextScan = Clock::now() + kScanInterval;
        while (!done()) {
            const int n = epoll_wait(epfd_, events, kMaxEvents, static_cast<int>(kScanInterval.count()));
            const Clock::time_point now = Clock::now();
            for (int i = 0; i < n; ++i) OnEvent(masters_[events[i].data.u32], now);
            if (now >= nextScan) {
                Scan(now);
                nextScan = now + kScanInterval;
            }
        }
    }

    // Time-outs, and the retries of masters that failed while the run lasts.
    void Scan(Clock::time_point now) {
        for (Master& m : masters_) {
            if (now < m.deadline) continue;
            switch (m.state) {
            case Master::State::kConnecting:
            case Master::State::kHandshaking:
            case Master::State::kWaiting: Fail(m, kErrTimeout, now); break;
            case Master::State::kIdle:
                if (!running_) break;
                if (now < deadline_) {
                    Connect(m, now);
                } else {
                    SetState(m, Master::State::kDone);
                }
                break;
            default: break;
            }
        }
    }

    void OnEvent(Master& m, Clock::time_point now) {
        switch (m.state) {
        case Master::State::kConnecting: OnConnected(m, now); break;
        case Master::State::kHandshaking: Handshake(m, now); break;
        case Master::State::kWaiting: OnReadable(m, now); break;
        case Master::State::kReady: OnIdleEvent(m, now); break;
        default: break;
        }
    }

    void Connect(Master& m, Clock::time_point now) {
        m.fd = socket(AF_INET, (options_.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      0);
        m.began = now;
        m.deadline = now + kConnectTimeout;
        SetState(m, Master::State::kConnecting);
        if (m.fd < 0) {
            Fail(m, kErrConnect, now);
            return;
        }
        // Modbus masters switch Nagle off: a request must not wait for the
        // ACK of the previous one.
        const int one = 1;
        if (!options_.udp) setsockopt(m.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        inet_pton(AF_INET, options_.address.c_str(), &sa.sin_addr);
        if (connect(m.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
            Fail(m, kErrConnect, now);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = Index(m);
        epoll_ctl(epfd_, EPOLL_CTL_ADD, m.fd, &ev);
    }

    void OnConnected(Master& m, Clock::time_point now) {
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            Fail(m, kErrConnect, now);
            return;
        }
        if (options_.tls) {
            StartHandshake(m, now);
            return;
        }
        OnSessionUp(m, now);
    }

    // The connection is ready for Modbus: plain once connected, TLS once
    // the handshake is done.
    void OnSessionUp(Master& m, Clock::time_point now) {
        // A one-shot master (churn) and a master coming up (hold) count
        // their latency from the start of the connect.
        SendRequest(m, now, options_.mode == Mode::kLoop ? now : m.began);
    }

    // Sends the next round: one request, or in the measured part of a
    // pipelined loop that many requests in one send.
    void SendRequest(Master& m, Clock::time_point now, Clock::time_point began) {
        m.round = options_.mode == Mode::kLoop && running_ ? options_.pipeline : 1;
        std::uint8_t requests[kMaxPipeline * kRequestSize];
        for (int k = 0; k < m.round; ++k) {
            ++m.transaction;
            if (options_.block < 0) m.start = static_cast<std::uint16_t>((m.start + 1u) % kAddressSpan);
            BuildReadRequest(requests + k * kRequestSize, m.transaction, options_.unit, m.start);
        }
        m.answered = 0;
        m.got = 0;
        m.parsed = 0;
        m.began = began;
        m.deadline = now + options_.replyTimeout;
        SetState(m, Master::State::kWaiting);
        Watch(m, EPOLLIN);
        // A round of requests is far smaller than an empty socket buffer: a
        // short send means the connection is broken, not busy.
        const std::size_t size = static_cast<std::size_t>(m.round) * kRequestSize;
        if (options_.udp) {
            // One datagram per request: a datagram is one ADU.
            for (int k = 0; k < m.round; ++k)
                if (send(m.fd, requests + k * kRequestSize, kRequestSize, MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(kRequestSize)) {
                    Fail(m, kErrSend, now);
                    return;
                }
            return;
        }
        const ssize_t n =
            m.tls ? TlsSend(m, requests, size) : send(m.fd, requests, size, MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(size)) Fail(m, kErrSend, now);
    }

    // The transaction and start address of request k of the round.
    static std::uint16_t RoundTransaction(const Master& m, int k) {
        return static_cast<std::uint16_t>(m.transaction - (m.round - 1 - k));
    }
    std::uint16_t RoundStart(const Master& m, int k) const {
        if (options_.block >= 0) return m.start;
        return static_cast<std::uint16_t>(
            (m.start + kAddressSpan - static_cast<std::uint32_t>(m.round - 1 - k)) % kAddressSpan);
    }

    void OnReadable(Master& m, Clock::time_point now) {
        if (m.tls) {
            const Received r = TlsReceive(m);
            if (r == Received::kFailed || r == Received::kClosed) {
                Fail(m, r == Received::kFailed ? kErrTls : kErrClosed, now);
                return;
            }
        } else {
            const ssize_t n = recv(m.fd, m.buf.data() + m.got, m.buf.size() - m.got, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (n <= 0) {
                Fail(m, kErrClosed, now);
                return;
            }
            m.got += static_cast<std::size_t>(n);
        }
        // Every complete reply is checked as it arrives, in the order of
        // the requests; bytes beyond the round's last reply are an error.
        while (m.answered < m.round && m.got - m.parsed >= 6) {
            const std::uint8_t* reply = m.buf.data() + m.parsed;
            const std::size_t size = 6u + ReadBE(reply + 4);
            if (size > kMaxAdu) {
                Fail(m, kErrReply, now);
                return;
            }
            if (m.got - m.parsed < size) break;
            if (CheckReadReply(reply, size, RoundTransaction(m, m.answered), options_.unit,
                               RoundStart(m, m.answered)) != ReplyFault::kNone) {
                Fail(m, kErrReply, now);
                return;
            }
            m.parsed += size;
            ++m.answered;
        }
        if (m.got > m.parsed && (m.answered == m.round || m.got == m.buf.size())) {
            Fail(m, kErrExtra, now);
            return;
        }
        if (m.answered < m.round) return;
        (bringingUp_ ? bringUp_ : latencies_)
            .push_back(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - m.began).count()));
        if (!bringingUp_) requests_ += static_cast<unsigned long long>(m.round);
        lastReply_ = now;
        switch (options_.mode) {
        case Mode::kLoop:
            if (!running_) {
                // Up and answered before the clock starts: idle until then;
                // a close or stray bytes from the peer meanwhile are errors.
                SetState(m, Master::State::kReady);
            } else if (now < deadline_) {
                SendRequest(m, now, now);
            } else {
                Close(m, true);
                SetState(m, Master::State::kDone);
            }
            break;
        case Mode::kChurn:
            Close(m, true);
            if (now < deadline_) {
                Connect(m, now);
            } else {
                SetState(m, Master::State::kDone);
            }
            break;
        case Mode::kHold: SetState(m, Master::State::kReady); break;
        }
    }

    // Data or a close on a master that has no request under way. Over TLS
    // the peer may still send records that carry no data (TLS 1.3 session
    // tickets after the handshake): those are not errors.
    void OnIdleEvent(Master& m, Clock::time_point now) {
        if (m.tls) {
            m.got = 0;
            const Received r = TlsReceive(m);
            if (r == Received::kNothing) return;
            Fail(m, r == Received::kData ? kErrExtra : r == Received::kClosed ? kErrClosed : kErrTls, now);
            return;
        }
        std::uint8_t scratch[kMaxAdu];
        const ssize_t n = recv(m.fd, scratch, sizeof scratch, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        Fail(m, n > 0 ? kErrExtra : kErrClosed, now);
    }

    enum class Received { kNothing, kData, kClosed, kFailed };

#ifdef BENCH_WITH_TLS
    void StartHandshake(Master& m, Clock::time_point now) {
        m.tls = SSL_new(options_.tlsContext);
        if (m.tls == nullptr || SSL_set_fd(m.tls, m.fd) != 1) {
            Fail(m, kErrHandshake, now);
            return;
        }
        SSL_set_connect_state(m.tls);
        SetState(m, Master::State::kHandshaking);
        Handshake(m, now);
    }

    void Handshake(Master& m, Clock::time_point now) {
        const int r = SSL_do_handshake(m.tls);
        if (r == 1) {
            ++handshakes_;
            OnSessionUp(m, now);
            return;
        }
        switch (SSL_get_error(m.tls, r)) {
        case SSL_ERROR_WANT_READ: Watch(m, EPOLLIN); break;
        case SSL_ERROR_WANT_WRITE: Watch(m, EPOLLOUT); break;
        default:
            if (!reportedHandshake_) {
                reportedHandshake_ = true;
                const unsigned long e = ERR_peek_error();
                std::fprintf(stderr, "handshake failed: %s\n",
                             e ? ERR_reason_error_string(e) : "the peer closed the connection");
            }
            ERR_clear_error();
            Fail(m, kErrHandshake, now);
        }
    }

    ssize_t TlsSend(Master& m, const std::uint8_t* data, std::size_t size) {
        const int n = SSL_write(m.tls, data, static_cast<int>(size));
        if (n <= 0) ERR_clear_error();
        return n;
    }

    // Reads every decrypted byte there is into the master's buffer: the
    // library may hold a whole record while the socket is empty, and the
    // level-triggered epoll set would never say so.
    Received TlsReceive(Master& m) {
        bool data = false;
        while (m.got < m.buf.size()) {
            const int n =
                SSL_read(m.tls, m.buf.data() + m.got, static_cast<int>(m.buf.size() - m.got));
            if (n > 0) {
                m.got += static_cast<std::size_t>(n);
                data = true;
                continue;
            }
            const int error = SSL_get_error(m.tls, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
            ERR_clear_error();
            return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL ? Received::kClosed
                                                                                : Received::kFailed;
        }
        return data ? Received::kData : Received::kNothing;
    }

    void TlsClose(Master& m, bool graceful) {
        // A close_notify, as a well-behaved client sends; never after a
        // fatal error, when the library forbids it.
        if (graceful && SSL_is_init_finished(m.tls)) SSL_shutdown(m.tls);
        ERR_clear_error();
        SSL_free(m.tls);
        m.tls = nullptr;
    }
#else
    void StartHandshake(Master& m, Clock::time_point now) { Fail(m, kErrHandshake, now); }
    void Handshake(Master& m, Clock::time_point now) { Fail(m, kErrHandshake, now); }
    ssize_t TlsSend(Master&, const std::uint8_t*, std::size_t) { return -1; }
    Received TlsReceive(Master&) { return Received::kFailed; }
    void TlsClose(Master& m, bool) { m.tls = nullptr; }
#endif

    void Fail(Master& m, ErrorKind kind, Clock::time_point now) {
        ++errors_[kind];
        Close(m);
        m.deadline = now + kRetryDelay;
        // A failed hold master stays out; loop and churn masters try again
        // while the run lasts (see Scan).
        SetState(m, options_.mode == Mode::kHold ? Master::State::kDone : Master::State::kIdle);
    }

    // A graceful close ends a TLS session with a close_notify first.
    void Close(Master& m, bool graceful = false) {
        if (m.tls) TlsClose(m, graceful);
        if (m.fd >= 0) close(m.fd);
        m.fd = -1;
    }

    // Keeps the counts that the phases end on: busy_ (a connect or a request
    // under way) and done_.
    void SetState(Master& m, Master::State next) {
        auto busy = [](Master::State s) {
            return s == Master::State::kConnecting || s == Master::State::kHandshaking ||
                   s == Master::State::kWaiting;
        };
        busy_ += busy(next) ? 1 : 0;
        busy_ -= busy(m.state) ? 1 : 0;
        done_ += next == Master::State::kDone ? 1 : 0;
        done_ -= m.state == Master::State::kDone ? 1 : 0;
        m.state = next;
    }

    void Watch(Master& m, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = Index(m);
        epoll_ctl(epfd_, EPOLL_CTL_MOD, m.fd, &ev);
    }

    std::uint32_t Index(const Master& m) const { return static_cast<std::uint32_t>(&m - masters_.data()); }

    const Options& options_;
    std::barrier<PhaseClock>& sync_;
    const std::array<Clock::time_point, kMaxPhases>& phaseTimes_;
    int epfd_ = -1;
    bool running_ = false;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::vector<Master> masters_;
    std::size_t busy_ = 0;
    std::size_t done_ = 0;
    std::size_t holding_ = 0;
    bool bringingUp_ = false;
    bool reportedHandshake_ = false;
    unsigned long long handshakes_ = 0;
    unsigned long long requests_ = 0;  // measured requests: rounds times their requests
    std::vector<std::uint64_t> latencies_;
    std::vector<std::uint64_t> bringUp_;
    std::array<unsigned long long, kErrorKinds> errors_{};
    Clock::time_point lastReply_;
};

// Nearest-rank percentile of sorted samples.
std::uint64_t Percentile(const std::vector<std::uint64_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double Micros(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

void RaiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s --port P [--address A] [--masters N] [--seconds S]\n"
                 "          [--mode loop|churn|hold] [--threads T] [--unit U]\n"
                 "          [--latencies FILE] [--in-flight N (hold; 0 = all at once)]\n"
                 "          [--reply-timeout MS] [--pipeline N (loop; requests per round)]\n"
                 "          [--block A (loop: every master reads the block at A)]\n"
                 "          [--tls --ca FILE --cert FILE --key FILE] [--udp]\n",
                 argv0);
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls") {
            o.tls = true;
            continue;
        }
        if (arg == "--udp") {
            o.udp = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--address") {
            o.address = value;
        } else if (arg == "--port") {
            o.port = std::atoi(value.c_str());
        } else if (arg == "--masters") {
            o.masters = std::atoi(value.c_str());
        } else if (arg == "--seconds") {
            o.seconds = std::atof(value.c_str());
        } else if (arg == "--threads") {
            o.threads = std::atoi(value.c_str());
        } else if (arg == "--latencies") {
            o.latencyFile = value;
        } else if (arg == "--in-flight") {
            o.inFlight = std::atol(value.c_str());
        } else if (arg == "--block") {
            o.block = std::atol(value.c_str());
        } else if (arg == "--pipeline") {
            o.pipeline = std::atoi(value.c_str());
        } else if (arg == "--reply-timeout") {
            o.replyTimeout = milliseconds(std::atol(value.c_str()));
        } else if (arg == "--ca") {
            o.caFile = value;
        } else if (arg == "--cert") {
            o.certFile = value;
        } else if (arg == "--key") {
            o.keyFile = value;
        } else if (arg == "--unit") {
            o.unit = static_cast<std::uint8_t>(std::atoi(value.c_str()));
        } else if (arg == "--mode") {
            if (value == "loop") {
                o.mode = Mode::kLoop;
            } else if (value == "churn") {
                o.mode = Mode::kChurn;
            } else if (value == "hold") {
                o.mode = Mode::kHold;
            } else {
                return false;
            }
        } else {
            return false;
        }
    }
    in_addr probe{};
    if (o.tls && (o.caFile.empty() || o.certFile.empty() || o.keyFile.empty())) return false;
    if (o.pipeline < 1 || o.pipeline > kMaxPipeline || (o.pipeline > 1 && o.mode != Mode::kLoop))
        return false;
    return o.port > 0 && o.port < 65536 && o.masters > 0 && o.seconds > 0 && o.inFlight >= -1 &&
           o.replyTimeout.count() > 0 && inet_pton(AF_INET, o.address.c_str(), &probe) == 1;
}

#ifdef BENCH_WITH_TLS
// One context for every master: TLS 1.2 or later, the peer's certificate
// verified against the CA and the address, our own certificate shown. No
// session is ever offered for resumption, so every handshake is a full one.
TlsContext* MakeTlsContext(const Options& o) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), o.address.c_str()) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}
#else
TlsContext* MakeTlsContext(const Options&) {
    std::fprintf(stderr, "built without OpenSSL: no --tls\n");
    return nullptr;
}
#endif

const char* ModeName(Mode mode) {
    switch (mode) {
    case Mode::kLoop: return "loop";
    case Mode::kChurn: return "churn";
    case Mode::kHold: return "hold";
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) return Usage(argv[0]);
    RaiseDescriptorLimit();
    if (options.tls) {
        options.tlsContext = MakeTlsContext(options);
        if (options.tlsContext == nullptr) return 2;
    }

    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int threads = std::min(options.masters, options.threads > 0 ? options.threads : cores);
    options.threads = threads;
    const Clock::time_point launched = Clock::now();
    std::array<Clock::time_point, kMaxPhases> phaseTimes{};
    std::size_t phaseCount = 0;
    std::barrier<PhaseClock> sync(threads + 1, PhaseClock{&phaseTimes, &phaseCount});

    std::vector<Worker> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) workers.emplace_back(options, sync, phaseTimes);
    for (int i = 0; i < options.masters; ++i) workers[i % threads].AddMaster(static_cast<std::uint32_t>(i));
    std::vector<std::thread> pool;
    for (Worker& w : workers) pool.emplace_back([&w] { w.Run(); });

    std::size_t holding = 0;
    unsigned long long handshakes = 0;
    unsigned long long requests = 0;
    if (options.mode == Mode::kHold) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        for (const Worker& w : workers) holding += w.holding();
        std::printf("HOLDING %zu\n", holding);
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        sync.arrive_and_wait();
    } else {
        sync.arrive_and_wait();
    }
    for (std::thread& t : pool) t.join();

    std::vector<std::uint64_t> all;
    std::array<unsigned long long, kErrorKinds> errors{};
    // Every mode is timed from its first barrier: all connected (loop), the
    // start (churn), all up (hold).
    const Clock::time_point begin = phaseTimes[0];
    Clock::time_point lastReply = begin;
    std::vector<std::uint64_t> bringUp;
    for (Worker& w : workers) {
        all.insert(all.end(), w.latencies().begin(), w.latencies().end());
        bringUp.insert(bringUp.end(), w.bringUp().begin(), w.bringUp().end());
        for (int k = 0; k < kErrorKinds; ++k) errors[k] += w.errors()[k];
        handshakes += w.handshakes();
        requests += w.requests();
        lastReply = std::max(lastReply, w.lastReply());
    }
    std::sort(all.begin(), all.end());
    std::sort(bringUp.begin(), bringUp.end());
    if (!options.latencyFile.empty()) {
        if (std::FILE* f = std::fopen(options.latencyFile.c_str(), "w")) {
            for (std::uint64_t ns : all) std::fprintf(f, "%llu\n", static_cast<unsigned long long>(ns));
            std::fclose(f);
        }
    }
    unsigned long long errorTotal = 0;
    for (unsigned long long e : errors) errorTotal += e;
    const double seconds = std::chrono::duration<double>(lastReply - begin).count();
    // Loop: until all masters were connected; hold: the bring-up.
    const double connectSeconds = std::chrono::duration<double>(phaseTimes[0] - launched).count();

    // The latencies are one per round: per request unless pipelined.
    std::printf(
        "{\"mode\":\"%s\",\"masters\":%d,\"threads\":%d,\"pipeline\":%d,\"requests\":%llu,"
        "\"rounds\":%zu,\"errors\":%llu,",
        ModeName(options.mode), options.masters, threads, options.pipeline, requests, all.size(),
        errorTotal);
    std::printf("\"error_kinds\":{");
    for (int k = 0; k < kErrorKinds; ++k) std::printf("%s\"%s\":%llu", k ? "," : "", kErrorNames[k], errors[k]);
    std::printf("},\"seconds\":%.6f,\"rps\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,",
                seconds, seconds > 0 ? static_cast<double>(requests) / seconds : 0.0,
                Micros(Percentile(all, 0.50)), Micros(Percentile(all, 0.99)),
                Micros(all.empty() ? 0 : all.back()));
    std::printf("\"connect_seconds\":%.6f,\"holding\":%zu,", connectSeconds, holding);
    const auto withinLimit = static_cast<std::size_t>(
        std::upper_bound(bringUp.begin(), bringUp.end(), kFirstReplyLimitNs) - bringUp.begin());
    std::printf("\"bringup_requests\":%zu,\"bringup_p50_us\":%.1f,\"bringup_p99_us\":%.1f,", bringUp.size(),
                Micros(Percentile(bringUp, 0.50)), Micros(Percentile(bringUp, 0.99)));
    std::printf("\"bringup_max_us\":%.1f,\"bringup_within_1s\":%zu,\"tls\":%s,\"handshakes\":%llu}\n",
                Micros(bringUp.empty() ? 0 : bringUp.back()), withinLimit, options.tls ? "true" : "false",
                handshakes);
    return errorTotal == 0 && !all.empty() ? 0 : 1;
}
