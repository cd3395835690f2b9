// The metrics endpoint: the exposition text of set counters, read back
// through prometheus_client's own parser, and the endpoint of a real
// "qorvex --headless" read with curl while it runs; the status page read with
// curl and drawn by headless Chromium.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/metrics.h"
#include "app/status_page.h"
#include "log/event_log.h"
#include "relay/master/server.h"
#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/rtu_slave.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;

const std::string kParser = std::string(QORVEX_SOURCE_DIR) + "/tests/support/parse_metrics.py";

// Standard output of a shell command, and whether it exited 0.
bool Capture(const std::string& command, std::string& output) {
    output.clear();
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    return pclose(pipe) == 0;
}

// A plain TCP client of address:port (a loopback address other than
// 127.0.0.1, where a line listens).
test::RawMaster ConnectTo(const char* address, int port) {
    test::RawMaster client;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        client.Adopt(fd);
    else if (fd >= 0)
        close(fd);
    return client;
}

// A socket bound to 127.0.0.1:port and listening, as another program would
// hold a port; -1 on failure.
int HoldPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

bool Has(const std::string& parsed, const std::string& sample) {
    return parsed.find(sample + "\n") != std::string::npos;
}

TEST(MetricsFormatTest, ExpositionParsesAndCarriesEveryCounter) {
    CLineaStats a;
    a.sessionsOpen = 3;
    a.Add(&CLineaCounters::sessionsTotal, 17);
    a.Add(&CLineaCounters::requestsForwarded, 1000);
    a.Add(&CLineaCounters::requestsDroppedCheck, 4);
    a.Add(&CLineaCounters::requestsRefusedRules, 5);
    a.Add(&CLineaCounters::mastersRefused, 6);
    a.Add(&CLineaCounters::mastersRefusedAllowList, 4);
    a.Add(&CLineaCounters::mastersRefusedCap, 2);
    a.Add(&CLineaCounters::heldDropped, 7);
    a.Add(&CLineaCounters::bytesFromMasters, 12000);
    a.Add(&CLineaCounters::bytesToMasters, 13000);
    a.Add(&CLineaCounters::bytesToDevice, 12001);
    a.Add(&CLineaCounters::bytesFromDevice, 13001);
    a.Add(&CLineaCounters::deviceConnects, 9);
    a.Add(&CLineaCounters::deviceConnectFailures, 2);
    a.Add(&CLineaCounters::deviceTimeouts, 21);
    a.Add(&CLineaCounters::answersUnavailable, 22);
    a.Add(&CLineaCounters::tlsHandshakeFailures, 23);
    a.Add(&CLineaCounters::idleCloses, 24);
    a.Add(&CLineaCounters::repliesMismatched, 25);
    a.Add(&CLineaCounters::readsMerged, 26);
    a.Add(&CLineaCounters::cacheHits, 27);
    a.Add(&CLineaCounters::cacheMisses, 28);
    a.Add(&CLineaCounters::datagramsDropped, 29);
    a.Add(&CLineaCounters::repliesUnknownId, 30);
    a.AddReplyTime(300);      // first bucket (<= 500 us)
    a.AddReplyTime(500);      // on the bound: still the first
    a.AddReplyTime(501);      // second
    a.AddReplyTime(2000000);  // 2.5 s bucket
    a.AddReplyTime(9000000);  // beyond every bound
    std::atomic<int> estadoA{2};
    CLineaStats b;
    std::atomic<int> estadoB{14};
    CLineaStats c;
    std::atomic<int> estadoC{-3};
    a.queueDepth = 3;
    const std::vector<LineMetricsSource> lines = {
        // A shared line: its queue beside its capacity; its masters send
        // datagrams.
        {0, "127.0.0.1:502", "10.0.0.1:502", &a, {estadoA, a}, "", "udp, compartida", 256, "udp"},
        // Texts of the file are Windows-1252: "\xE9" is an e with an acute.
        {3,
         "0.0.0.0:502",
         "say \"hi\"\\ caf\xE9",
         &b,
         {estadoB, b},
         "Pozo \"2\"\\ caf\xE9",
         "simple",
         0},
        {4, "0.0.0.0:502", "10.0.0.4:502", &c, {estadoC, c}, "", "simple", 0},
    };

    test::TempDir dir;
    test::WriteFile(dir.File("metrics.txt"), FormatMetrics(lines, {42, 4}));
    std::string parsed;
    ASSERT_TRUE(Capture(kParser + " < " + dir.File("metrics.txt"), parsed))
        << test::ReadFile(dir.File("metrics.txt"));

    // The parser's output sorts labels by name.
    const std::string l0 = "device=10.0.0.1:502,line=0,listen=127.0.0.1:502";
    const auto with = [&l0](const std::string& label) { return l0 + "," + label; };
    const auto le = [](const std::string& bound) {
        return "device=10.0.0.1:502,le=" + bound + ",line=0,listen=127.0.0.1:502";
    };
    const std::vector<std::string> expected = {
        "qorvex_line_sessions_open gauge qorvex_line_sessions_open{" + l0 + "} 3",
        "qorvex_line_sessions counter qorvex_line_sessions_total{" + l0 + "} 17",
        "qorvex_line_requests_forwarded counter qorvex_line_requests_forwarded_total{" + l0 +
            "} 1000",
        "qorvex_line_requests_dropped_check counter qorvex_line_requests_dropped_check_total{" +
            l0 + "} 4",
        "qorvex_line_requests_refused_rules counter qorvex_line_requests_refused_rules_total{" +
            l0 + "} 5",
        "qorvex_line_masters_refused counter qorvex_line_masters_refused_total{" +
            with("reason=allow_list") + "} 4",
        "qorvex_line_masters_refused counter qorvex_line_masters_refused_total{" +
            with("reason=cap") + "} 2",
        "qorvex_line_held_requests_dropped counter qorvex_line_held_requests_dropped_total{" + l0 +
            "} 7",
        "qorvex_line_master_received_bytes counter qorvex_line_master_received_bytes_total{" + l0 +
            "} 12000",
        "qorvex_line_master_sent_bytes counter qorvex_line_master_sent_bytes_total{" + l0 +
            "} 13000",
        "qorvex_line_device_sent_bytes counter qorvex_line_device_sent_bytes_total{" + l0 +
            "} 12001",
        "qorvex_line_device_received_bytes counter qorvex_line_device_received_bytes_total{" + l0 +
            "} 13001",
        "qorvex_line_device_connects counter qorvex_line_device_connects_total{" + l0 + "} 9",
        "qorvex_line_device_connect_failures counter qorvex_line_device_connect_failures_total{" +
            l0 + "} 2",
        "qorvex_line_device_timeouts counter qorvex_line_device_timeouts_total{" + l0 + "} 21",
        "qorvex_line_answers_unavailable counter qorvex_line_answers_unavailable_total{" + l0 +
            "} 22",
        "qorvex_line_tls_handshake_failures counter qorvex_line_tls_handshake_failures_total{" +
            l0 + "} 23",
        "qorvex_line_idle_closes counter qorvex_line_idle_closes_total{" + l0 + "} 24",
        "qorvex_line_replies_mismatched counter qorvex_line_replies_mismatched_total{" + l0 +
            "} 25",
        "qorvex_line_reads_merged counter qorvex_line_reads_merged_total{" + l0 + "} 26",
        "qorvex_line_cache_hits counter qorvex_line_cache_hits_total{" + l0 + "} 27",
        "qorvex_line_cache_misses counter qorvex_line_cache_misses_total{" + l0 + "} 28",
        "qorvex_line_datagrams_dropped counter qorvex_line_datagrams_dropped_total{" + l0 +
            "} 29",
        "qorvex_line_replies_unknown_id counter qorvex_line_replies_unknown_id_total{" + l0 +
            "} 30",
        // How masters reach the line, once per line.
        "qorvex_line_info gauge qorvex_line_info{device=10.0.0.1:502,kind=udp,line=0,listen=127.0.0.1:502} 1",
        // The state twice: its text as a label, and its code.
        "qorvex_line_state gauge qorvex_line_state{" + with("state=TAREA CARGADA") + "} 1",
        "qorvex_line_state_code gauge qorvex_line_state_code{" + l0 + "} 2",
        "qorvex_line_queue_depth gauge qorvex_line_queue_depth{" + l0 + "} 3",
        "qorvex_line_queue_capacity gauge qorvex_line_queue_capacity{" + l0 + "} 256",
        // Cumulative buckets in seconds, +Inf and _count equal.
        "qorvex_line_device_reply_seconds histogram qorvex_line_device_reply_seconds_bucket{" +
            le("0.0005") + "} 2",
        "qorvex_line_device_reply_seconds histogram qorvex_line_device_reply_seconds_bucket{" +
            le("0.001") + "} 3",
        "qorvex_line_device_reply_seconds histogram qorvex_line_device_reply_seconds_bucket{" +
            le("1") + "} 3",
        "qorvex_line_device_reply_seconds histogram qorvex_line_device_reply_seconds_bucket{" +
            le("2.5") + "} 4",
        "qorvex_line_device_reply_seconds histogram qorvex_line_device_reply_seconds_bucket{" +
            le("+Inf") + "} 5",
        "qorvex_line_device_reply_seconds histogram qorvex_line_device_reply_seconds_count{" + l0 +
            "} 5",
        "qorvex_line_device_reply_seconds histogram qorvex_line_device_reply_seconds_sum{" + l0 +
            "} 11.0013",
        // A quote and a backslash survive escaping, and Windows-1252 texts
        // (the state text of code 14 ends in "PAR\xD3 EN 20\"") arrive as UTF-8.
        "qorvex_line_state gauge qorvex_line_state{device=say \"hi\"\\ caf\xC3\xA9,line=3,"
        "listen=0.0.0.0:502,name=Pozo \"2\"\\ caf\xC3\xA9,state=LA TAREA NO PAR\xC3\x93 EN 20\"} 1",
        "qorvex_line_state_code gauge qorvex_line_state_code{device=say \"hi\"\\ caf\xC3\xA9,"
        "line=3,listen=0.0.0.0:502,name=Pozo \"2\"\\ caf\xC3\xA9} 14",
        // A code outside the table.
        "qorvex_line_state gauge qorvex_line_state{device=10.0.0.4:502,line=4,listen=0.0.0.0:502,"
        "state=ESTADO DESCONOCIDO -3} 1",
        "qorvex_open_fds gauge qorvex_open_fds{} 42",
        "qorvex_event_loops gauge qorvex_event_loops{} 4",
    };
    for (const std::string& sample : expected)
        EXPECT_TRUE(Has(parsed, sample)) << sample << "\n" << parsed;
    // Every family has its HELP and TYPE, and each line one state series.
    const std::string text = test::ReadFile(dir.File("metrics.txt"));
    std::istringstream samples(parsed);
    std::size_t states = 0;
    for (std::string family, type, rest;
         samples >> family >> type && std::getline(samples, rest);) {
        // The parser names a counter's family without its _total.
        const std::string name = type == "counter" ? family + "_total" : family;
        EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
        EXPECT_NE(text.find("# TYPE " + name + " " + type + "\n"), std::string::npos) << name;
        if (rest.rfind(" qorvex_line_state{", 0) == 0) ++states;
    }
    EXPECT_EQ(states, lines.size());
    // Only the shared line has queue series.
    EXPECT_EQ(parsed.find("qorvex_line_queue_depth{device=say"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("qorvex_line_queue_capacity{device=10.0.0.4"), std::string::npos);
}

TEST(MetricsFormatTest, NoLinesStillGivesTheProcessFigures) {
    test::TempDir dir;
    test::WriteFile(dir.File("metrics.txt"), FormatMetrics({}, {7, 1}));
    std::string parsed;
    ASSERT_TRUE(Capture(kParser + " < " + dir.File("metrics.txt"), parsed));
    EXPECT_TRUE(Has(parsed, "qorvex_open_fds gauge qorvex_open_fds{} 7")) << parsed;
    EXPECT_EQ(parsed.find("qorvex_line_"), std::string::npos) << parsed;
}

// Per-unit series of two targets: only the units asked, each with its
// counters and its up gauge; a target with none asked has no unit series,
// while every family keeps its HELP and TYPE. The page lists the same units.
TEST(MetricsFormatTest, UnitSeriesCoverOnlyTheUnitsAsked) {
    CLineaStats stats;
    std::atomic<int> estado{2};
    CUnidadesStats bus;
    const auto unit = [&bus](int id, int requests, int timeouts, int mismatches, bool up) {
        CUnidadesStats::Unit& u = *bus.Find(id);
        u.asked = true;
        u.requests = requests;
        u.timeouts = timeouts;
        u.mismatches = mismatches;
        u.up = up;
    };
    unit(1, 7, 0, 2, true);
    unit(247, 3, 5, 0, false);
    bus.Find(9)->timeouts = 4;  // counted, but never asked: not shown
    CUnidadesStats none;
    const std::vector<TargetMetricsSource> targets = {
        {"Destino0", "rtu", "/dev/ttyUSB0", &stats, &estado, &bus, "", 256},
        {"Destino1", "tcp", "10.0.0.9:502", &stats, &estado, &none, "", 256},
    };
    EXPECT_EQ(bus.Find(0), nullptr);
    EXPECT_EQ(bus.Find(248), nullptr);

    test::TempDir dir;
    test::WriteFile(dir.File("metrics.txt"), FormatMetrics({}, {7, 1}, targets));
    std::string parsed;
    ASSERT_TRUE(Capture(kParser + " < " + dir.File("metrics.txt"), parsed))
        << test::ReadFile(dir.File("metrics.txt"));
    const auto sample = [](const char* family, const char* type, const char* name, int id,
                           const char* value) {
        return std::string(family) + " " + type + " " + name + "{target=Destino0,unit=" +
               std::to_string(id) + "} " + value;
    };
    for (const std::string& expected : {
             sample("qorvex_target_unit_requests", "counter", "qorvex_target_unit_requests_total",
                    1, "7"),
             sample("qorvex_target_unit_mismatches", "counter",
                    "qorvex_target_unit_mismatches_total", 1, "2"),
             sample("qorvex_target_unit_up", "gauge", "qorvex_target_unit_up", 1, "1"),
             sample("qorvex_target_unit_timeouts", "counter", "qorvex_target_unit_timeouts_total",
                    247, "5"),
             sample("qorvex_target_unit_up", "gauge", "qorvex_target_unit_up", 247, "0"),
         })
        EXPECT_TRUE(Has(parsed, expected)) << expected << "\n" << parsed;
    EXPECT_EQ(parsed.find("unit=9"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("target=Destino1,unit="), std::string::npos) << parsed;

    const std::string page = FormatStatusPage({}, {5, 1}, targets);
    EXPECT_NE(page.find("<tr><td>1</td><td class=\"up\">responde</td><td>7</td><td>0</td></tr>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<tr><td>247</td><td class=\"down\">caída</td><td>3</td><td>5</td></tr>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<tr><td>9</td>"), std::string::npos);
    // Destino1's card has no table of units.
    EXPECT_EQ(page.find("<table", page.find("Destino1")), std::string::npos);
}

// Percentiles from the histogram buckets, interpolated inside the bucket
// that holds them as a Prometheus query would.
TEST(StatusPageFormatTest, ReplyTimeQuantilesComeFromTheBuckets) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<std::uint64_t> repliesUs;
        double q;
        double expectedUs;
    };
    const std::vector<Case> cases = {
        {"no reply yet", {}, 0.5, -1},
        {"all in the first bucket: from 0", {100, 200, 300, 400}, 0.5, 250},
        {"all in the first bucket, p99", {100, 200, 300, 400}, 0.99, 495},
        // 2 in (0, 500], 2 in (1000, 2500]: p50 is the top of the first.
        {"p50 on a bucket's end", {100, 100, 2000, 2000}, 0.5, 500},
        {"p90 inside a later bucket", {100, 100, 2000, 2000}, 0.9, 1000 + 1500 * 0.8},
        {"empty buckets between are skipped", {100, 2000000}, 0.75, 1000000 + 1500000 * 0.5},
        {"beyond the last bound", {100, 9000000}, 0.99, inf},
    };
    for (const Case& c : cases) {
        CLineaStats stats;
        for (std::uint64_t us : c.repliesUs) stats.AddReplyTime(us);
        EXPECT_DOUBLE_EQ(ReplyTimeQuantileUs(stats, c.q), c.expectedUs) << c.name;
    }
}

