/*
 * Runs relay listeners inside the test process and takes them down again. SetUp points the global
 * event log at the test's own directory and installs two counting callbacks. A listener is built
 * on loopback addresses, adjusted while still idle, then started and polled until it is up. Listen
 * keeps what it makes in listeners_; TearDown stops and destroys those first, and only then
 * removes the callbacks, which point into the fixture, and clears the log directory.
 */
#include "tests/support/listener_fixture.h"

#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "relay/io/session_loops.h"
#include "tests/support/master.h"
#include "tests/support/traces.h"

namespace test {

RelayTimings FastTimings(int idleMs) {
    RelayTimings timings;
    timings.sessionIdleTimeoutMs = idleMs;
    timings.listenRetryMs = kFastListenRetryMs;
    timings.stopWaitMs = kFastStopWaitMs;
    timings.stopGraceMs = kFastStopGraceMs;
    return timings;
}

void ListenerFixture::SetUp() {
    // On failure ASSERT_TRUE leaves SetUp here; GoogleTest then skips the test body but still
    // calls TearDown.
    ASSERT_TRUE(SessionLoops::Start());  // process-wide, as in the program
    g_EventosFile.m_Directorio = dir_.path();
    WM_REFRESH_STATUS.Install([this] { ++sent_; }, [this] { ++posted_; });
}

void ListenerFixture::TearDown() {
    StopListeners();
    WM_REFRESH_STATUS.Uninstall();
    g_EventosFile.m_Directorio.clear();
}

std::unique_ptr<CModTCP_Server> ListenerFixture::MakeListener(int port, int devicePort, int linea,
                                                              int level,
                                                              const RelayTimings& timings) {
    auto server = std::make_unique<CModTCP_Server>(timings);
    server->m_ListenIPAddress = "127.0.0.1";
    server->m_IPPort = port;
    server->m_ClientIPAddress = "127.0.0.1";
    server->m_ClientPort = devicePort;
    server->m_NumLinea = linea;
    server->SetModoDesarrollo(level);
    return server;
}

bool ListenerFixture::StartListening(CModTCP_Server& server) {
    server.Start();
    server.Go();
    // A UDP line has no listen state: its socket is bound and read.
    return WaitFor([&] {
        // Only the low 16 bits are looked up as the port: 0x101F6 is searched for as 0x01F6, which
        // is 502.
        return server.Udp() ? server.m_DatagramsServed.load()
                            : IsListening(server.m_IPPort & 0xFFFF);
    });
}

void ListenerFixture::StopAndWait(CModTCP_Server& server) {
    server.Stop();
    server.WaitStopped();
}

CModTCP_Server& ListenerFixture::Listen(int devicePort, int linea, int level,
                                        const RelayTimings& timings,
                                        const std::function<void(CModTCP_Server&)>& configure,
                                        int port) {
    listeners_.push_back(
        MakeListener(port != 0 ? port : FreeLoopbackPort(), devicePort, linea, level, timings));
    // The vector holds pointers, so this reference survives later Listen calls and ends with
    // StopListeners.
    CModTCP_Server& server = *listeners_.back();
    if (configure) configure(server);
    // EXPECT rather than ASSERT, which cannot return a value: a listener that never comes up fails
    // the test, yet the reference is still returned.
    EXPECT_TRUE(StartListening(server));
    return server;
}

void ListenerFixture::StopListeners() {
    for (auto& server : listeners_) StopAndWait(*server);
    listeners_.clear();
}

std::vector<std::string> ListenerFixture::ServerTraces(int linea) const {
    return Traces(LineFile(linea), kServerTraceTag);
}

std::vector<std::string> ListenerFixture::SessionTraces(int linea) const {
    return Traces(LineFile(linea), kSessionTraceTag);
}

}  // namespace test
