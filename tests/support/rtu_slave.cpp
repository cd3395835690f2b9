// The RTU slave and the pseudo-terminal pair; see rtu_slave.h.
#include "tests/support/rtu_slave.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/support/test_env.h"

namespace test {

namespace {

// A request whose length its function code does not give ends after this
// long without bytes.
constexpr int kSilenceMs = 5;

std::size_t RequestLength(const std::string& b) {
    if (b.size() < 2) return 0;
    switch (static_cast<unsigned char>(b[1])) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            return 8;
        case 15:
        case 16:
            return b.size() < 7 ? 0 : 9 + static_cast<unsigned char>(b[6]);
        case 17:
            return 4;
        default:
            return std::string::npos;  // by silence
    }
}

unsigned Word(const std::string& b, std::size_t i) {
    return static_cast<unsigned char>(b[i]) * 256u + static_cast<unsigned char>(b[i + 1]);
}

void PutWord(std::string& b, unsigned value) {
    b += static_cast<char>((value >> 8) & 0xFF);
    b += static_cast<char>(value & 0xFF);
}

void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A connection the relay has closed must not end the test with SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

}  // namespace

RtuSlave::RtuSlave(std::set<int> units) : units_(std::move(units)) {
    for (int unit : units_) {
        std::vector<std::uint16_t> map(kRegisters);
        for (int i = 0; i < kRegisters; ++i) map[i] = static_cast<std::uint16_t>(unit * 100 + i);
        registers_[unit] = std::move(map);
    }
}

RtuSlave::~RtuSlave() {
    Stop();
}