TEST(StatusPageFormatTest, TextsAreEscapedAndConvertedToUtf8) {
    EXPECT_EQ(HtmlEscaped("<script>alert('x')</script> & \"y\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;y&quot;");
    CLineaStats stats;
    stats.lastFailure.Set("ERROR <%s>", "caf\xE9 & <b>");
    std::atomic<int> estado{14};
    const std::string page = FormatStatusPage(
        {{2, "<i>:502", "10.0.0.1:502\"onmouseover=\"x", &stats, {estado, stats}, "", "simple", 0}},
        {5, 1});
    EXPECT_NE(page.find("&lt;i&gt;:502"), std::string::npos) << page;
    EXPECT_NE(page.find("10.0.0.1:502&quot;onmouseover=&quot;x"), std::string::npos) << page;
    EXPECT_NE(page.find("ERROR &lt;caf\xC3\xA9 &amp; &lt;b&gt;&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("LA TAREA NO PAR\xC3\x93 EN 20&quot;"), std::string::npos) << page;
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);

    // A target's card: its texts escaped, its failure its own.
    CLineaStats targetStats;
    targetStats.lastFailure.Set("ERROR <PUERTO SERIE> /dev/tty<x>");
    std::atomic<int> targetEstado{9};
    const std::string withTarget = FormatStatusPage(
        {}, {5, 1},
        {{"Destino0", "rtu", "/dev/<b>caf\xE9", &targetStats, &targetEstado, nullptr, "", 256}});
    EXPECT_NE(withTarget.find("<span>Destino0</span><span class=\"state\">EL R7K NO CONECTA"),
              std::string::npos)
        << withTarget;
    EXPECT_NE(withTarget.find("/dev/&lt;b&gt;caf\xC3\xA9"), std::string::npos) << withTarget;
    EXPECT_NE(withTarget.find("ERROR &lt;PUERTO SERIE&gt; /dev/tty&lt;x&gt;"), std::string::npos)
        << withTarget;
    EXPECT_EQ(withTarget.find("<b>caf"), std::string::npos);
}

// The real binary with the endpoint on: Python's HTTP client and curl read it
// while the relay runs.
class MetricsEndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = test::FreeLoopbackPort();
        devicePort_ = test::FreeLoopbackPort();
    }
    void WriteIni(const std::string& opciones, const std::string& linea0 = "") {
        test::WriteFile(install_.Ini(),
                        "[Opciones]\nm_IPPort=" + std::to_string(port_) + "\n" + opciones +
                            "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                            "m_ClientPort=" +
                            std::to_string(devicePort_) + "\nm_Conexion=1\n" + linea0 +
                            "[Linea1]\nm_ClientIPAddress=127.0.0.9\nm_Conexion=0\n");
    }
    test::Child& Start() {
        child_ = install_.Start({"--headless"}, install_.Environment());
        EXPECT_TRUE(child_->Started());
        return *child_;
    }
    std::string MainLog() const { return test::ReadFile(install_.MainLog()); }
    bool Scrape(int port, std::string& parsed) {
        return Capture(
            kParser + " http://127.0.0.1:" + std::to_string(port) + "/metrics 2>/dev/null", parsed);
    }
    // One scrape, parsed, by "sample{labels}" as the parser prints them.
    using Samples = std::map<std::string, double>;
    bool ScrapeSamples(int port, Samples& samples) {
        std::string parsed;
        if (!Scrape(port, parsed)) return false;
        samples.clear();
        std::istringstream lines(parsed);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t sample = line.find(' ', line.find(' ') + 1) + 1;
            const std::size_t value = line.rfind(' ');
            samples[line.substr(sample, value - sample)] = std::stod(line.substr(value + 1));
        }
        return true;
    }
    // As the parser prints them, sorted by name.
    std::string LineLabels() const {
        return "device=127.0.0.1:" + std::to_string(devicePort_) +
               ",line=0,listen=127.0.0.1:" + std::to_string(port_);
    }
    test::RelayInstall install_;
    int port_ = 0;
    int devicePort_ = 0;
    std::unique_ptr<test::Child> child_;
};

