// The masters and request builders of the relay's tests.
#include "tests/support/master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace test {

namespace {

// libmodbus's default is 0.5 s, short for an asan or tsan build on a shared
// machine; a lost reply is still noticed within the test's own deadlines.
constexpr std::uint32_t kMasterResponseTimeoutSec = 3;
// The kernel prints socket states in hex; 0A is TCP_LISTEN.
constexpr char kListenState[] = "0A";

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// The ports this process has handed out are claimed in one file shared by
// every test process, a byte per port under a record lock that the kernel
// drops when the process ends: a port stays this process's between the moment
// it was found free and the moment the code under test binds it, however long
// a child relay takes to start. Opened at start so that tests counting their
// descriptors never see it appear.
const int g_PortClaims = open("/tmp/qorvex-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);

// A port the kernel found free on 127.0.0.1, or 0.
int KernelFreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    int port = 0;
    // Binding to port 0 makes the kernel choose, and getsockname reads the choice back into addr.
    // If a step fails, port stays 0.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // Closing frees the port for the code under test, but also for others, hence the claim
    // FreeLoopbackPort takes.
    if (fd >= 0) close(fd);
    return port;
}

// Clamped at 0 because poll takes a negative timeout as no limit. Fractions are cut, so 0.9 ms
// left counts as 0.
int RemainingMs(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Modbus words go high byte first: 0x1234 becomes 0x12, 0x34. Bits above the low 16 are dropped.
void PutWord(std::string& bytes, unsigned value) {
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<char>(value & 0xFF));
}

// Puts the Modbus/TCP header before pdu: transaction, protocol 0, length, unit 1. The length
// counts the unit byte as well, so a 5-byte pdu has length 6 and gives 12 bytes in all.
std::string Frame(std::uint16_t tid, const std::string& pdu) {
    std::string adu;
    PutWord(adu, tid);
    PutWord(adu, 0);
    PutWord(adu, static_cast<unsigned>(pdu.size() + 1));
    adu.push_back(1);
    return adu + pdu;
}

// The casts to unsigned char keep a byte such as 0x80 from being sign-extended into the high half.
// at() throws std::out_of_range when the text is too short.
std::uint16_t WordAt(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes.at(at)) << 8) |
                                      static_cast<unsigned char>(bytes.at(at + 1)));
}

}  // namespace

// Asks the kernel for free ports until one is neither in handedOut nor claimed by another process.
// Returns 0 when the kernel gives none or after 1000 tries.
int FreeLoopbackPort() {
    static std::mutex lock;
    static std::set<int> handedOut;  // a process's own record locks never conflict
    std::lock_guard<std::mutex> guard(lock);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = KernelFreePort();
        if (port == 0) return 0;
        if (handedOut.count(port) != 0) continue;
        struct flock claim {};
        claim.l_type = F_WRLCK;
        claim.l_whence = SEEK_SET;
        // The port number is the offset of its byte: port 40000 locks byte 40000. A lock may lie
        // past the end of the file, so nothing has to be written.
        claim.l_start = port;
        claim.l_len = 1;
        // F_SETLK fails at once instead of waiting when another process holds the byte, and the
        // loop tries another port. Closing any descriptor of the claims file in this process would
        // drop all its locks. If the file could not be opened, only handedOut guards against
        // repeats.
        if (g_PortClaims >= 0 && fcntl(g_PortClaims, F_SETLK, &claim) != 0) continue;
        handedOut.insert(port);
        return port;
    }
    return 0;
}

// Scans the kernel's IPv4 table; IPv6 sockets are listed elsewhere and are not seen. An unreadable
// table gives false.
bool IsListening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    char wanted[8];
    // The table writes ports as four uppercase hex digits, so 502 is sought as ":01F6".
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == kListenState && local.size() > 5 && local.substr(local.size() - 5) == wanted)
            return true;
    }
    return false;
}

bool IsBoundUdp(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // column titles
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        // UDP has no listen state to check, so a matching local port is enough.
        if (local.size() > 5 && local.substr(local.size() - 5) == wanted) return true;
    }
    return false;
}

DatagramMaster::DatagramMaster(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    // sin_port is still 0 here, so the kernel picks the port and getsockname fetches it. On
    // failure fd_ goes back to -1, which is what Opened() tests.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
}

DatagramMaster::~DatagramMaster() {
    if (fd_ >= 0) close(fd_);
}

