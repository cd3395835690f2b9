// One device read for many masters, through the real binary: identical
// reads merged on a shared line and on a target, the read cache's age, and
// the order of writes and reads to a unit (a read never merges across a
// write, waits for a write that arrived before it, and sees what it wrote;
// a write drops the unit's kept replies; exceptions are never kept), and
// their counts in the metrics and on the status page.
//
// The device is a FakeDevice whose responder keeps the registers written to
// it and can hold its reply to chosen requests until the test lets it go, so
// that the masters' requests are known to be at the relay, merged or
// queued, while one read is out: each case then counts the device's reads
// exactly rather than racing a slow device.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kBlock = 10;
constexpr std::uint16_t kOther = 40;
constexpr std::uint16_t kCount = 4;
// The device answers reads from here on with exception 02.
constexpr std::uint16_t kFaultyBlock = 900;
constexpr auto kGateLimit = 20s;

unsigned Word(const std::string& bytes, std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

// The registers a device holds: register i is i until written.
class Registers {
  public:
    // The reply a device with these registers gives to request.
    std::string Reply(const std::string& request) const {
        const auto fc = static_cast<unsigned char>(request[7]);
        if (fc == 3 && Word(request, 8) >= kFaultyBlock)
            return test::ExceptionReply(test::TransactionOf(request), 3, 2);
        std::string reply = test::PlausibleReply(request);
        if (fc == 3)
            for (unsigned i = 0; i < Word(request, 10); ++i)
                if (auto it = written_.find(Word(request, 8) + i); it != written_.end()) {
                    reply[9 + 2 * i] = static_cast<char>(it->second >> 8);
                    reply[10 + 2 * i] = static_cast<char>(it->second & 0xFF);
                }
        return reply;
    }
    void Write(const std::string& request) {
        if (static_cast<unsigned char>(request[7]) == 6) written_[Word(request, 8)] = Word(request, 10);
    }

  private:
    std::map<unsigned, unsigned> written_;
};

// The device's side of the test: its registers, and a gate that holds the
// reply to the first `held` requests until Open (or a limit that only a
// broken test reaches, so that the device's thread always ends).
class Device {
  public:
    explicit Device(int held = 0) : held_(held) {
        test::FakeDeviceOptions options;
        options.responder = [this](const std::string& request) { return Respond(request); };
        device_ = std::make_unique<test::FakeDevice>(options);
    }
    ~Device() {
        Open();
        device_.reset();
    }
    bool Start() { return device_->Start(); }
    int port() const { return device_->port(); }
    test::FakeDevice& fake() { return *device_; }
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        cv_.notify_all();
    }
    // The device's reads of the block at address (function 3).
    std::size_t ReadsOf(std::uint16_t address) const {
        std::size_t n = 0;
        for (const std::string& request : device_->Requests())
            if (request.size() >= 12 && request[7] == 3 && Word(request, 8) == address) ++n;
        return n;
    }

  private:
    std::string Respond(const std::string& request) {
        std::unique_lock<std::mutex> guard(lock_);
        if (held_ > 0) {
            --held_;
            cv_.wait_for(guard, kGateLimit, [this] { return open_; });
        }
        registers_.Write(request);
        return registers_.Reply(request);
    }

    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
    int held_;
    Registers registers_;
    std::unique_ptr<test::FakeDevice> device_;
};

std::string ReadReply(std::uint16_t tid, std::uint16_t address,
                      const std::map<unsigned, unsigned>& written = {}) {
    Registers registers;
    for (const auto& [reg, value] : written) {
        std::string write = test::ReadRequest(0, 6, static_cast<std::uint16_t>(reg),
                                              static_cast<std::uint16_t>(value));
        registers.Write(write);
    }
    return registers.Reply(test::ReadRequest(tid, 3, address, kCount));
}

enum class Queue { sharedLine, target };