TEST_F(MetricsEndpointTest, ServesTheLoadedLinesWhileTheRelayRuns) {
    const int metricsPort = test::FreeLoopbackPort();
    WriteIni("m_PuertoMetricas=" + std::to_string(metricsPort) + "\nm_Hilos=3\n");
    test::Child& child = Start();

    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(metricsPort); }))
        << test::ReadFile(install_.Err());
    std::string parsed;
    ASSERT_TRUE(Scrape(metricsPort, parsed));
    const std::string labels = LineLabels();
    EXPECT_TRUE(Has(parsed, "qorvex_event_loops gauge qorvex_event_loops{} 3")) << parsed;
    EXPECT_NE(parsed.find("qorvex_line_state_code gauge qorvex_line_state_code{" + labels + "} "),
              std::string::npos)
        << parsed;
    EXPECT_NE(parsed.find("qorvex_line_device_reply_seconds_count{" + labels + "} "),
              std::string::npos);
    EXPECT_EQ(parsed.find("line=1"), std::string::npos) << "a disabled line is not served";
    EXPECT_NE(parsed.find("qorvex_open_fds gauge qorvex_open_fds{} "), std::string::npos);
    // The record follows the listening socket.
    EXPECT_TRUE(test::WaitFor([&] {
        return MainLog().find("METRICAS EN http://127.0.0.1:" + std::to_string(metricsPort) +
                              "/metrics") != std::string::npos;
    })) << MainLog();

    // Two paths, read only: GET and HEAD, nothing else.
    struct Case {
        const char* method;
        const char* path;
        const char* code;
    };
    for (const Case& c :
         {Case{"GET", "/other", "404"}, Case{"GET", "/metrics/x", "404"},
          Case{"HEAD", "/metrics", "200"}, Case{"HEAD", "/", "200"},
          Case{"POST", "/metrics", "405"}, Case{"POST", "/", "405"}, Case{"PUT", "/", "405"},
          Case{"DELETE", "/metrics", "405"}, Case{"OPTIONS", "/", "405"}}) {
        std::string code;
        Capture(std::string("curl -s -o /dev/null -w '%{http_code}' ") +
                    (std::string(c.method) == "HEAD" ? "-I" : std::string("-X ") + c.method) +
                    " http://127.0.0.1:" + std::to_string(metricsPort) + c.path,
                code);
        EXPECT_EQ(code, c.code) << c.method << " " << c.path;
    }

    // The relay goes on while the endpoint is read.
    EXPECT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));
    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0);
    EXPECT_FALSE(test::IsListening(metricsPort));
}