bool DatagramMaster::Send(int port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

std::string DatagramMaster::Receive(std::chrono::milliseconds deadline) {
    pollfd ready{fd_, POLLIN, 0};
    // The socket is not connected, so a datagram from any sender is taken. A timeout, an error and
    // an empty datagram all give an empty string.
    if (poll(&ready, 1, static_cast<int>(deadline.count())) <= 0) return {};
    char buffer[2048];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

int UnreadBytes(int fd) {
    int count = 0;
    // -1 marks a failed query, apart from 0 for nothing unread. For a UDP socket Linux reports the
    // size of the next datagram only.
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

RawMaster& RawMaster::operator=(RawMaster&& other) noexcept {
    // Without this check a self-move would close the socket it is meant to keep. Clearing
    // other.fd_ leaves this object as the sole owner.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool RawMaster::Connect(int port) {
    // A connection already held is dropped first, so one master can connect repeatedly; after a
    // failure fd_ is -1.
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(port);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    Close();
    return false;
}

// Ownership passes to this object, which closes fd later; the caller must not close it too.
void RawMaster::Adopt(int fd) {
    Close();
    fd_ = fd;
}

bool RawMaster::Send(const std::string& bytes) {
    ssize_t n;
    do {
        // EINTR means nothing was sent, so repeating cannot duplicate bytes. MSG_NOSIGNAL turns a
        // write to a closed peer into an error instead of a SIGPIPE that would end the test
        // process.
        n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

std::string RawMaster::Read(std::size_t count, std::chrono::milliseconds deadline) {
    // One end time covers the whole call, so bytes that trickle in or signals that interrupt poll
    // do not extend it.
    auto until = std::chrono::steady_clock::now() + deadline;
    std::string got;
    char buffer[4096];
    while (got.size() < count) {
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, RemainingMs(until));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Never asks for more than is still missing: bytes past count stay in the kernel for the
        // next Read, which ReadAdu depends on.
        ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// The end of the stream shows only after the data before it has been read, so the loop drains
// whatever arrives. With no socket, poll ignores the negative descriptor and the call returns
// false at the deadline.
bool RawMaster::WaitClosed(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, RemainingMs(until));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // 0 is an orderly close, and an error such as ECONNRESET also counts. EINTR and EAGAIN say
        // nothing about the peer.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

void RawMaster::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void RawMaster::Reset() {
    if (fd_ < 0) return;
    // Linger on with a time of 0: close discards unsent data and sends a reset instead of the
    // normal ending.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void ModbusFree::operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
}

ModbusMaster ConnectModbusMaster(int port) {
    ModbusMaster master(modbus_new_tcp("127.0.0.1", port));
    if (!master) return master;
    modbus_set_response_timeout(master.get(), kMasterResponseTimeoutSec, 0);
    if (modbus_connect(master.get()) != 0) {
        // release() empties the pointer before the context is freed, so its deleter cannot free it
        // again and the caller gets null. There is no connection to close here.
        modbus_free(master.release());
        return master;
    }
    return master;
}

LoopbackAcceptor::LoopbackAcceptor() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    // port_ is set only when every step succeeded; 0 means there is no listener.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

LoopbackAcceptor::~LoopbackAcceptor() {
    if (fd_ >= 0) close(fd_);
}

// The caller owns the returned socket and must close it.
int LoopbackAcceptor::Accept(std::chrono::milliseconds deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool LoopbackAcceptor::Pair(RawMaster& master, int& accepted) {
    accepted = -1;
    // The kernel completes the connection from the listen queue, so Connect returns before Accept
    // is called and one thread can do both. No other connection may be waiting, since accept takes
    // the oldest.
    if (!master.Connect(port_)) return false;
    accepted = Accept();
    return accepted >= 0;
}

std::string ReadRequest(std::uint16_t tid, std::uint8_t fc, std::uint16_t address,
                        std::uint16_t count) {
    // With tid 1, fc 3, address 0x10 and count 2 the request is 00 01 00 00 00 06 01 03 00 10 00
    // 02.
    std::string pdu(1, static_cast<char>(fc));
    PutWord(pdu, address);
    PutWord(pdu, count);
    return Frame(tid, pdu);
}

std::string WriteCoilsRequest(std::uint16_t tid, std::uint16_t address, std::uint16_t count) {
    std::string pdu(1, static_cast<char>(15));
    PutWord(pdu, address);
    PutWord(pdu, count);
    // Eight coils to a byte, rounded up: 10 coils give 17 / 8 = 2 bytes.
    const unsigned bytes = (count + 7u) / 8u;
    pdu.push_back(static_cast<char>(bytes));
    // The bytes run A5, A4, A7, so neighbours differ and a shifted or swapped byte shows.
    for (unsigned i = 0; i < bytes; ++i) pdu.push_back(static_cast<char>(0xA5 ^ i));
    return Frame(tid, pdu);
}

std::string WriteRegistersRequest(std::uint16_t tid, std::uint16_t address,
                                  std::uint16_t count) {
    std::string pdu(1, static_cast<char>(16));
    PutWord(pdu, address);
    PutWord(pdu, count);
    // The byte count is a single byte: 127 registers give 254, while 128 wrap to 0.
    pdu.push_back(static_cast<char>(count * 2));
    // Each register gets its own value, 0x1000, 0x1001 and so on, so a misplaced one can be told.
    for (unsigned i = 0; i < count; ++i) PutWord(pdu, 0x1000 + i);
    return Frame(tid, pdu);
}

// The address follows the 7-byte header and the function code. A shorter request throws
// std::out_of_range.
std::uint16_t AddressOf(const std::string& request) { return WordAt(request, 8); }

std::uint16_t TransactionOf(const std::string& bytes) { return WordAt(bytes, 0); }

std::string ExceptionReply(std::uint16_t tid, std::uint8_t fc, std::uint8_t code,
                           std::uint8_t unit) {
    // The length 3 covers unit, function and code. The top bit of the function marks an exception,
    // so function 3 comes back as 0x83.
    return std::string{static_cast<char>(tid >> 8), static_cast<char>(tid & 0xFF), 0, 0, 0, 3,
                       static_cast<char>(unit), static_cast<char>(fc | 0x80),
                       static_cast<char>(code)};
}

std::string ReadAdu(RawMaster& master, std::chrono::milliseconds deadline) {
    // Six bytes reach through the length field, which tells how much follows. Modbus/TCP lengths
    // stay below 256, so the low byte, header[5], is enough.
    const std::string header = master.Read(6, deadline);
    if (header.size() < 6) return {};
    // The second read gets the full deadline anew, so the call may take up to twice that long. A
    // body cut short is returned as far as it came, so callers that need a whole ADU must check
    // the size.
    return header + master.Read(static_cast<unsigned char>(header[5]), deadline);
}

}  // namespace test