// What curl reads from url; empty on failure.
std::string Fetch(const std::string& url) {
    std::string output;
    std::FILE* pipe = popen(("curl -s --max-time 10 " + url).c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    return pclose(pipe) == 0 ? output : std::string();
}

// The value of the first sample of a metric family in an exposition, or -1.
long Sample(const std::string& metrics, const std::string& name) {
    const std::size_t at = metrics.find("\n" + name + "{");
    if (at == std::string::npos) return -1;
    const std::size_t end = metrics.find('\n', at + 1);
    const std::size_t space = metrics.rfind(' ', end);
    return std::stol(metrics.substr(space + 1, end - space - 1));
}

class SharedReadsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (relay_) {
            relay_->Signal(SIGTERM);
            EXPECT_TRUE(relay_->WaitExit());
            EXPECT_EQ(relay_->ExitStatus(), 0) << test::ReadFile(install_.Err());
        }
    }

    // A line whose unit 1 goes to the device through the queue of the kind
    // asked, with the queue's keys given.
    void StartRelay(Queue queue, int devicePort, const std::string& keys) {
        std::string ini = "[Opciones]\nm_IPPort=" + std::to_string(port_) +
                          "\nm_Hilos=1\nm_PuertoMetricas=" + std::to_string(metricsPort_) +
                          "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\n"
                          "m_Conexion=1\nm_ModoDesarrollo=2\nm_TiempoInactividad=60000\n";
        const std::string device = "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                                   std::to_string(devicePort) + "\nm_TiempoRespuesta=" +
                                   std::to_string(kResponseMs) + "\n" + keys;
        if (queue == Queue::sharedLine)
            ini += "m_ConexionCompartida=1\n" + device;
        else
            ini += "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                   std::to_string(test::FreeLoopbackPort()) +
                   "\nm_RutasUnidad=1:Destino0\n[Destino0]\nm_Tipo=tcp\n" + device;
        install_.WriteIni(ini);
        relay_ = install_.Start();
        ASSERT_TRUE(relay_->Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }))
            << test::ReadFile(install_.MainLog());
    }

    std::vector<std::string> LineLog() const { return test::ReadMessages(install_.LineLog(0)); }
    bool WaitForTrace(const std::string& part, std::size_t count = 1) const {
        return test::WaitFor([&] { return test::CountContaining(LineLog(), part) >= count; });
    }

    static constexpr int kResponseMs = 30000;
    const int port_ = test::FreeLoopbackPort();
    const int metricsPort_ = test::FreeLoopbackPort();
    test::RelayInstall install_;
    std::unique_ptr<test::Child> relay_;
};

struct MergeRow {
    const char* name;
    Queue queue;
    bool merge;
};

class MergedReadsTest : public SharedReadsTest, public ::testing::WithParamInterface<MergeRow> {};