// Real libmodbus masters through the real binary: between two scrapes every
// counter of the line moves by exactly what the masters did, and what came in
// on one side went out on the other.
TEST_F(MetricsEndpointTest, CountersMoveByExactlyWhatTheMastersDid) {
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    devicePort_ = device.port();
    const int metricsPort = test::FreeLoopbackPort();
    // A coil offset, so that coil replies take the framed path back.
    WriteIni("m_PuertoMetricas=" + std::to_string(metricsPort) + "\n", "m_OffsetCoils=100\n");
    test::Child& child = Start();
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(metricsPort); }))
        << test::ReadFile(install_.Err());
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));

    const std::string labels = LineLabels();
    const auto line = [&](const std::string& name) { return name + "{" + labels + "}"; };
    Samples start;
    ASSERT_TRUE(ScrapeSamples(metricsPort, start));
    Samples before = start;
    Samples now;
    const auto moved = [&](const std::string& name) {
        return now.at(line(name)) - before.at(line(name));
    };

    // Three masters, each asking in turn: a read of 10 registers, a write of
    // 3 registers and a coil write.
    constexpr int kMasters = 3;
    constexpr int kRounds = 10;
    constexpr int kRequestBytes = 12 + 19 + 12;
    constexpr int kReplyBytes = (9 + 2 * 10) + 12 + 12;
    std::vector<test::ModbusMaster> masters;
    for (int i = 0; i < kMasters; ++i) {
        masters.push_back(test::ConnectModbusMaster(port_));
        ASSERT_TRUE(masters.back());
    }
    std::uint16_t registers[10];
    const std::uint16_t values[3] = {7, 8, 9};
    for (int round = 0; round < kRounds; ++round)
        for (auto& master : masters) {
            ASSERT_EQ(modbus_read_registers(master.get(), 0, 10, registers), 10)
                << modbus_strerror(errno);
            ASSERT_EQ(modbus_write_registers(master.get(), 20, 3, values), 3)
                << modbus_strerror(errno);
            ASSERT_EQ(modbus_write_bit(master.get(), round, 1), 1) << modbus_strerror(errno);
        }
    constexpr int kRequests = kMasters * kRounds * 3;

    ASSERT_TRUE(ScrapeSamples(metricsPort, now));
    EXPECT_EQ(moved("qorvex_line_requests_forwarded_total"), kRequests);
    EXPECT_EQ(moved("qorvex_line_requests_dropped_check_total"), 0);
    EXPECT_EQ(moved("qorvex_line_held_requests_dropped_total"), 0);
    EXPECT_EQ(now.at(line("qorvex_line_sessions_open")), kMasters);
    EXPECT_EQ(moved("qorvex_line_sessions_total"), kMasters);
    EXPECT_EQ(moved("qorvex_line_device_connects_total"), kMasters);
    EXPECT_EQ(moved("qorvex_line_device_connect_failures_total"), 0);
    // Every byte in from the masters went to the device, and back.
    EXPECT_EQ(moved("qorvex_line_master_received_bytes_total"), kRequests / 3 * kRequestBytes);
    EXPECT_EQ(moved("qorvex_line_device_sent_bytes_total"), kRequests / 3 * kRequestBytes);
    EXPECT_EQ(moved("qorvex_line_device_received_bytes_total"), kRequests / 3 * kReplyBytes);
    EXPECT_EQ(moved("qorvex_line_master_sent_bytes_total"), kRequests / 3 * kReplyBytes);
    // One reply time per request of a master that waits for each reply.
    EXPECT_EQ(moved("qorvex_line_device_reply_seconds_count"), kRequests);
    EXPECT_GT(moved("qorvex_line_device_reply_seconds_sum"), 0);
    // The parser sorts the labels, so le comes after device.
    const std::string infBucket = "qorvex_line_device_reply_seconds_bucket{" +
                                  labels.substr(0, labels.find(",line")) + ",le=+Inf" +
                                  labels.substr(labels.find(",line")) + "}";
    EXPECT_EQ(now.at(infBucket), now.at(line("qorvex_line_device_reply_seconds_count")));
    EXPECT_EQ(now.at(line("qorvex_line_state_code")), kEstadoCargada);
    // m_Hilos is missing: one loop per online CPU, all running.
    EXPECT_EQ(now.at("qorvex_event_loops{}"), sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(now.at("qorvex_open_fds{}"), 0);

    // A header that cannot frame a request is dropped and counted as such,
    // and the same master's next request goes through.
    before = now;
    test::RawMaster raw;
    ASSERT_TRUE(raw.Connect(port_));
    std::string bad = test::ReadRequest(1, 3, 0, 1);
    bad[4] = bad[5] = 0;
    ASSERT_TRUE(raw.Send(bad));
    ASSERT_TRUE(test::WaitFor([&] {
        return ScrapeSamples(metricsPort, now) &&
               moved("qorvex_line_requests_dropped_check_total") == 1;
    }));
    const std::string good = test::ReadRequest(2, 3, 0, 1);
    ASSERT_TRUE(raw.Send(good));
    EXPECT_EQ(raw.Read(11).size(), 11u);
    ASSERT_TRUE(ScrapeSamples(metricsPort, now));
    EXPECT_EQ(moved("qorvex_line_requests_forwarded_total"), 1);
    EXPECT_EQ(moved("qorvex_line_requests_dropped_check_total"), 1);
    EXPECT_EQ(moved("qorvex_line_master_received_bytes_total"), bad.size() + good.size());
    EXPECT_EQ(moved("qorvex_line_device_sent_bytes_total"), good.size());
    EXPECT_EQ(moved("qorvex_line_device_reply_seconds_count"), 1);

    // The sessions end with their masters; the totals stay.
    masters.clear();
    raw.Close();
    EXPECT_TRUE(test::WaitFor([&] {
        return ScrapeSamples(metricsPort, now) && now.at(line("qorvex_line_sessions_open")) == 0;
    }));
    before = start;
    EXPECT_EQ(moved("qorvex_line_sessions_total"), kMasters + 1);
    EXPECT_EQ(moved("qorvex_line_requests_forwarded_total"), kRequests + 1);
    EXPECT_EQ(moved("qorvex_line_device_reply_seconds_count"), kRequests + 1);

    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0);
}

TEST_F(MetricsEndpointTest, OffByDefault) {
    WriteIni("");
    Start();
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));
    EXPECT_EQ(MainLog().find("METRICAS"), std::string::npos) << MainLog();
}

// A client that sends its request one byte at a time, a byte every
// kGapMs, and connects again whenever the server closes on it: it holds one
// of the server's workers for as long as the server lets it.
class SlowClient {
  public:
    static constexpr int kGapMs = 300;

    explicit SlowClient(int port) : thread_([this, port] { Run(port); }) {}
    ~SlowClient() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    int Connections() const { return connections_.load(); }