std::uint16_t RtuSlave::Crc(const std::string& bytes) {
    std::uint16_t crc = 0xFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

std::string RtuSlave::WithCrc(const std::string& bytes) {
    const std::uint16_t crc = Crc(bytes);
    return bytes + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

bool RtuSlave::StartTcp() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return false;
    port_ = ntohs(address.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
    return true;
}

bool RtuSlave::StartTty(const std::string& path, bool ascii) {
    ascii_ = ascii;
    ttyFd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ttyFd_ < 0) return false;
    termios tio{};
    if (tcgetattr(ttyFd_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(ttyFd_, TCSANOW, &tio);
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void RtuSlave::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&listenFd_, &ttyFd_, &wakeFd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void RtuSlave::SetSilent(int unit, bool silent) {
    std::lock_guard<std::mutex> guard(lock_);
    if (silent)
        silent_.insert(unit);
    else
        silent_.erase(unit);
}

void RtuSlave::BreakCrc(int unit, int count) {
    std::lock_guard<std::mutex> guard(lock_);
    brokenCrc_[unit] = count;
}

std::uint16_t RtuSlave::Register(int unit, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    return registers_[unit][static_cast<std::size_t>(address)];
}

void RtuSlave::SetFault(int unit, Fault fault, int delayMs) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_[unit] = {fault, delayMs};
}

std::vector<RtuSlave::Stamp> RtuSlave::Stamps() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stamps_;
}

std::vector<std::string> RtuSlave::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::size_t RtuSlave::RequestCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

// The reply to one whole request frame; empty: none.
std::string RtuSlave::Answer(const std::string& frame) {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(frame);
    if (frame.size() < 4 || Crc(frame.substr(0, frame.size() - 2)) !=
                                (static_cast<unsigned char>(frame[frame.size() - 2]) |
                                 static_cast<unsigned char>(frame[frame.size() - 1]) << 8))
        return {};
    const int unit = static_cast<unsigned char>(frame[0]);
    const unsigned function = static_cast<unsigned char>(frame[1]);
    const bool broadcast = unit == 0;
    if (!broadcast && (units_.count(unit) == 0 || silent_.count(unit) != 0)) return {};
    std::string reply = frame.substr(0, 2);
    auto exception = [&](unsigned code) {
        reply[1] = static_cast<char>(function | 0x80);
        reply.resize(2);
        reply += static_cast<char>(code);
    };
    const unsigned address = frame.size() >= 6 ? Word(frame, 2) : 0;
    const unsigned count = frame.size() >= 6 ? Word(frame, 4) : 0;
    std::vector<int> targets;
    if (broadcast)
        targets.assign(units_.begin(), units_.end());
    else
        targets.push_back(unit);
    if (function == 3 && !broadcast) {
        if (count < 1 || count > 125 || address + count > kRegisters) {
            exception(2);
        } else {
            reply += static_cast<char>(count * 2);
            for (unsigned i = 0; i < count; ++i) PutWord(reply, registers_[unit][address + i]);
        }
    } else if (function == 6) {
        if (address >= kRegisters) {
            exception(2);
        } else {
            for (int u : targets) registers_[u][address] = static_cast<std::uint16_t>(count);
            reply = frame.substr(0, 6);
        }
    } else if (function == 16) {
        if (count < 1 || address + count > kRegisters || frame.size() < 9 + count * 2) {
            exception(2);
        } else {
            for (int u : targets)
                for (unsigned i = 0; i < count; ++i)
                    registers_[u][address + i] = static_cast<std::uint16_t>(Word(frame, 7 + i * 2));
            reply = frame.substr(0, 6);
        }
    } else if (function == 17 && !broadcast) {
        // Report server id: a reply whose length its function code does not
        // give (the master's side must wait for the silence).
        reply += '\x03';
        reply += static_cast<char>(unit);
        reply += 'Q';
        reply += '\xFF';
    } else {
        exception(1);
    }
    if (broadcast) return {};
    reply = WithCrc(reply);
    if (auto it = brokenCrc_.find(unit); it != brokenCrc_.end() && it->second != 0) {
        reply.back() = static_cast<char>(reply.back() ^ 0x5A);
        if (it->second > 0) --it->second;
    }
    return reply;
}

static std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RtuSlave::Received(const std::string& frame, std::int64_t firstByteUs) {
    std::lock_guard<std::mutex> guard(lock_);
    stamps_.push_back({true, firstByteUs, frame});
}

// The reply goes out as the unit's fault has it. The slave is the device:
// its own waits emulate a slow or faulty one.
void RtuSlave::Reply(int fd, const std::string& frame, const std::string& reply) {
    std::pair<Fault, int> fault{Fault::none, 0};
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = faults_.find(static_cast<unsigned char>(frame[0])); it != faults_.end())
            fault = it->second;
    }
    auto write = [&](const std::string& bytes) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stamps_.push_back({false, NowUs(), bytes});
        }
        WriteAll(fd, bytes);
    };
    const auto delay = std::chrono::milliseconds(fault.second);
    switch (fault.first) {
        case Fault::none:
            write(reply);
            break;
        case Fault::twice:
            write(reply);
            std::this_thread::sleep_for(delay);
            write(reply);
            break;
        case Fault::late:
            std::this_thread::sleep_for(delay);
            write(reply);
            break;
        case Fault::shortRead:
            if (reply.size() > 7 && static_cast<unsigned char>(reply[1]) == 3) {
                std::string cut = reply.substr(0, reply.size() - 4);
                cut[2] = static_cast<char>(cut[2] - 2);
                write(WithCrc(cut));
            } else {
                write(reply);
            }
            break;
        case Fault::noise:
            write(std::string("\x55\xAA\x01\x03", 4) + reply + std::string("\x7E\x01", 2));
            break;
        case Fault::echo:
            write(frame + reply);
            break;
        case Fault::dribble:
            for (char byte : reply) {
                write(std::string(1, byte));
                std::this_thread::sleep_for(delay);
            }
            break;
    }
}

// Frames what came on fd and answers every whole request.
std::string RtuSlave::AsciiFrame(const std::string& bytes, int lrcDelta) {
    unsigned char sum = 0;
    for (char c : bytes) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    const unsigned char lrc = static_cast<unsigned char>(-sum + lrcDelta);
    std::string text = ":";
    char hex[3];
    for (char c : bytes + std::string(1, static_cast<char>(lrc))) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
        text += hex;
    }
    return text + "\r\n";
}

// ASCII: a frame runs from ':' to CR LF. One with a wrong LRC is recorded
// and not answered, as a slave that cannot trust it.
void RtuSlave::ServeAscii(int fd, std::string& buffer, std::int64_t firstByteUs) {
    for (;;) {
        const std::size_t start = buffer.find(':');
        if (start == std::string::npos) {
            buffer.clear();
            return;
        }
        const std::size_t end = buffer.find("\r\n", start);
        if (end == std::string::npos) {
            buffer.erase(0, start);
            return;
        }
        const std::string hex = buffer.substr(start + 1, end - start - 1);
        buffer.erase(0, end + 2);
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        if (bytes.size() < 3) continue;
        unsigned char sum = 0;
        for (char c : bytes) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
        const std::string body = bytes.substr(0, bytes.size() - 1);
        Received(sum == 0 ? WithCrc(body) : bytes, firstByteUs);
        if (sum != 0) continue;
        const std::string reply = Answer(WithCrc(body));
        if (reply.empty()) continue;
        // The CRC that Answer may have broken breaks the LRC instead.
        const std::string replyBody = reply.substr(0, reply.size() - 2);
        const bool broken = WithCrc(replyBody) != reply;
        const std::string text = AsciiFrame(replyBody, broken ? 1 : 0);
        {
            std::lock_guard<std::mutex> guard(lock_);
            stamps_.push_back({false, NowUs(), text});
        }
        WriteAll(fd, text);
    }
}

