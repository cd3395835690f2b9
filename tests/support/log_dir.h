// A fixture for tests of the event log's writers: it points the process-wide
// log at a fresh directory for each test and reads back the day's files.
// The file names carry the date, so a test that runs across midnight cannot
// tell which file to read; SKIP_IF_DAY_TURNED() skips it then.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/event_log.h"
#include "tests/support/test_env.h"

namespace test {

class LogDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_EventosFile.m_Directorio = dir_.path();
        day_ = DayLogName(kMainLogIndex);
    }
    void TearDown() override { g_EventosFile.m_Directorio.clear(); }

    // Today's file of index (kMainLogIndex or a line number).
    std::string Path(int index) const { return dir_.File(DayLogName(index)); }
    bool DayTurned() const { return DayLogName(kMainLogIndex) != day_; }
    std::vector<std::string> Messages(int index) const { return ReadMessages(Path(index)); }

    TempDir dir_;
    std::string day_;
};

}  // namespace test

#define SKIP_IF_DAY_TURNED() \
    if (DayTurned()) GTEST_SKIP() << "the date changed during the test"