  private:
    void Run(int port) {
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        std::unique_lock<std::mutex> guard(lock_);
        while (!stop_) {
            test::RawMaster client;
            if (client.Connect(port)) ++connections_;
            for (std::size_t i = 0; i < request.size() && !stop_; ++i) {
                // Pacing, not synchronisation: the stop request cuts it short.
                wake_.wait_for(guard, std::chrono::milliseconds(kGapMs));
                if (!client.Send(request.substr(i, 1))) break;
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Many connections that send nothing, or one byte and then nothing, and
// two clients that trickle their requests leave the endpoint free for a
// scrape: curl, started after all of them, gets the whole exposition well
// before the clients would have let go of a server that waited 30 s for a
// request, or held a worker for seconds per connection.
class MetricsHeldConnectionsTest : public MetricsEndpointTest,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(MetricsHeldConnectionsTest, ScrapesAnswerWhileIdleAndSlowClientsHoldConnections) {
    const std::string sent = GetParam();
    const int metricsPort = test::FreeLoopbackPort();
    WriteIni("m_PuertoMetricas=" + std::to_string(metricsPort) + "\n");
    test::Child& child = Start();
    // The record follows the last setting of the listening socket.
    ASSERT_TRUE(test::WaitFor([&] { return MainLog().find("METRICAS EN") != std::string::npos; }))
        << test::ReadFile(install_.Err());

    constexpr int kIdle = 224;
    std::vector<test::RawMaster> idle(kIdle);
    for (test::RawMaster& connection : idle) {
        ASSERT_TRUE(connection.Connect(metricsPort));
        if (!sent.empty()) {
            ASSERT_TRUE(connection.Send(sent));
        }
    }
    SlowClient slowA(metricsPort);
    SlowClient slowB(metricsPort);
    ASSERT_TRUE(test::WaitFor([&] { return slowA.Connections() > 0 && slowB.Connections() > 0; }));

    const std::string result = install_.File("curl-result");
    const std::string body = install_.File("curl-body");
    ASSERT_EQ(std::system(("curl -s --max-time 60 -o " + body +
                           " -w '%{http_code} %{time_total}' http://127.0.0.1:" +
                           std::to_string(metricsPort) + "/metrics > " + result + " &")
                              .c_str()),
              0);
    // A scrape took 28 s under the limits this guards against, 1.5 s now.
    EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(result).rfind("200 ", 0) == 0; },
                              std::chrono::seconds(20)))
        << "curl: " << test::ReadFile(result);
    std::printf("scrape beside %d connections that sent %zu byte(s) and 2 slow clients: %s s\n",
                kIdle, sent.size(), test::ReadFile(result).substr(4).c_str());
    EXPECT_NE(test::ReadFile(body).find("qorvex_open_fds "), std::string::npos);

    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, MetricsHeldConnectionsTest, ::testing::Values("", "G"),
                         [](const auto& info) {
                             return std::string(info.param).empty() ? "Silent" : "OneByteEach";
                         });

// Three lines that each meet one event the relay counts, caused here the
// way it happens on site: a master that is not on the allow-list, a shared
// line whose device stays silent past m_TiempoRespuesta (and whose queue
// fills), and a master that speaks clear text to a TLS line. Each counter
// moves by what happened, on its own line only.
TEST_F(MetricsEndpointTest, EventCountersMoveAsTheEventsHappen) {
    test::TestPki pki;
    ASSERT_TRUE(pki.Ok()) << pki.Error();
    test::FakeDeviceOptions silentOptions;
    silentOptions.responder = [](const std::string&) { return std::string(); };
    test::FakeDevice silent(silentOptions);
    ASSERT_TRUE(silent.Start());
    const int metricsPort = test::FreeLoopbackPort();
    const std::string device = std::to_string(devicePort_);
    test::WriteFile(
        install_.Ini(),
        "[Opciones]\nm_IPPort=" + std::to_string(port_) +
            "\nm_PuertoMetricas=" + std::to_string(metricsPort) +
            "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
            device +
            "\nm_Conexion=1\nm_MaestrosPermitidos=127.0.0.2\n"
            "[Linea1]\nm_ListenIPAddress=127.0.0.3\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
            std::to_string(silent.port()) +
            "\nm_Conexion=1\nm_ConexionCompartida=1\nm_TiempoRespuesta=300\nm_MaxCola=1\n"
            "[Linea2]\nm_ListenIPAddress=127.0.0.4\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
            device + "\nm_Conexion=1\nm_TLS=1\nm_Certificado=" + pki.Cert("server") +
            "\nm_ClavePrivada=" + pki.Key("server") + "\nm_CA=" + pki.Ca() + "\n");
    test::Child& child = Start();
    ASSERT_TRUE(test::WaitFor([&] { return MainLog().find("METRICAS EN") != std::string::npos; }))
        << MainLog();
    const auto labels = [&](int line, const char* listen, int target) {
        return "device=127.0.0.1:" + std::to_string(target) + ",line=" + std::to_string(line) +
               ",listen=" + listen + ":" + std::to_string(port_);
    };
    const std::string line0 = labels(0, "127.0.0.1", devicePort_);
    const std::string line1 = labels(1, "127.0.0.3", silent.port());
    const std::string line2 = labels(2, "127.0.0.4", devicePort_);
    const std::string refusedAllowList =
        "qorvex_line_masters_refused_total{" + line0 + ",reason=allow_list}";
    Samples now;
    const auto value = [&](const std::string& sample) {
        const auto found = now.find(sample);
        return found == now.end() ? -1.0 : found->second;
    };
    ASSERT_TRUE(test::WaitFor([&] {
        return test::IsListening(port_) && ScrapeSamples(metricsPort, now) &&
               value(refusedAllowList) == 0;
    })) << MainLog();

    test::RawMaster stranger;
    ASSERT_TRUE(stranger.Connect(port_));
    EXPECT_TRUE(stranger.WaitClosed());

    test::RawMaster waiting = ConnectTo("127.0.0.3", port_);
    ASSERT_GE(waiting.fd(), 0);
    ASSERT_TRUE(waiting.Send(test::ReadRequest(7, 3, 0, 1)));
    const std::string answer = waiting.Read(9);
    ASSERT_EQ(answer.size(), 9u);
    EXPECT_EQ(static_cast<unsigned char>(answer[7]), 0x83);
    EXPECT_EQ(answer[8], 0x0B);

    // With the connection up, three at once: one goes out, one waits (the
    // master's share of m_MaxCola=1) and the third finds the queue full.
    // Three blocks, so that none rides on another.
    ASSERT_TRUE(waiting.Send(test::ReadRequest(10, 3, 0, 1) + test::ReadRequest(11, 3, 1, 1) +
                             test::ReadRequest(12, 3, 2, 1)));
    std::map<int, int> codes;
    for (int i = 0; i < 3; ++i) {
        const std::string reply = waiting.Read(9);
        ASSERT_EQ(reply.size(), 9u) << i;
        ++codes[static_cast<unsigned char>(reply[8])];
    }
    EXPECT_EQ(codes, (std::map<int, int>{{0x0A, 1}, {0x0B, 2}}));

    test::RawMaster clear = ConnectTo("127.0.0.4", port_);
    ASSERT_GE(clear.fd(), 0);
    ASSERT_TRUE(clear.Send(test::ReadRequest(8, 3, 0, 1)));
    EXPECT_TRUE(clear.WaitClosed());

    const std::string timeouts1 = "qorvex_line_device_timeouts_total{" + line1 + "}";
    const std::string unavailable1 = "qorvex_line_answers_unavailable_total{" + line1 + "}";
    const std::string tls2 = "qorvex_line_tls_handshake_failures_total{" + line2 + "}";
    EXPECT_TRUE(test::WaitFor([&] {
        return ScrapeSamples(metricsPort, now) && value(refusedAllowList) == 1 &&
               value(timeouts1) == 3 && value(unavailable1) == 1 && value(tls2) == 1;
    })) << refusedAllowList
        << "=" << value(refusedAllowList) << " " << timeouts1 << "=" << value(timeouts1) << " "
        << unavailable1 << "=" << value(unavailable1) << " " << tls2 << "=" << value(tls2);
    // Nowhere else.
    EXPECT_EQ(value("qorvex_line_device_timeouts_total{" + line0 + "}"), 0);
    EXPECT_EQ(value("qorvex_line_device_timeouts_total{" + line2 + "}"), 0);
    EXPECT_EQ(value("qorvex_line_tls_handshake_failures_total{" + line0 + "}"), 0);
    EXPECT_EQ(value("qorvex_line_tls_handshake_failures_total{" + line1 + "}"), 0);
    for (const std::string& line : {line1, line2})
        EXPECT_EQ(value("qorvex_line_masters_refused_total{" + line + ",reason=allow_list}"), 0);

    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0) << test::ReadFile(install_.Err());
}

