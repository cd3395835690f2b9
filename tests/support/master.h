// The master side of the relay's tests.
//
// RawMaster is a plain TCP client for tests that need byte-exact control
// (garbage, half requests, a 600-byte block, checking a reply byte for byte).
// ModbusMaster is a libmodbus client, the master a user would run against the
// relay. LoopbackAcceptor hands a test one end of an accepted loopback
// connection, the way the listener hands one to a session. The request
// builders write Modbus/TCP requests with a given transaction identifier.
#pragma once

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace test {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read,
// closed), never handed out twice to this or any other test process running
// at the same time. Also serves as a port on which nothing listens.
int FreeLoopbackPort();

// True while some local address has a TCP socket listening on port (read
// from /proc/net/tcp, so it does not open a connection to find out).
bool IsListening(int port);

// True while a UDP socket is bound to port on some local address (read
// from /proc/net/udp).
bool IsBoundUdp(int port);

// Bytes the kernel holds unread on a socket of this process (FIONREAD).
int UnreadBytes(int fd);

class RawMaster {
public:
    RawMaster() = default;
    ~RawMaster() { Close(); }
    RawMaster(RawMaster&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawMaster& operator=(RawMaster&& other) noexcept;
    RawMaster(const RawMaster&) = delete;
    RawMaster& operator=(const RawMaster&) = delete;

    // Blocking connect to 127.0.0.1:port.
    bool Connect(int port);
    // Takes an already connected socket.
    void Adopt(int fd);
    int fd() const { return fd_; }

    // One send call of the whole block.
    bool Send(const std::string& bytes);
    // Reads until count bytes have arrived, the peer closes or the deadline
    // passes; returns what arrived.
    std::string Read(std::size_t count,
                     std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // True once the peer has closed or reset the connection; bytes that
    // arrive meanwhile are discarded.
    bool WaitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(5));
    void Close();
    // Closes with SO_LINGER 0: the peer sees a reset.
    void Reset();

private:
    int fd_ = -1;
};

// A Modbus/UDP master on a port of its own on 127.0.0.1: it sends one
// datagram per call to 127.0.0.1:port and reads whatever datagram comes.
class DatagramMaster {
public:
    // address: the loopback address it sends from.
    explicit DatagramMaster(const std::string& address = "127.0.0.1");
    ~DatagramMaster();
    DatagramMaster(const DatagramMaster&) = delete;
    DatagramMaster& operator=(const DatagramMaster&) = delete;

    bool Opened() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int port() const { return port_; }
    bool Send(int port, const std::string& bytes);
    // One datagram, whole (empty when none came within the deadline).
    std::string Receive(std::chrono::milliseconds deadline = std::chrono::seconds(5));

private:
    int fd_ = -1;
    int port_ = 0;
};

struct ModbusFree {
    void operator()(modbus_t* ctx) const;
};
using ModbusMaster = std::unique_ptr<modbus_t, ModbusFree>;

// A libmodbus master connected to 127.0.0.1:port (null on failure), with a
// response timeout that lets a slow sanitizer build answer.
ModbusMaster ConnectModbusMaster(int port);

// A listening socket on 127.0.0.1 port 0 whose connections the test accepts
// itself.
class LoopbackAcceptor {
public:
    LoopbackAcceptor();
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    int port() const { return port_; }
    // The accepted socket, or -1 when none came within the deadline.
    int Accept(std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // A RawMaster connected to this acceptor and the accepted end of it.
    bool Pair(RawMaster& master, int& accepted);

private:
    int fd_ = -1;
    int port_ = 0;
};

// Modbus/TCP requests. The unit identifier is always 1.
std::string ReadRequest(std::uint16_t tid, std::uint8_t fc, std::uint16_t address,
                        std::uint16_t count);  // also 5 and 6: count is the value
std::string WriteCoilsRequest(std::uint16_t tid, std::uint16_t address, std::uint16_t count);
std::string WriteRegistersRequest(std::uint16_t tid, std::uint16_t address,
                                  std::uint16_t count);
// Bytes 8-9 of a request: its start address.
std::uint16_t AddressOf(const std::string& request);
// Bytes 0-1: the transaction identifier.
std::uint16_t TransactionOf(const std::string& bytes);
// The exception reply to a request with this id and function.
std::string ExceptionReply(std::uint16_t tid, std::uint8_t fc, std::uint8_t code,
                           std::uint8_t unit = 1);
// One whole ADU from a master's connection (empty when none came in time).
std::string ReadAdu(RawMaster& master,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace test
