// A small Modbus RTU slave for the relay's tests: one bus with several
// units, served over a TCP socket on 127.0.0.1 port 0 (as a serial-to-
// Ethernet converter in transparent mode) or over a tty such as one end of
// a pseudo-terminal pair.
//
// The tty may speak Modbus ASCII instead of RTU (StartTty's ascii).
//
// It answers function codes 3, 6 and 16 from a register map per unit
// (register i of unit u starts as u * 100 + i), 17 (report server id: the
// unit, 'Q', 0xFF) and every other function with exception 01. A broadcast (unit 0) writes to every
// unit and is not answered. On command a unit stays silent, or its next replies go out with a
// broken CRC, or it misbehaves (Fault: answers twice, late, short, wrapped in noise, after an
// echo of the request, or byte by byte). Each request is stamped with the time its first byte
// was read, and each reply with the time just before its write, so that a test can bound the
// gaps the relay kept on the bus from below. Ready when Start returns true; its thread owns the
// descriptors, the test reads what was recorded under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace test {

class RtuSlave {
  public:
    static constexpr int kRegisters = 200;

    // units: the ids on the bus.
    explicit RtuSlave(std::set<int> units);
    ~RtuSlave();
    RtuSlave(const RtuSlave&) = delete;
    RtuSlave& operator=(const RtuSlave&) = delete;

    // Serves TCP connections on 127.0.0.1 port 0 (port()).
    bool StartTcp();
    // Serves the tty at path (opened raw). ascii: the bus speaks Modbus
    // ASCII (':', hex, LRC, CR LF) rather than RTU; the slave is the same,
    // and a reply whose CRC a test breaks goes out with a broken LRC.
    bool StartTty(const std::string& path, bool ascii = false);
    // ASCII: the frame of bytes (unit, PDU), with its LRC; lrcDelta != 0
    // breaks the LRC.
    static std::string AsciiFrame(const std::string& bytes, int lrcDelta = 0);
    void Stop();
    int port() const { return port_; }

    void SetSilent(int unit, bool silent);
    enum class Fault {
        none,
        twice,    // the reply, then the same reply again after `delayMs`
        late,     // the reply after `delayMs`
        shortRead,  // a read of registers answered with one register fewer (at least one)
        noise,    // garbage bytes before the reply and after it
        echo,     // the request's own bytes, then the reply (a wiring fault)
        dribble,  // the reply a byte at a time, `delayMs` apart
    };
    void SetFault(int unit, Fault fault, int delayMs = 0);
    // The next count replies to unit go out with a wrong CRC; -1: all of them.
    void BreakCrc(int unit, int count);
    std::uint16_t Register(int unit, int address);

    // Every request frame received (CRC checked ones and others), in order.
    std::vector<std::string> Requests() const;
    std::size_t RequestCount() const;
    // What the wire carried, in order: a request with the MonotonicUs of
    // its first byte read, or a reply with the time just before its write.
    struct Stamp {
        bool request;
        std::int64_t us;
        std::string bytes;
    };
    std::vector<Stamp> Stamps() const;

    // The CRC-16 of Modbus RTU, for building frames in tests.
    static std::uint16_t Crc(const std::string& bytes);
    // bytes followed by their CRC, low byte first.
    static std::string WithCrc(const std::string& bytes);

  private:
    void Run();
    void Serve(int fd, std::string& buffer, std::int64_t firstByteUs);
    void ServeAscii(int fd, std::string& buffer, std::int64_t firstByteUs);
    std::string Answer(const std::string& frame);
    void Reply(int fd, const std::string& frame, const std::string& reply);
    void Received(const std::string& frame, std::int64_t firstByteUs);

    std::set<int> units_;
    bool ascii_ = false;
    int listenFd_ = -1;
    int ttyFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::map<int, std::vector<std::uint16_t>> registers_;
    std::set<int> silent_;
    std::map<int, int> brokenCrc_;
    std::vector<std::string> requests_;
    std::map<int, std::pair<Fault, int>> faults_;
    std::vector<Stamp> stamps_;
};

// One end of a serial line as a test's own bus master writes and reads it:
// raw bytes, opened raw and non-blocking.
class TtyPort {
  public:
    TtyPort() = default;
    ~TtyPort();
    TtyPort(const TtyPort&) = delete;
    TtyPort& operator=(const TtyPort&) = delete;

    bool Open(const std::string& path);
    bool Write(const std::string& bytes);
    // Reads until `count` bytes have come or the deadline passes; what came.
    std::string Read(std::size_t count, std::chrono::milliseconds deadline);

  private:
    int fd_ = -1;
};

// A pair of connected pseudo-terminals made by socat, reached through two
// links in a directory: what one end writes the other reads, as two ports
// on one serial line. Start waits, with a deadline, for both links.
class PtyPair {
  public:
    explicit PtyPair(std::string dir) : dir_(std::move(dir)) {}
    ~PtyPair() { Stop(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Start();
    // Ends socat and waits for it: both ends go away.
    void Stop();
    std::string a() const { return dir_ + "/a"; }
    std::string b() const { return dir_ + "/b"; }

  private:
    std::string dir_;
    int pid_ = -1;
};

}  // namespace test
