// The test devices. Each runs one thread that polls its wake eventfd, its
// listening socket and its connections; the wake counter carries the reason
// (stop or release), so one write both wakes the thread and tells it why.
#include "tests/support/fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace test {

namespace {

// eventfd adds up the values written before a read, so the two reasons sit in separate bit ranges.
// A release and a stop that are both pending read back as 0x10001, and Run() still finds the stop
// in the low 16 bits.
constexpr std::uint64_t kWakeStop = 1;
constexpr std::uint64_t kWakeRelease = 1u << 16;
// A relay with a thousand sessions connects them all at once; a shorter
// queue drops SYNs and those sessions wait seconds for a retransmission.
constexpr int kDeviceBacklog = SOMAXCONN;
// The bytes up to and including the length field, which is the word at offset 4. The unit id
// counts as part of that length, so a whole ADU is 6 + length bytes.
constexpr int kMbapHeaderSize = 6;
constexpr std::size_t kReadChunk = 65536;
// A device whose peer stops reading must not hang the test in send(); the
// limit is far beyond any stall a test makes on purpose.
constexpr int kSendTimeoutSec = 10;

// Reads a big-endian word. The caller must have checked that at + 1 lies inside bytes. The casts
// keep bytes from 0x80 up from being sign-extended into the result.
std::uint16_t Word(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

// Appends the low 16 bits in big-endian order; higher bits are dropped.
void PutWord(std::string& bytes, unsigned value) {
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<char>(value & 0xFF));
}

// Binds a TCP socket to 127.0.0.1 at port (0: any free one) and listens;
// port becomes the bound one. -1 on failure.
int ListenLoopback(int backlog, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    // getsockname comes last because with port 0 the kernel picks the port only at bind, and the
    // caller needs the real one.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Binds a UDP socket to 127.0.0.1 at port (0: any free one); port becomes
// the bound one. -1 on failure.
int BindLoopbackDatagram(int& port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

void CloseWithReset(int fd) {
    // Linger on with a timeout of 0 makes close() drop unsent data and send a RST.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

}  // namespace

// Offsets used in the request: 0 transaction id, 2 protocol id, 4 length, 6 unit id, 7 function
// code, 8 address, 10 count or value. A request too short to hold a function code gets an empty
// string, which the callers take as no reply.
std::string PlausibleReply(const std::string& request) {
    if (request.size() < 8) return {};
    const auto fc = static_cast<unsigned char>(request[7]);
    std::string pdu;
    pdu.push_back(static_cast<char>(fc));
    const bool hasAddressAndCount = request.size() >= 12;
    const unsigned address = hasAddressAndCount ? Word(request, 8) : 0;
    const unsigned count = hasAddressAndCount ? Word(request, 10) : 0;
    switch (fc) {
        case 1:
        case 2: {
            // Rounded up to whole bytes: 10 bits give (10 + 7) / 8 = 2 bytes. With address 5 these
            // are 05 06.
            const unsigned bytes = (count + 7) / 8;
            pdu.push_back(static_cast<char>(bytes));
            for (unsigned i = 0; i < bytes; ++i) pdu.push_back(static_cast<char>((address + i) & 0xFF));
            break;
        }
        case 3:
        case 4:
            // The byte count, then the registers: address 10 with count 2 gives 04 00 0A 00 0B.
            pdu.push_back(static_cast<char>(count * 2));
            for (unsigned i = 0; i < count; ++i) PutWord(pdu, address + i);
            break;
        case 5:
        case 6:
        case 15:
        case 16:
            if (!hasAddressAndCount) return {};
            // Function code, address and value (or count) are echoed without the written data of
            // 15 and 16, so the header's length must be computed anew below.
            pdu = request.substr(7, 5);
            break;
        default:
            // An exception reply is the function code with its high bit set and one code byte:
            // function 0x2B gives AB 01.
            pdu[0] = static_cast<char>(fc | 0x80);
            pdu.push_back(1);
            break;
    }
    // The transaction and protocol ids go back unchanged so the client can match the reply to its
    // request. The length covers the unit id plus the PDU, hence the + 1: an echoed write has 5 +
    // 1 = 6.
    std::string reply = request.substr(0, 4);
    PutWord(reply, static_cast<unsigned>(pdu.size() + 1));
    reply.push_back(request[6]);
    return reply + pdu;
}

// State of one accepted TCP connection, used only on the device thread. An fd of -1 marks it as
// closed and due for removal at the end of the poll round.
struct FakeDevice::Connection {
    int fd = -1;
    std::string pending;  // bytes of a request not yet complete
    int answered = 0;
};

FakeDevice::FakeDevice(FakeDeviceOptions options) : options_(std::move(options)) {
    if (!options_.responder) options_.responder = PlausibleReply;
}

FakeDevice::~FakeDevice() {
    // The thread polls and uses these descriptors, so it is joined before any is closed. It is not
    // joinable when Start() was not called or failed; the descriptors opened until then are still
    // closed here.
    if (thread_.joinable()) {
        Wake(kWakeStop);
        thread_.join();
    }
    if (fillerFd_ >= 0) close(fillerFd_);
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

// On failure, whatever was opened stays in the members for the destructor to close. The thread
// starts last, so it sees port_ and holding_ already set; from then on only the thread changes
// holding_.
bool FakeDevice::Start() {
    holding_ = options_.holdConnects;
    port_ = options_.port;
    listenFd_ = options_.datagram ? BindLoopbackDatagram(port_)
                                  : ListenLoopback(holding_ ? 0 : kDeviceBacklog, port_);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (listenFd_ < 0 || wakeFd_ < 0) return false;
    if (holding_) {
        // A backlog of 0 still queues one connection: ours takes that slot.
        fillerFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        // The kernel completes this handshake from the listen queue, so the blocking connect
        // returns although nobody has called accept.
        if (fillerFd_ < 0 || connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void FakeDevice::Wake(std::uint64_t reason) {
    // A lost wake would leave the test stuck in join() or waiting for held connects, so failure
    // aborts.
    if (write(wakeFd_, &reason, sizeof reason) != sizeof reason) std::abort();
}

// Only signals the thread and returns before the release has happened. Once the device no longer
// holds connects, a further call has no effect.
void FakeDevice::ReleaseConnects() { Wake(kWakeRelease); }

std::vector<std::string> FakeDevice::Requests() const {
    // Returns a copy made under the lock, so the test can examine it while the device goes on
    // recording.
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::vector<std::chrono::steady_clock::time_point> FakeDevice::RequestTimes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requestTimes_;
}

std::size_t FakeDevice::RequestCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

std::string FakeDevice::ReceivedBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::string FakeDevice::SentBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
}

bool FakeDevice::WaitForRequests(std::size_t count, std::chrono::milliseconds deadline) const {
    auto until = std::chrono::steady_clock::now() + deadline;
    // The count is checked before the deadline, so requests that are already there succeed even
    // with a deadline of zero. A request is counted before its reply is sent; a true result does
    // not mean that the reply has left.
    while (RequestCount() < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The device thread. The poll set is rebuilt each round: entry 0 is the wake eventfd, entry 1 the
// listening socket, and entry i from 2 on belongs to connections[i - 2].
void FakeDevice::Run() {
    std::vector<std::unique_ptr<Connection>> connections;
    while (true) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        // poll ignores a negative descriptor, so the queued filler connection does not wake the
        // thread while connects are held.
        fds.push_back({holding_ ? -1 : listenFd_, POLLIN, 0});
        for (const auto& c : connections) fds.push_back({c->fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t reasons = 0;
            if (read(wakeFd_, &reasons, sizeof reasons) != sizeof reasons) break;
            // The read has reset the counter to 0. A stop is tested first and wins over a release
            // that arrived with it.
            if (reasons & 0xFFFF) break;
            if (holding_) {
                // Taking our own queued connection frees the slot; the next
                // SYN retransmission of a held connect then gets through.
                int queued = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (queued >= 0) close(queued);
                close(fillerFd_);
                fillerFd_ = -1;
                holding_ = false;
            }
        }
        if ((fds[1].revents & POLLIN) && options_.datagram) {
            OnDatagram();
        } else if (fds[1].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++accepted_;
                timeval limit{kSendTimeoutSec, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                int one = 1;
                // Without Nagle's algorithm a small reply piece leaves at once instead of waiting
                // for the previous one to be acknowledged.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto connection = std::make_unique<Connection>();
                connection->fd = fd;
                ++open_;
                if (options_.closeAfterRequests == 0)
                    CloseConnection(*connection);
                else
                    connections.push_back(std::move(connection));
            }
        }
        // The bound is fds.size(), not connections.size(): a connection accepted in this round is
        // at the end of connections but has no poll entry yet.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // Hang-ups and errors count as well as data; recv in OnReadable() then reports them
            // and the connection is closed.
            if (fds[i].revents == 0) continue;
            Connection& connection = *connections[i - 2];
            if (!OnReadable(connection)) CloseConnection(connection);
        }
        // Removal waits until the loop is done, since erasing inside it would shift the i - 2
        // pairing.
        std::erase_if(connections, [](const auto& c) { return c->fd < 0; });
    }
    for (auto& c : connections) CloseConnection(*c);
}

// Does one recv per poll round and then handles every complete request collected so far. TCP keeps
// no message boundaries: if 15 bytes arrive and the length field says 6, the first 12 are a
// request and 3 stay in pending for the next call.
bool FakeDevice::OnReadable(Connection& connection) {
    char buffer[kReadChunk];
    ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        received_.append(buffer, static_cast<std::size_t>(n));
    }
    connection.pending.append(buffer, static_cast<std::size_t>(n));
    while (connection.pending.size() >= kMbapHeaderSize) {
        const std::size_t total = kMbapHeaderSize + Word(connection.pending, 4);
        if (connection.pending.size() < total) break;
        std::string request = connection.pending.substr(0, total);
        connection.pending.erase(0, total);
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
            requestTimes_.push_back(std::chrono::steady_clock::now());
        }
        // The lock is released before the responder runs, so a responder may call Requests() and
        // the other recording accessors without deadlock. It runs on the device thread, and a slow
        // one holds up all connections.
        std::string reply = options_.responder(request);
        if (!reply.empty() && !SendReply(connection.fd, reply)) return false;
        // A request the responder left without a reply counts too.
        ++connection.answered;
        if (options_.closeAfterRequests > 0 && connection.answered >= options_.closeAfterRequests)
            return false;
    }
    return true;
}

void FakeDevice::OnDatagram() {
    char buffer[kReadChunk];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(listenFd_, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    // An empty datagram (n == 0) is still recorded as a request and passed to the responder.
    if (n < 0) return;
    const std::string request(buffer, static_cast<std::size_t>(n));
    {
        std::lock_guard<std::mutex> guard(lock_);
        received_ += request;
        requests_.push_back(request);
        requestTimes_.push_back(std::chrono::steady_clock::now());
    }
    std::string reply = options_.responder(request);
    while (!reply.empty()) {
        // Cuts one datagram off the front of the reply. For 12 bytes whose length field says 5,
        // the first datagram has 6 + 5 = 11 bytes and the last byte goes out alone. A rest that is
        // too short for its header or its stated length is sent whole, so each pass removes
        // something and the loop ends.
        std::size_t length = reply.size();
        const std::size_t framed = kMbapHeaderSize + std::size_t{0};
        if (reply.size() >= framed && framed + Word(reply, 4) <= reply.size())
            length = framed + Word(reply, 4);
        if (sendto(listenFd_, reply.data(), length, MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&from), fromLength) < 0)
            return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            sent_.append(reply, 0, length);
        }
        reply.erase(0, length);
    }
}

// With pieces of 4, a reply of 10 bytes goes out as 4, 4 and 2, with a gap before the second and
// third. False means the peer is gone or the send timeout ran out, and the caller closes the
// connection.
bool FakeDevice::SendReply(int fd, const std::string& reply) {
    const std::size_t piece = options_.replyPieceSize ? options_.replyPieceSize : reply.size();
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        if (at != 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.pieceGapMs));
        const std::size_t len = std::min(piece, reply.size() - at);
        std::size_t done = 0;
        while (done < len) {
            // send may take only part of a piece, hence the inner loop. MSG_NOSIGNAL turns a
            // closed peer into an error instead of a SIGPIPE that would end the test process.
            ssize_t n = send(fd, reply.data() + at + done, len - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        // Recorded after the send, so a client can hold these bytes a moment before SentBytes()
        // shows them. A piece that fails midway is not recorded.
        std::lock_guard<std::mutex> guard(lock_);
        sent_.append(reply, at, len);
    }
    return true;
}

void FakeDevice::CloseConnection(Connection& connection) {
    // A second call does nothing, so open_ goes down once per connection.
    if (connection.fd < 0) return;
    if (options_.resetOnClose)
        CloseWithReset(connection.fd);
    else
        close(connection.fd);
    connection.fd = -1;
    --open_;
}

ModbusDevice::ModbusDevice(int maxConnections)
    : maxConnections_(maxConnections), mapping_(modbus_mapping_new(kBits, kInputBits, kRegisters, kInputRegisters)) {}

ModbusDevice::~ModbusDevice() {
    // The thread uses ctx_ and mapping_, so both are freed only after the join.
    if (thread_.joinable()) {
        std::uint64_t stop = kWakeStop;
        if (write(wakeFd_, &stop, sizeof stop) != sizeof stop) std::abort();
        thread_.join();
    }
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    if (ctx_ != nullptr) modbus_free(ctx_);
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
}

bool ModbusDevice::Start() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (ctx_ == nullptr || mapping_ == nullptr || wakeFd_ < 0) return false;
    listenFd_ = modbus_tcp_listen(ctx_, kDeviceBacklog);
    if (listenFd_ < 0) return false;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The context was created with port 0, so the port chosen by the kernel has to be asked for.
    if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Takes the same lock that Run() holds around modbus_reply. fn runs on the caller's thread and
// must not call WithMapping() again, as the mutex is not recursive. Requires that the map was
// allocated, which Start() checks.
void ModbusDevice::WithMapping(const std::function<void(modbus_mapping_t&)>& fn) {
    std::lock_guard<std::mutex> guard(lock_);
    fn(*mapping_);
}

// One libmodbus context serves all clients: it is pointed at a client's socket before each
// receive, and the reply goes out on that same socket.
void ModbusDevice::Run() {
    std::vector<int> clients;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (true) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (int fd : clients) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The only wake this device gets is the stop from its destructor, so the value is not
        // read.
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & POLLIN) {
            // The call takes a pointer to the descriptor; a local copy keeps listenFd_ out of its
            // reach.
            int listenFd = listenFd_;
            int fd = modbus_tcp_accept(ctx_, &listenFd);
            // Accepting comes before reading, so a client whose close shows up in this same round
            // still occupies its slot here.
            if (fd >= 0 && maxConnections_ > 0 &&
                static_cast<int>(clients.size()) >= maxConnections_) {
                // A device with a single slot: a further connection is
                // dropped at once.
                close(fd);
                ++refused_;
            } else if (fd >= 0) {
                ++accepted_;
                clients.push_back(fd);
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            modbus_set_socket(ctx_, fd);
            // A peer that has closed also gives a negative result, which is what removes a client.
            // A result of 0 is ignored and the client stays.
            int rc = modbus_receive(ctx_, query);
            if (rc > 0) {
                std::lock_guard<std::mutex> guard(lock_);
                modbus_reply(ctx_, query, rc, mapping_);
            } else if (rc < 0) {
                close(fd);
                // Erasing here is possible because the loop walks fds, not clients.
                std::erase(clients, fd);
            }
        }
    }
    for (int fd : clients) close(fd);
    // Leaves the context without the number of a descriptor that has been closed.
    modbus_set_socket(ctx_, -1);
}

}  // namespace test
