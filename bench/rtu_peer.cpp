// The RTU side of the benchmark's serial row: a slave and a master that speak
// Modbus RTU over a tty (one end of a socat pseudo-terminal pair).
//
//   bench_rtu slave <tty>                 answers function code 3 from the
//                                         fast device's register map (frame.h),
//                                         for any unit, until killed
//   bench_rtu paced <tty> <baud> <bits> <seconds>
//                                         the same slave on an emulated wire
//                                         (tty "own:<link>": on a pseudo-
//                                         terminal of its own, linked there,
//                                         with no socat between it and the
//                                         relay):
//                                         a pseudo-terminal has no baud rate,
//                                         so it holds each reply until the
//                                         request's and the reply's characters
//                                         and a 3.5-character turn-around would
//                                         have passed on the wire, and writes it
//                                         whole at its last bit's time. It
//                                         measures, for each request, the time
//                                         from the last reply's write to the
//                                         request's arrival beyond the bus's
//                                         3.5 characters: the gateway's own time
//                                         per request over the wire's; prints
//                                         one JSON line after seconds
//   bench_rtu master <tty> <seconds>      one RTU master in a request/reply
//                                         loop straight to that slave, waiting
//                                         the bus's 3.5 characters (1.75 ms)
//                                         between a reply and the next request,
//                                         as an RTU master must; prints one
//                                         JSON line like the load generator's
//
// Every reply is checked (CRC, unit, function, byte count, values), so the
// direct row and the row through the relay measure the same exchange.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"

