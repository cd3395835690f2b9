// Target devices for the relay's tests, in-process on 127.0.0.1 (port 0
// unless a FakeDevice is told one).
//
// FakeDevice is a small hand-made Modbus/TCP device: it frames requests by
// their MBAP length, records every block and every request it receives, and
// answers plausibly. On command it misbehaves the way real devices and
// networks do: it keeps connects pending, closes or resets after a number of
// requests, replies in pieces, or replies with whatever a responder returns
// (more than was asked, replies longer than the relay's receive buffer).
//
// ModbusDevice is libmodbus's own request handling over a register map, the
// kind of device simulator a user would put behind the relay.
//
// Both are ready when Start() returns true: the port is bound and listening
// (bound, for a FakeDevice that speaks Modbus/UDP).
// Their threads own every socket they open; the test thread only reads what
// was recorded, under a lock.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

// What the device sends back for one complete request; empty: nothing.
using Responder = std::function<std::string(const std::string& request)>;

// A well-formed reply: bits for functions 1 and 2 (byte i holds the low byte
// of address + i), registers for 3 and 4 (register i holds address + i), the
// request's first 12 bytes for 5, 6, 15 and 16, exception 01 otherwise.
std::string PlausibleReply(const std::string& request);

struct FakeDeviceOptions {
    // Keep every connect in progress until ReleaseConnects(): the listening
    // socket has a backlog of 0 and one connection of the device's own fills
    // its accept queue, so the kernel drops incoming SYNs. After the release
    // a held connect completes at its next SYN retransmission (1-3 s).
    bool holdConnects = false;
    // After answering this many requests on a connection, close it; 0 closes
    // each connection right after accepting it; negative never closes.
    int closeAfterRequests = -1;
    // Close with SO_LINGER 0, so the peer sees a reset instead of a FIN.
    bool resetOnClose = false;
    // Non-zero: each reply goes out in pieces of this many bytes, paced
    // pieceGapMs apart so that they leave as separate segments.
    std::size_t replyPieceSize = 0;
    int pieceGapMs = 10;
    // Null: PlausibleReply.
    Responder responder;
    // The port to listen on; 0: any free one. A fixed port lets a test
    // bring up a device where the relay has been refused.
    int port = 0;
    // Modbus/UDP instead of TCP: each datagram received is one request, and
    // the responder's reply goes back to its sender cut at its MBAP
    // lengths, one datagram per whole ADU, whatever does not frame in one
    // datagram more (so a responder can send a reply with a stale id before
    // the right one, or a stray byte after it).
    bool datagram = false;
};

class FakeDevice {
public:
    explicit FakeDevice(FakeDeviceOptions options = {});
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    bool Start();
    int port() const { return port_; }
    // Lets held connects complete (see holdConnects).
    void ReleaseConnects();

    // Every complete request, in order of arrival over all connections.
    std::vector<std::string> Requests() const;
    std::size_t RequestCount() const;
    // When each of Requests() arrived.
    std::vector<std::chrono::steady_clock::time_point> RequestTimes() const;
    // Every byte received, in order, over all connections.
    std::string ReceivedBytes() const;
    // Every byte sent back, in order, over all connections.
    std::string SentBytes() const;
    int AcceptedCount() const { return accepted_.load(); }
    int OpenConnections() const { return open_.load(); }

    bool WaitForRequests(std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    struct Connection;
    void Run();
    void Wake(std::uint64_t reason);
    void AcceptOne();
    bool OnReadable(Connection& connection);  // false: the connection is done
    void OnDatagram();
    bool SendReply(int fd, const std::string& reply);
    void CloseConnection(Connection& connection);

    FakeDeviceOptions options_;
    int listenFd_ = -1;
    int fillerFd_ = -1;  // the device's own connection that fills the queue
    int wakeFd_ = -1;
    int port_ = 0;
    bool holding_ = false;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<std::chrono::steady_clock::time_point> requestTimes_;
    std::string received_;
    std::string sent_;
};

// libmodbus's server side over a register map, serving any number of
// connections at once.
class ModbusDevice {
public:
    // Sizes of the four tables of the map, each starting at address 0.
    static constexpr int kBits = 2000;
    static constexpr int kInputBits = 2000;
    static constexpr int kRegisters = 200;
    static constexpr int kInputRegisters = 200;

    // maxConnections > 0: connections beyond that many open ones are closed
    // at once, as devices with few connection slots do.
    explicit ModbusDevice(int maxConnections = 0);
    ~ModbusDevice();
    ModbusDevice(const ModbusDevice&) = delete;
    ModbusDevice& operator=(const ModbusDevice&) = delete;

    bool Start();
    int port() const { return port_; }
    // Runs fn on the register map while the device cannot touch it.
    void WithMapping(const std::function<void(modbus_mapping_t&)>& fn);
    int AcceptedCount() const { return accepted_.load(); }
    int RefusedCount() const { return refused_.load(); }

private:
    void Run();

    int maxConnections_ = 0;
    std::atomic<int> refused_{0};
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    std::mutex lock_;
};

}  // namespace test
