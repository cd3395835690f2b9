// The main of the tests that run sessions on the process's event loops.
//
// --engine=epoll|io_uring sets the loops' engine for the whole run, as
// m_Motor does for the program (epoll without the flag); ctest runs each
// such binary once per engine. A run asked for io_uring fails at once when
// this kernel refuses the ring, rather than passing on epoll unnoticed.
//
// The loops end before the process does, as in the program: OpenSSL frees
// the state it keeps per thread when the thread ends, and its own clean-up
// at exit would otherwise leave that of the loop threads unreachable (a
// leak to the address sanitizer).
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "platform/event_loop.h"
#include "relay/io/session_loops.h"
#include "tests/support/test_env.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    platform::LoopEngine engine = platform::LoopEngine::epoll;
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view kFlag = "--engine=";
        const std::string_view arg = argv[i];
        if (arg.substr(0, kFlag.size()) != kFlag) continue;
        if (!platform::ParseLoopEngine(arg.substr(kFlag.size()), engine)) {
            std::fprintf(stderr, "unknown engine: %s\n", argv[i]);
            return 2;
        }
    }
    platform::EventLoop probe(engine);
    if (!probe.Start() || (engine != platform::LoopEngine::automatic && probe.Engine() != engine)) {
        std::fprintf(stderr, "engine %s refused: %s (%d)\n", platform::LoopEngineName(engine),
                     probe.EngineRefusal().c_str(), probe.EngineRefusalError());
        return 1;
    }
    probe.Stop();
    test::SetLoopEngine(engine);
    SessionLoops::Configure(0, engine);
    const int result = RUN_ALL_TESTS();
    SessionLoops::Shutdown();
    return result;
}