namespace {

constexpr std::uint8_t kUnit = 1;
constexpr std::size_t kRequestFrame = 8;
constexpr std::size_t kReplyFrame = 3 + 2 * bench::kRegisterCount + 2;
constexpr long kSilenceNs = 1750000;
constexpr int kReplyTimeoutMs = 1000;

std::uint16_t Crc(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void AddCrc(std::uint8_t* frame, std::size_t body) {
    const std::uint16_t crc = Crc(frame, body);
    frame[body] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[body + 1] = static_cast<std::uint8_t>(crc >> 8);
}

bool CrcOk(const std::uint8_t* frame, std::size_t length) {
    const std::uint16_t crc = Crc(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

int OpenTty(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

// A pseudo-terminal of our own, without a relaying process between the
// relay and us: its master side is returned, and the device the relay opens
// is linked at `link`. We keep the device open ourselves (raw, from the
// start), so that the master side never reads as hung up while the relay
// has it closed; we never read it, so every byte still goes to the relay.
int OpenOwnPty(const char* link, int& device) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    const char* name = ::ptsname(master);
    if (name == nullptr) return -1;
    device = OpenTty(name);
    ::unlink(link);
    if (device < 0 || ::symlink(name, link) != 0) return -1;
    return master;
}

// Reads exactly length bytes, or fails after the limit.
bool ReadFrame(int fd, std::uint8_t* out, std::size_t length, int limitMs) {
    std::size_t got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (limitMs >= 0 && ::poll(&p, 1, limitMs) <= 0) return false;
        const ssize_t n = ::read(fd, out + got, length - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteFrame(int fd, const std::uint8_t* data, std::size_t length) {
    return ::write(fd, data, length) == static_cast<ssize_t>(length);
}

// The reply to a well-formed read of holding registers (at most 125, as
// the function allows): the same values the fast device gives. Its length.
std::size_t ReadReply(const std::uint8_t* request, std::uint8_t* reply) {
    const std::uint16_t start = bench::ReadBE(request + 2);
    const std::uint16_t count = std::min<std::uint16_t>(bench::ReadBE(request + 4), 125);
    reply[0] = request[0];
    reply[1] = request[1];
    reply[2] = static_cast<std::uint8_t>(2 * count);
    for (std::uint16_t i = 0; i < count; ++i)
        bench::WriteBE(reply + 3 + 2 * i, bench::RegisterValue(start + i));
    AddCrc(reply, 3 + 2 * count);
    return 5 + 2 * static_cast<std::size_t>(count);
}

int Slave(const char* path) {
    const int fd = OpenTty(path);
    if (fd < 0) return 2;
    std::uint8_t request[kRequestFrame];
    std::uint8_t reply[256];
    while (ReadFrame(fd, request, sizeof request, -1)) {
        if (!CrcOk(request, sizeof request) || request[1] != bench::kReadHoldingRegisters) {
            tcflush(fd, TCIFLUSH);
            continue;
        }
        if (!WriteFrame(fd, reply, ReadReply(request, reply))) break;
    }
    return 0;
}

std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntilNs(std::int64_t when) {
    const timespec at{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

int Paced(const char* path, int baud, int bits, double seconds) {
    // The wire's pacing wants the sleeps to end on time, not within the
    // default 50 us of slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    constexpr const char kOwn[] = "own:";
    int device = -1;
    const int fd = std::strncmp(path, kOwn, sizeof kOwn - 1) == 0
                       ? OpenOwnPty(path + sizeof kOwn - 1, device)
                       : OpenTty(path);
    if (fd < 0) return 2;
    const double charNs = 1e9 * bits / baud;
    const std::int64_t silenceNs = static_cast<std::int64_t>(3.5 * charNs);
    std::vector<double> overUs;  // per request: the gap beyond the silence
    std::uint8_t request[kRequestFrame];
    std::uint8_t reply[256];
    std::int64_t lastReplyNs = -1;
    unsigned long long bad = 0;
    const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
    while (NowNs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const std::int64_t arrivedNs = NowNs();
        if (!ReadFrame(fd, request, sizeof request, 1000)) break;
        // A gap of more than a second is the load's start or a pause, not
        // the gateway's.
        if (lastReplyNs >= 0 && arrivedNs - lastReplyNs < 1000000000)
            overUs.push_back(static_cast<double>(arrivedNs - lastReplyNs - silenceNs) / 1000.0);
        if (!CrcOk(request, sizeof request) || request[1] != bench::kReadHoldingRegisters) {
            ++bad;
            tcflush(fd, TCIFLUSH);
            lastReplyNs = -1;
            continue;
        }
        const std::size_t replyLength = ReadReply(request, reply);
        // The request's characters, the turn-around and the reply's.
        SleepUntilNs(arrivedNs +
                     static_cast<std::int64_t>((kRequestFrame + 3.5 + replyLength) * charNs));
        lastReplyNs = NowNs();
        if (!WriteFrame(fd, reply, replyLength)) break;
    }
    std::sort(overUs.begin(), overUs.end());
    double sum = 0;
    for (double v : overUs) sum += v;
    auto at = [&](double q) {
        return overUs.empty() ? 0.0
                              : overUs[std::min(overUs.size() - 1,
                                                static_cast<std::size_t>(q * overUs.size()))];
    };
    // The wire's own time per request: request, silence, reply, silence.
    const double wireUs = (kRequestFrame + 3.5 + kReplyFrame + 3.5) * charNs / 1000.0;
    std::printf("{\"baud\":%d,\"requests\":%zu,\"bad\":%llu,\"wire_us\":%.1f,"
                "\"over_mean_us\":%.1f,\"over_p50_us\":%.1f,\"over_p99_us\":%.1f}\n",
                baud, overUs.size(), bad, wireUs, overUs.empty() ? 0.0 : sum / overUs.size(),
                at(0.5), at(0.99));
    return overUs.empty() ? 1 : 0;
}

int Master(const char* path, double seconds) {
    const int fd = OpenTty(path);
    if (fd < 0) return 2;
    std::vector<double> latencies;
    unsigned long long errors = 0;
    std::uint16_t start = 0;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::uint8_t request[kRequestFrame] = {kUnit, bench::kReadHoldingRegisters};
        bench::WriteBE(request + 2, start);
        bench::WriteBE(request + 4, bench::kRegisterCount);
        AddCrc(request, 6);
        std::uint8_t reply[kReplyFrame];
        const auto sent = std::chrono::steady_clock::now();
        bool ok = WriteFrame(fd, request, sizeof request) &&
                  ReadFrame(fd, reply, sizeof reply, kReplyTimeoutMs) &&
                  CrcOk(reply, sizeof reply) && reply[0] == kUnit &&
                  reply[1] == bench::kReadHoldingRegisters &&
                  reply[2] == 2 * bench::kRegisterCount;
        for (std::uint16_t i = 0; ok && i < bench::kRegisterCount; ++i)
            ok = bench::ReadBE(reply + 3 + 2 * i) == bench::RegisterValue(start + i);
        const auto done = std::chrono::steady_clock::now();
        if (ok)
            latencies.push_back(std::chrono::duration<double, std::micro>(done - sent).count());
        else
            ++errors, tcflush(fd, TCIFLUSH);
        start = static_cast<std::uint16_t>((start + 1) % 100);
        const timespec silence{0, kSilenceNs};
        nanosleep(&silence, nullptr);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1,
                                                      static_cast<std::size_t>(q * latencies.size()))];
    };
    std::printf("{\"mode\":\"loop\",\"masters\":1,\"requests\":%zu,\"errors\":%llu,\"error_kinds\":{},\"seconds\":%.6f,"
                "\"rps\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f}\n",
                latencies.size(), errors, elapsed, latencies.size() / elapsed, at(0.5), at(0.99),
                latencies.empty() ? 0.0 : latencies.back());
    return latencies.empty() || errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "slave") == 0) return Slave(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "master") == 0) return Master(argv[2], std::atof(argv[3]));
    if (argc == 6 && std::strcmp(argv[1], "paced") == 0)
        return Paced(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    std::fprintf(stderr,
                 "usage: bench_rtu slave <tty> | paced <tty> <baud> <bits> <seconds> | master "
                 "<tty> <seconds>\n");
    return 2;
}