// Lines of every kind for the status page: one running, one whose listening
// address is not an address (bind fails; it also carries HTML characters),
// one with a certificate file that does not exist (a configuration error),
// and one running whose target text is a script tag.
class StatusPageTest : public MetricsEndpointTest {
  protected:
    void StartLines() {
        metricsPort_ = test::FreeLoopbackPort();
        const std::string device = std::to_string(devicePort_);
        test::WriteFile(install_.Ini(),
                        "[Opciones]\nm_IPPort=" + std::to_string(port_) +
                            "\nm_PuertoMetricas=" + std::to_string(metricsPort_) +
                            "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                            "m_ClientPort=" +
                            device +
                            "\nm_Conexion=1\n"
                            "[Linea1]\nm_ListenIPAddress=<b>x&y\nm_ClientIPAddress=127.0.0.1\n"
                            "m_ClientPort=" +
                            device +
                            "\nm_Conexion=1\n"
                            "[Linea2]\nm_ListenIPAddress=127.0.0.5\nm_ClientIPAddress=127.0.0.1\n"
                            "m_ClientPort=" +
                            device +
                            "\nm_Conexion=1\nm_TLS=1\nm_Certificado=/nonexistent/<relay>.pem\n"
                            "m_ClavePrivada=/nonexistent/relay.key\nm_CA=/nonexistent/ca.pem\n"
                            "[Linea3]\nm_ListenIPAddress=127.0.0.6\nm_ClientIPAddress=<script>"
                            "alert(1)</script>\n"
                            "m_ClientPort=502\nm_Conexion=1\n");
        Start();
        ASSERT_TRUE(test::WaitFor([&] {
            return MainLog().find("METRICAS EN") != std::string::npos &&
                   MainLog().find("IMPOSIBLE BIND") != std::string::npos;
        })) << MainLog();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(metricsPort_) + "/"; }
    int metricsPort_ = 0;
};

TEST_F(StatusPageTest, ShowsEveryLineWithItsStateAddressesAndLastFailure) {
    StartLines();
    std::string page;
    ASSERT_TRUE(test::WaitFor([&] {
        return Capture("curl -s -i --max-time 5 " + Url(), page) &&
               page.find("TAREA CARGADA") != std::string::npos;
    })) << page;
    const std::string port = std::to_string(port_);
    const std::string device = std::to_string(devicePort_);
    for (const std::string& expected : std::vector<std::string>{
             // Headers: HTML in UTF-8, and nothing but its own style may run.
             std::string("Content-Type: text/html; charset=utf-8"),
             std::string("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'"),
             std::string("<meta http-equiv=\"refresh\" content=\"5\">"),
             std::string(
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
             // Line 0 runs.
             "Línea 0", "127.0.0.1:" + port, "127.0.0.1:" + device,
             // Line 1 cannot bind its "address"; its text arrives escaped.
             "Línea 1", "&lt;b&gt;x&amp;y:" + port,
             "ERROR " + std::to_string(EADDRNOTAVAIL) + " &lt;IMPOSIBLE BIND PUERTO " + port +
                 " en &lt;b&gt;x&amp;y&gt;",
             // Line 2's certificate is missing.
             "Línea 2", "127.0.0.5:" + port, "ERROR &lt;CONFIGURACION DE SEGURIDAD&gt;",
             "/nonexistent/&lt;relay&gt;.pem",
             // Line 3 runs, its target text shown, not run.
             "Línea 3", "127.0.0.6:" + port, "&lt;script&gt;alert(1)&lt;/script&gt;:502",
             std::string("Respuesta p99")}) {
        EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n" << page;
    }
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>x&y"), std::string::npos) << page;
    // Two lines listen, two are in error.
    std::size_t ok = 0, error = 0;
    for (std::size_t at = 0; (at = page.find("<article class=\"ok\">", at)) != std::string::npos;
         ++at)
        ++ok;
    for (std::size_t at = 0; (at = page.find("<article class=\"error\">", at)) != std::string::npos;
         ++at)
        ++error;
    EXPECT_EQ(ok, 2u) << page;
    EXPECT_EQ(error, 2u) << page;
    std::size_t errors = 0;
    for (std::size_t at = 0; (at = page.find(">ERROR</span>", at)) != std::string::npos; ++at)
        ++errors;
    EXPECT_EQ(errors, 2u) << page;
}

// A running line's last failure is usually its device's: a connect the
// device refuses shows on the page with its error number.
TEST_F(MetricsEndpointTest, StatusPageShowsTheDevicesRefusalAsTheLastFailure) {
    const int metricsPort = test::FreeLoopbackPort();
    WriteIni("m_PuertoMetricas=" + std::to_string(metricsPort) + "\n");  // nothing on devicePort_
    Start();
    ASSERT_TRUE(test::WaitFor([&] { return MainLog().find("METRICAS EN") != std::string::npos; }))
        << test::ReadFile(install_.Err());
    test::RawMaster master;
    ASSERT_TRUE(test::WaitFor([&] { return master.Connect(port_); }));
    master.Send(std::string("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12));
    const std::string expected = "ERROR " + std::to_string(ECONNREFUSED) +
                                 " &lt;CONEXION CON EL EQUIPO 127.0.0.1:" +
                                 std::to_string(devicePort_) + "&gt;";
    std::string page;
    EXPECT_TRUE(test::WaitFor([&] {
        return Capture("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(metricsPort) + "/",
                       page) &&
               page.find(expected) != std::string::npos;
    })) << page;
}

// The PNG's width and height, from its IHDR chunk; 0 when it is not a PNG.
std::pair<int, int> PngSize(const std::string& path) {
    const std::string png = test::ReadFile(path);
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

// Headless Chromium's path, or empty when it is not installed.
std::string Chromium() {
    std::string chromium;
    if (!Capture("command -v chromium || command -v chromium-browser", chromium)) return {};
    chromium.erase(chromium.find_last_not_of("\n") + 1);
    return chromium;
}

// A screenshot of url, width x height, into png; its profile and log go to
// dir. True when Chromium ended well and the PNG has that size.
::testing::AssertionResult Screenshot(const std::string& chromium, const std::string& url,
                                      const std::string& png, int width, int height,
                                      const std::string& dir) {
    const std::string log = dir + "/chromium.log";
    const std::string command =
        "timeout 60 " + chromium +
        " --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run"
        " --user-data-dir=" +
        dir + "/chromium-" + std::to_string(width) + " --window-size=" + std::to_string(width) +
        "," + std::to_string(height) + " --screenshot=" + png + " " + url + " > " + log + " 2>&1";
    if (std::system(command.c_str()) != 0)
        return ::testing::AssertionFailure() << test::ReadFile(log);
    if (PngSize(png) != std::make_pair(width, height))
        return ::testing::AssertionFailure() << png << " is not " << width << "x" << height;
    return ::testing::AssertionSuccess();
}

// The page as a browser draws it, on a phone and on a desktop: headless
// Chromium takes a screenshot of each. Set QORVEX_SCREENSHOT_DIR to keep
// them for a look.
TEST_F(StatusPageTest, RendersInABrowser) {
    const std::string chromium = Chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh test installs it)";
    StartLines();
    ASSERT_TRUE(test::WaitFor([&] {
        std::string page;
        return Capture("curl -s --max-time 5 " + Url(), page) &&
               page.find("TAREA CARGADA") != std::string::npos;
    }));
    struct Size {
        const char* name;
        int width;
        int height;
    };
    for (const Size& size : {Size{"phone", 412, 1400}, Size{"desktop", 1280, 800}}) {
        const std::string png = install_.File(std::string("status-") + size.name + ".png");
        EXPECT_TRUE(Screenshot(chromium, Url(), png, size.width, size.height, install_.root()))
            << size.name;
        if (const char* keep = std::getenv("QORVEX_SCREENSHOT_DIR"))
            fs::copy_file(png, std::string(keep) + "/status-" + size.name + ".png",
                          fs::copy_options::overwrite_existing);
    }
}

// A port already taken costs the metrics, not the relay: the main log says
// so once with the error number, and the endpoint comes up by itself once
// the port is free.
TEST_F(MetricsEndpointTest, TakenPortIsLoggedAndBoundOnceFreed) {
    const int metricsPort = test::FreeLoopbackPort();
    int holder = HoldPort(metricsPort);
    ASSERT_GE(holder, 0);

    WriteIni("m_PuertoMetricas=" + std::to_string(metricsPort) + "\n");
    test::Child& child = Start();
    const std::string failure =
        "ERROR " + std::to_string(EADDRINUSE) +
        " <NO SE PUEDEN SERVIR LAS METRICAS EN 127.0.0.1:" + std::to_string(metricsPort) + ">";
    EXPECT_TRUE(test::WaitFor([&] { return MainLog().find(failure) != std::string::npos; }))
        << MainLog();
    EXPECT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));
    close(holder);

    const std::string bound =
        "METRICAS EN http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics";
    EXPECT_TRUE(test::WaitFor([&] { return MainLog().find(bound) != std::string::npos; },
                              std::chrono::milliseconds(kMetricsFirstRetryMs + 10000)))
        << MainLog();
    std::string parsed;
    EXPECT_TRUE(Scrape(metricsPort, parsed));
    EXPECT_NE(parsed.find("qorvex_line_state_code"), std::string::npos) << parsed;
    const std::string log = MainLog();
    EXPECT_EQ(log.find(failure), log.rfind(failure)) << "one record per episode\n" << log;

    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0);
    EXPECT_FALSE(test::IsListening(metricsPort));
}