// One master's read of another block holds the device; meanwhile many
// masters ask the same block: the first of them waits in the queue, the
// rest ride on it. Merged, the device reads the block once and every master
// gets its reply under its own id; not merged, once per master.
TEST_P(MergedReadsTest, ManyMastersAskingOneBlockOfASlowDevice) {
    const MergeRow& row = GetParam();
    constexpr int kMasters = 16;
    Device device(1);
    ASSERT_TRUE(device.Start());
    StartRelay(row.queue, device.port(),
               std::string("m_PeticionesEnVuelo=1\nm_AgruparLecturas=") + (row.merge ? "1" : "0") +
                   "\n");
    test::RawMaster holder;
    ASSERT_TRUE(holder.Connect(port_));
    std::vector<test::RawMaster> masters(kMasters);
    for (auto& master : masters) ASSERT_TRUE(master.Connect(port_));

    ASSERT_TRUE(holder.Send(test::ReadRequest(7, 3, kOther, kCount)));
    ASSERT_TRUE(device.fake().WaitForRequests(1));
    for (int m = 0; m < kMasters; ++m)
        ASSERT_TRUE(masters[m].Send(test::ReadRequest(static_cast<std::uint16_t>(100 + m), 3,
                                                      kBlock, kCount)));
    // Every master's read is at the relay: queued, or riding on the first.
    // The loop may take the masters in any order: whichever comes first is
    // queued.
    ASSERT_TRUE(WaitForTrace("COMPARTIDA EN COLA TID 1", row.merge ? 1 : kMasters));
    if (row.merge) {
        ASSERT_TRUE(WaitForTrace("COMPARTIDA LECTURA AGRUPADA TID", kMasters - 1));
    }
    device.Open();

    EXPECT_EQ(test::ReadAdu(holder, 10s), ReadReply(7, kOther));
    for (int m = 0; m < kMasters; ++m) {
        const auto tid = static_cast<std::uint16_t>(100 + m);
        EXPECT_EQ(test::ReadAdu(masters[m], 10s), ReadReply(tid, kBlock)) << "master " << m;
    }
    EXPECT_EQ(device.ReadsOf(kBlock), row.merge ? 1u : static_cast<std::size_t>(kMasters));
    EXPECT_EQ(device.ReadsOf(kOther), 1u);

    // The metrics and the status page count them where the queue is.
    const long merged = row.merge ? kMasters - 1 : 0;
    const std::string family = row.queue == Queue::sharedLine ? "qorvex_line_reads_merged_total"
                                                              : "qorvex_target_reads_merged_total";
    const std::string base = "http://127.0.0.1:" + std::to_string(metricsPort_);
    std::string metrics;
    EXPECT_TRUE(test::WaitFor([&] {
        metrics = Fetch(base + "/metrics");
        return Sample(metrics, family) == merged;
    })) << metrics;
    EXPECT_NE(Fetch(base + "/").find("<dt>Lecturas agrupadas</dt><dd>" + std::to_string(merged) +
                                     "</dd>"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, MergedReadsTest,
    ::testing::Values(MergeRow{"SharedLineMerged", Queue::sharedLine, true},
                      MergeRow{"SharedLineNotMerged", Queue::sharedLine, false},
                      MergeRow{"TargetMerged", Queue::target, true},
                      MergeRow{"TargetNotMerged", Queue::target, false}),
    [](const ::testing::TestParamInfo<MergeRow>& info) { return std::string(info.param.name); });

// A reply answers the same read while it is younger than the cache's age,
// and not once the age has passed by the clock; an exception is never kept.
TEST_F(SharedReadsTest, CacheAnswersWithinItsAgeAndNeverKeepsAnException) {
    constexpr int kAgeMs = 3000;
    Device device;
    ASSERT_TRUE(device.Start());
    StartRelay(Queue::target, device.port(), "m_CacheLectura=" + std::to_string(kAgeMs) + "\n");
    test::ModbusMaster first = test::ConnectModbusMaster(port_);
    test::ModbusMaster second = test::ConnectModbusMaster(port_);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    modbus_set_slave(first.get(), 1);
    modbus_set_slave(second.get(), 1);
    std::uint16_t values[kCount] = {};

    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(modbus_read_registers(first.get(), kBlock, kCount, values), kCount);
    ASSERT_EQ(modbus_read_registers(second.get(), kBlock, kCount, values), kCount);
    const Clock::time_point answered = Clock::now();
    EXPECT_EQ(values[3], kBlock + 3);
    // Only a machine stalled for the whole age could have let it pass.
    if (answered - asked < std::chrono::milliseconds(kAgeMs)) {
        EXPECT_EQ(device.ReadsOf(kBlock), 1u);
    }

    // The age passes by the clock; the next read goes to the device.
    ASSERT_TRUE(test::WaitFor([&] { return Clock::now() - answered > std::chrono::milliseconds(kAgeMs); },
                              std::chrono::milliseconds(2 * kAgeMs)));
    ASSERT_EQ(modbus_read_registers(first.get(), kBlock, kCount, values), kCount);
    EXPECT_EQ(device.ReadsOf(kBlock), 2u);

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(modbus_read_registers(second.get(), kFaultyBlock, kCount, values), -1);
        EXPECT_EQ(errno, EMBXILADD);
    }
    EXPECT_EQ(device.ReadsOf(kFaultyBlock), 2u);
    const std::vector<std::string> log = LineLog();
    EXPECT_GE(test::CountContaining(log, "COMPARTIDA RESPONDIDA DE CACHE TID"), 1u);

    // Every read counts once, as a hit or a miss: the three of the block
    // but those the device read are hits.
    const std::string base = "http://127.0.0.1:" + std::to_string(metricsPort_);
    const long hits = 3 - static_cast<long>(device.ReadsOf(kBlock));
    std::string metrics;
    EXPECT_TRUE(test::WaitFor([&] {
        metrics = Fetch(base + "/metrics");
        return Sample(metrics, "qorvex_target_cache_hits_total") == hits &&
               Sample(metrics, "qorvex_target_cache_misses_total") == 5 - hits;
    })) << metrics;
}

struct OrderRow {
    const char* name;
    const char* keys;
};

class WriteOrderTest : public SharedReadsTest, public ::testing::WithParamInterface<OrderRow> {};

// A read of a block is out (held by the device) when another master writes
// a register of it and a third reads the block: the third does not ride on
// the first read, is not sent while the write is out, and reads the value
// written. The writer then reads it back itself, at once, and so does the
// first master, whose cached or merged read would be the old value.
TEST_P(WriteOrderTest, AReadAfterAWriteSeesTheWrite) {
    Device device(1);
    ASSERT_TRUE(device.Start());
    StartRelay(Queue::sharedLine, device.port(),
               std::string("m_PeticionesEnVuelo=8\n") + GetParam().keys);
    test::RawMaster reader, writer, late;
    ASSERT_TRUE(reader.Connect(port_));
    ASSERT_TRUE(writer.Connect(port_));
    ASSERT_TRUE(late.Connect(port_));
    const std::uint16_t reg = kBlock + 2;
    constexpr std::uint16_t kValue = 4321;

    ASSERT_TRUE(reader.Send(test::ReadRequest(101, 3, kBlock, kCount)));
    ASSERT_TRUE(device.fake().WaitForRequests(1));
    ASSERT_TRUE(writer.Send(test::ReadRequest(201, 6, reg, kValue)));
    ASSERT_TRUE(WaitForTrace("COMPARTIDA ENVIADA TID 201 ->"));
    ASSERT_TRUE(late.Send(test::ReadRequest(301, 3, kBlock, kCount)));
    ASSERT_TRUE(WaitForTrace("COMPARTIDA EN COLA TID 301 "));
    // Queued in the same pass that would have sent it: it waits for the write.
    EXPECT_EQ(test::CountContaining(LineLog(), "COMPARTIDA ENVIADA TID 301 ->"), 0u);
    EXPECT_EQ(test::CountContaining(LineLog(), "COMPARTIDA LECTURA AGRUPADA TID 301"), 0u);
    device.Open();

    EXPECT_EQ(test::ReadAdu(reader, 10s), ReadReply(101, kBlock));
    EXPECT_EQ(test::ReadAdu(writer, 10s), test::ReadRequest(201, 6, reg, kValue));
    EXPECT_EQ(test::ReadAdu(late, 10s), ReadReply(301, kBlock, {{reg, kValue}}));

    // The writer, and the first reader, read it back at once.
    ASSERT_TRUE(writer.Send(test::ReadRequest(202, 6, reg, kValue + 1)));
    EXPECT_EQ(test::ReadAdu(writer, 10s), test::ReadRequest(202, 6, reg, kValue + 1));
    ASSERT_TRUE(writer.Send(test::ReadRequest(203, 3, kBlock, kCount)));
    EXPECT_EQ(test::ReadAdu(writer, 10s), ReadReply(203, kBlock, {{reg, kValue + 1}}));
    ASSERT_TRUE(reader.Send(test::ReadRequest(102, 3, kBlock, kCount)));
    EXPECT_EQ(test::ReadAdu(reader, 10s), ReadReply(102, kBlock, {{reg, kValue + 1}}));

    // The device saw the first read, the write, then the late read.
    const std::vector<std::string> requests = device.fake().Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(static_cast<int>(requests[1][7]), 6);
    EXPECT_EQ(static_cast<int>(requests[2][7]), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, WriteOrderTest,
    ::testing::Values(OrderRow{"Merged", "m_AgruparLecturas=1\n"},
                      OrderRow{"MergedAndCached", "m_AgruparLecturas=1\nm_CacheLectura=60000\n"},
                      OrderRow{"CachedOnly", "m_AgruparLecturas=0\nm_CacheLectura=60000\n"}),
    [](const ::testing::TestParamInfo<OrderRow>& info) { return std::string(info.param.name); });

}  // namespace
