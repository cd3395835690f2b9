// A fixture for tests of listeners in this process: the session loops
// running, the event log pointed at a fresh directory, the status
// notifications counted, and loopback listeners toward a device port that
// are stopped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/master/server.h"
#include "relay/io/timings.h"
#include "tests/support/test_env.h"

namespace test {

// Timings short enough for tests: a failed listen is retried after 200 ms,
// a stop waits 5 s at the most for the sessions and gives them 50 ms to end.
inline constexpr int kFastListenRetryMs = 200;
inline constexpr int kFastStopWaitMs = 5000;
inline constexpr int kFastStopGraceMs = 50;
RelayTimings FastTimings(int idleMs = kSessionIdleTimeoutMs);

class ListenerFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A listener on 127.0.0.1:port toward 127.0.0.1:devicePort as line linea,
    // with traces at level; not started, and owned by the caller.
    static std::unique_ptr<CModTCP_Server> MakeListener(int port, int devicePort, int linea,
                                                        int level, const RelayTimings& timings);
    // Starts server and waits until its port listens.
    static bool StartListening(CModTCP_Server& server);
    static void StopAndWait(CModTCP_Server& server);

    // A listener as MakeListener makes it (on a free port when port is 0),
    // then given to configure, then started; the fixture owns it and stops
    // it when the test ends.
    CModTCP_Server& Listen(int devicePort, int linea, int level, const RelayTimings& timings,
                           const std::function<void(CModTCP_Server&)>& configure = {},
                           int port = 0);
    // Stops and destroys the listeners Listen made.
    void StopListeners();

    std::string LineFile(int linea) const { return dir_.File(DayLogName(linea)); }
    std::string MainLogFile() const { return dir_.File(DayLogName(-1)); }
    std::vector<std::string> ServerTraces(int linea) const;
    std::vector<std::string> SessionTraces(int linea) const;

    TempDir dir_;
    std::vector<std::unique_ptr<CModTCP_Server>> listeners_;
    std::atomic<int> sent_{0};
    std::atomic<int> posted_{0};
};

}  // namespace test