// An address that is not a dotted IPv4 one is refused when [Opciones] is
// read: one record naming the key and the value, no endpoint, no retries,
// and the relay runs.
TEST_F(MetricsEndpointTest, AddressThatCanNeverBeServedIsLogged) {
    WriteIni("m_PuertoMetricas=" + std::to_string(test::FreeLoopbackPort()) +
             "\nm_DireccionMetricas=localhost\n");
    test::Child& child = Start();
    EXPECT_TRUE(test::WaitFor([&] {
        return MainLog().find(
                   "ERROR <CONFIGURACION> Opciones: m_DireccionMetricas=localhost no "
                   "valido") != std::string::npos;
    })) << MainLog();
    EXPECT_NE(MainLog().find("no se sirven las metricas"), std::string::npos) << MainLog();
    EXPECT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));
    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0);
}

}  // namespace

namespace {

// Names with the characters that HTML and the exposition format give a
// meaning, in Windows-1252 as the file holds them (E9 is "é", F3 "ó").
constexpr char kLineName[] = "Bombeo <Norte> \"2\" caf\xE9";
constexpr char kTargetName[] = "Pozo & \"sur\" <3> \xE9";
constexpr char kOtherName[] = "Dep\xF3sito";

// promtool's own lint of an exposition: empty when it passes, else what it
// said; nullopt when promtool is not installed.
std::optional<std::string> PromtoolProblems(const std::string& exposition,
                                            const test::TempDir& dir) {
    std::string path;
    if (!Capture("command -v promtool", path) || path.empty()) return std::nullopt;
    test::WriteFile(dir.File("promtool.txt"), exposition);
    std::string said;
    if (Capture("promtool check metrics < " + dir.File("promtool.txt") + " 2>&1", said)) return "";
    return said.empty() ? std::string("promtool failed") : said;
}

// A named line that shares its device and routes units to a named RTU bus,
// and a second named line that refuses every master: each name shows, as
// the file writes it, beside the number on the status lines, escaped on the
// page, as a label on every series, and beside "Linea <n>" in the main log.
// The bus has a unit that answers and one set apart, so the page shows both.
TEST(NamesTest, ShowOnTheStatusLinesThePageTheMetricsAndTheMainLog) {
    test::RelayInstall install;
    test::PtyPair pty(install.Dir("pty"));
    ASSERT_TRUE(pty.Start()) << "socat did not make the pseudo-terminal pair";
    test::RtuSlave bus({1, 2});
    ASSERT_TRUE(bus.StartTty(pty.a()));
    bus.SetSilent(2, true);
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    const int port = test::FreeLoopbackPort();
    const int metrics = test::FreeLoopbackPort();
    test::WriteFile(
        install.Ini(),
        "[Opciones]\nm_IPPort=" + std::to_string(port) +
            "\nm_PuertoMetricas=" + std::to_string(metrics) + "\n[Linea0]\nm_Nombre=" + kLineName +
            "\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
            std::to_string(own.port()) +
            "\nm_Conexion=1\nm_ConexionCompartida=1\nm_RutasUnidad=1-2:Destino0\n"
            "[Linea1]\nm_Nombre=" +
            kOtherName +
            "\nm_ListenIPAddress=127.0.0.2\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
            std::to_string(own.port()) +
            "\nm_Conexion=1\nm_MaestrosPermitidos=127.0.0.9\n"
            "[Destino0]\nm_Nombre=" +
            kTargetName + "\nm_Tipo=rtu\nm_PuertoSerie=" + pty.b() +
            "\nm_Velocidad=38400\nm_Formato=8N1\nm_TiempoRespuesta=300\nm_FallosUnidad=1\n"
            "m_ReintentoUnidad=600000\n");
    std::unique_ptr<test::Child> child = install.Start();
    ASSERT_TRUE(child->Started());
    ASSERT_TRUE(test::WaitFor([&] {
        return test::IsListening(port) && test::IsListening(metrics);
    })) << test::ReadFile(install.MainLog());

    // Unit 1 answers; unit 2 leaves its one attempt unanswered and is set
    // apart. A master of line 1 is refused.
    test::ModbusMaster master;
    ASSERT_TRUE(test::WaitFor([&] {
        return (master = test::ConnectModbusMaster(port)) != nullptr;
    })) << test::ReadFile(install.MainLog());
    std::uint16_t value = 0;
    modbus_set_slave(master.get(), 1);
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), 1);
    modbus_set_slave(master.get(), 2);
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), -1);
    test::RawMaster refused = ConnectTo("127.0.0.2", port);
    ASSERT_TRUE(test::WaitFor([&] {
        return test::ReadFile(install.MainLog()).find("MAESTRO RECHAZADO") != std::string::npos;
    })) << test::ReadFile(install.MainLog());
    EXPECT_NE(
        test::ReadFile(install.MainLog()).find(std::string(" Linea 1 (") + kOtherName + "): "),
        std::string::npos)
        << test::ReadFile(install.MainLog());

    // The status lines, as the headless run prints them (in UTF-8, as the
    // window's list shows them once decoded).
    ASSERT_TRUE(test::WaitFor([&] {
        const std::string out = test::ReadFile(install.Out());
        return out.find(" 0 (Bombeo <Norte> \"2\" caf\xC3\xA9)|[127.0.0.1:" + std::to_string(port) +
                        "]>>[127.0.0.1:") != std::string::npos &&
               out.find(" 1 (Dep\xC3\xB3sito)|[127.0.0.2:") != std::string::npos &&
               out.find(" D0 (Pozo & \"sur\" <3> \xC3\xA9)|[rtu ") != std::string::npos;
    })) << test::ReadFile(install.Out());

    // The metrics: UTF-8, a quote escaped, every series of each section named.
    std::string exposition;
    ASSERT_TRUE(
        Capture("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(metrics) + "/metrics",
                exposition));
    const std::string lineLabel = "line=\"0\",name=\"Bombeo <Norte> \\\"2\\\" caf\xC3\xA9\",";
    const std::string targetLabel = "target=\"Destino0\",name=\"Pozo & \\\"sur\\\" <3> \xC3\xA9\",";
    std::istringstream samples(exposition);
    std::size_t line0 = 0, destino0 = 0;
    for (std::string sample; std::getline(samples, sample);) {
        if (sample.find("{line=\"0\"") != std::string::npos) {
            ++line0;
            EXPECT_NE(sample.find(lineLabel), std::string::npos) << sample;
        }
        if (sample.find("{target=\"Destino0\"") != std::string::npos) {
            ++destino0;
            EXPECT_NE(sample.find(targetLabel), std::string::npos) << sample;
        }
    }
    EXPECT_GT(line0, 20u) << exposition;
    EXPECT_GT(destino0, 20u) << exposition;
    for (const std::string& expected :
         {"qorvex_line_queue_capacity{" + lineLabel + "listen=\"127.0.0.1:" + std::to_string(port) +
              "\",device=\"127.0.0.1:" + std::to_string(own.port()) + "\"} 256\n",
          "qorvex_target_unit_up{" + targetLabel + "unit=\"2\"} 0\n",
          "qorvex_target_unit_up{" + targetLabel + "unit=\"1\"} 1\n",
          "qorvex_target_queue_capacity{" + targetLabel + "kind=\"rtu\",device=\"" + pty.b() +
              "\"} 256\n",
          std::string("qorvex_line_state_code{line=\"1\",name=\"Dep\xC3\xB3sito\",")})
        EXPECT_NE(exposition.find(expected), std::string::npos) << expected << exposition;
    // The unshared line has no queue series.
    EXPECT_EQ(exposition.find("qorvex_line_queue_depth{line=\"1\""), std::string::npos);
    // Every sample parses, and promtool has nothing to say.
    test::TempDir dir;
    test::WriteFile(dir.File("metrics.txt"), exposition);
    std::string parsed;
    EXPECT_TRUE(Capture(kParser + " < " + dir.File("metrics.txt"), parsed)) << exposition;
    if (const std::optional<std::string> problems = PromtoolProblems(exposition, dir)) {
        EXPECT_EQ(*problems, "") << exposition;
    }

    // The page: each card with its name escaped, its kind, and the bus's units.
    std::string page;
    ASSERT_TRUE(
        Capture("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(metrics) + "/", page));
    for (const std::string& expected : {
             std::string("Línea 0 <span class=\"name\">Bombeo &lt;Norte&gt; &quot;2&quot; "
                         "caf\xC3\xA9</span>"),
             std::string("Línea 1 <span class=\"name\">Dep\xC3\xB3sito</span>"),
             std::string("Destino0 <span class=\"name\">Pozo &amp; &quot;sur&quot; &lt;3&gt; "
                         "\xC3\xA9</span>"),
             std::string("<span>Tipo</span><b>compartida, rutas</b>"),
             std::string("<span>Tipo</span><b>simple</b>"),
             std::string("<span>Tipo</span><b>rtu</b>"),
             std::string("<dt>Maestros conectados</dt><dd>1</dd>"),
             std::string("<dt>En cola</dt><dd>0 de 256</dd>"),
             std::string("(se reinician con la línea)"),
             std::string("(se reinician con el destino)"),
             std::string("<tr><td>1</td><td class=\"up\">responde</td>"),
             std::string("<tr><td>2</td><td class=\"down\">caída</td>"),
         })
        EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n" << page;
    EXPECT_EQ(page.find("<Norte>"), std::string::npos);
    EXPECT_EQ(page.find("<3>"), std::string::npos);

    // With QORVEX_SCREENSHOT_DIR set, the page as a desktop browser draws
    // it is kept there as status-page.png.
    const char* keep = std::getenv("QORVEX_SCREENSHOT_DIR");
    const std::string chromium = Chromium();
    if (keep != nullptr && !chromium.empty()) {
        EXPECT_TRUE(Screenshot(chromium, "http://127.0.0.1:" + std::to_string(metrics) + "/",
                               std::string(keep) + "/status-page.png", 1280, 1560, install.root()));
    }

    master.reset();
    ASSERT_TRUE(child->Signal(SIGTERM));
    ASSERT_TRUE(child->WaitExit());
    EXPECT_EQ(child->ExitStatus(), 0);
}

// The process figures that exporters carry: the version, the start time, and
// the outcome of the last reload, which a taken reload moves on and a
// refused one marks 0 while keeping the time of the last one taken.
TEST_F(MetricsEndpointTest, BuildStartAndReloadOutcomeAreServed) {
    const int metricsPort = test::FreeLoopbackPort();
    const double startedAfter = static_cast<double>(std::time(nullptr));
    WriteIni("m_PuertoMetricas=" + std::to_string(metricsPort) + "\n");
    test::Child& child = Start();
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(metricsPort); }))
        << test::ReadFile(install_.Err());
    // The parser prints 6 digits; times need all of theirs, so they are
    // read from the exposition itself.
    const auto scrape = [&](Samples& samples) {
        if (!test::WaitFor([&] { return ScrapeSamples(metricsPort, samples); })) return false;
        std::string text;
        if (!Capture(
                "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics",
                text))
            return false;
        for (const char* name : {"process_start_time_seconds",
                                 "qorvex_config_last_reload_success_timestamp_seconds"}) {
            const std::size_t at = text.find(std::string("\n") + name + " ");
            if (at == std::string::npos) return false;
            samples[std::string(name) + "{}"] = std::stod(text.substr(at + std::strlen(name) + 2));
        }
        return true;
    };
    Samples first;
    ASSERT_TRUE(scrape(first));
    std::string version;
    ASSERT_TRUE(Capture(install_.exe() + " --version", version));
    version = version.substr(version.find(' ') + 1);
    version.erase(version.find_last_not_of("\n") + 1);
    EXPECT_EQ(first["qorvex_build_info{version=" + version + "}"], 1) << version;
    const double started = first["process_start_time_seconds{}"];
    EXPECT_GE(started, startedAfter - 1);
    EXPECT_LE(started, static_cast<double>(std::time(nullptr)) + 1);
    EXPECT_EQ(first["qorvex_config_last_reload_successful{}"], 1);
    EXPECT_GE(first["qorvex_config_last_reload_success_timestamp_seconds{}"], started);
    const double startLoaded = first["qorvex_config_last_reload_success_timestamp_seconds{}"];

    struct Step {
        const char* what;
        std::string linea0;  // what Linea0 gets after its keys
        const char* record;
        bool taken;
    };
    const std::vector<Step> steps = {
        {"a name added: taken, the line restarts", "m_Nombre=Norte\n", "RECARGA: ", true},
        {"an unknown key: refused", "m_Nombre=Sur\nm_NoExiste=1\n", "RECARGA RECHAZADA", false},
    };
    double lastTaken = startLoaded;
    const auto count = [this](const char* record) {
        std::size_t n = 0;
        const std::string log = MainLog();
        for (std::size_t at = 0; (at = log.find(record, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t before = count(step.record);
        WriteIni("m_PuertoMetricas=" + std::to_string(metricsPort) + "\n", step.linea0);
        ASSERT_TRUE(child.Signal(SIGHUP));
        ASSERT_TRUE(test::WaitFor([&] { return count(step.record) > before; })) << MainLog();
        Samples now;
        ASSERT_TRUE(scrape(now));
        EXPECT_EQ(now["qorvex_config_last_reload_successful{}"], step.taken ? 1 : 0);
        const double taken = now["qorvex_config_last_reload_success_timestamp_seconds{}"];
        if (step.taken) {
            EXPECT_GT(taken, lastTaken);
        } else {
            EXPECT_EQ(taken, lastTaken);
        }
        lastTaken = taken;
        EXPECT_EQ(now["process_start_time_seconds{}"], started);
    }
    // The name the taken file gave is on the line's series; the refused
    // one's is not.
    Samples last;
    ASSERT_TRUE(scrape(last));
    EXPECT_EQ(last.count("qorvex_line_state_code{device=127.0.0.1:" + std::to_string(devicePort_) +
                         ",line=0,listen=127.0.0.1:" + std::to_string(port_) + ",name=Norte}"),
              1u);
    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitExit());
}

}  // namespace