void RtuSlave::Serve(int fd, std::string& buffer, std::int64_t firstByteUs) {
    if (ascii_) {
        ServeAscii(fd, buffer, firstByteUs);
        return;
    }
    while (!buffer.empty()) {
        const std::size_t length = RequestLength(buffer);
        if (length == 0 || length == std::string::npos || buffer.size() < length) return;
        const std::string frame = buffer.substr(0, length);
        buffer.erase(0, length);
        Received(frame, firstByteUs);
        const std::string reply = Answer(frame);
        if (!reply.empty()) Reply(fd, frame, reply);
    }
}

void RtuSlave::Run() {
    struct Peer {
        int fd;
        std::string buffer;
        std::int64_t firstByteUs = 0;
    };
    std::vector<Peer> peers;
    if (ttyFd_ >= 0) peers.push_back({ttyFd_, {}, 0});
    while (true) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
        const std::size_t first = fds.size();
        for (const Peer& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
        bool pending = false;
        for (const Peer& peer : peers) pending = pending || !peer.buffer.empty();
        const int ready = ::poll(fds.data(), fds.size(), pending ? kSilenceMs : 1000);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (listenFd_ >= 0 && (fds[1].revents & POLLIN)) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) peers.push_back({fd, {}, 0});
        }
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            const short events = first + i < fds.size() ? fds[first + i].revents : 0;
            if (events & POLLIN) {
                char chunk[512];
                const std::int64_t readUs = NowUs();
                const ssize_t n = ::read(peer.fd, chunk, sizeof chunk);
                if (n > 0) {
                    if (peer.buffer.empty()) peer.firstByteUs = readUs;
                    peer.buffer.append(chunk, static_cast<std::size_t>(n));
                    Serve(peer.fd, peer.buffer, peer.firstByteUs);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            }
            if (events & (POLLHUP | POLLERR) || (events & POLLIN)) {
                // The peer has gone (a closed connection, a tty hung up).
                if (peer.fd != ttyFd_) ::close(peer.fd);
                peer.fd = -1;
                continue;
            }
            // Nothing came for the silence: what is there is one frame.
            if (ready == 0 && !peer.buffer.empty() && !ascii_) {
                const std::string frame = peer.buffer;
                peer.buffer.clear();
                Received(frame, peer.firstByteUs);
                const std::string reply = Answer(frame);
                if (!reply.empty()) Reply(peer.fd, frame, reply);
            }
        }
        std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
        if (ttyFd_ >= 0 && peers.empty()) break;
    }
    for (const Peer& peer : peers)
        if (peer.fd != ttyFd_) ::close(peer.fd);
}

bool PtyPair::Start() {
    ::unlink(a().c_str());
    ::unlink(b().c_str());
    const std::string left = "pty,raw,echo=0,link=" + a();
    const std::string right = "pty,raw,echo=0,link=" + b();
    pid_ = ::fork();
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) return false;
    struct stat info {};
    return WaitFor(
        [&] { return ::stat(a().c_str(), &info) == 0 && ::stat(b().c_str(), &info) == 0; });
}

void PtyPair::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // socat removes its links on a clean end; a killed one may leave them.
    ::unlink(a().c_str());
    ::unlink(b().c_str());
}

TtyPort::~TtyPort() {
    if (fd_ >= 0) ::close(fd_);
}

bool TtyPort::Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(fd_, TCSANOW, &tio) == 0;
}

bool TtyPort::Write(const std::string& bytes) {
    if (fd_ < 0) return false;
    WriteAll(fd_, bytes);
    return true;
}

std::string TtyPort::Read(std::size_t count, std::chrono::milliseconds deadline) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (fd_ >= 0 && got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[256];
        const std::size_t want = std::min(sizeof chunk, count - got.size());
        const ssize_t n = ::read(fd_, chunk, want);
        if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace test
