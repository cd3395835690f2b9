// Retention of old daily log files: which names count as the program's own,
// and that a removal takes exactly the old ones of those, in one directory,
// never a link, a directory or a stranger's file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "log/event_log.h"
#include "log/retention.h"
#include "tests/support/log_dir.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;

// A row of the name table. The date is compared only in rows marked valid, so rejected names leave
// it empty, and whatever ParseLogFileName puts in its output for them goes unchecked.
struct NameCase {
    const char* name;
    bool valid;
    LogDate date;
};

// The table pairs accepted forms with near misses: a two-digit year read as 20xx, then optionally
// an underscore and a number padded to two digits, so _00, _07 and _123 pass while _1 and _007
// don't. The extension must be upper case and end the name.
TEST(LogRetentionTest, OnlyTheEventLogsOwnNamesCarryADate) {
    const std::vector<NameCase> cases = {
        {"251201.TXT", true, {2025, 12, 1}},
        {"251201_00.TXT", true, {2025, 12, 1}},
        {"240229_07.TXT", true, {2024, 2, 29}},  // leap day
        {"251231_123.TXT", true, {2025, 12, 31}},
        {"230229.TXT", false, {}},  // no leap day in 2023
        {"251301.TXT", false, {}},
        {"251200.TXT", false, {}},
        {"251201.txt", false, {}},
        {"251201.TXT.bak", false, {}},
        {"x251201.TXT", false, {}},
        {"25120.TXT", false, {}},
        {"2512011.TXT", false, {}},
        {"251201_1.TXT", false, {}},    // the log writes at least two digits
        {"251201_007.TXT", false, {}},  // and no padding beyond two
        {"251201_.TXT", false, {}},
        {"251201-01.TXT", false, {}},
        {"251201_0a.TXT", false, {}},
        {"QORVEX.INI", false, {}},
    };
    for (const NameCase& c : cases) {
        LogDate date;
        // EXPECT rather than ASSERT, so one wrong name doesn't hide the rows after it; the
        // streamed name tells which row failed.
        EXPECT_EQ(ParseLogFileName(c.name, date), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(date.year, c.date.year) << c.name;
            EXPECT_EQ(date.month, c.date.month) << c.name;
            EXPECT_EQ(date.day, c.date.day) << c.name;
        }
    }
}

// Day numbers count from 1970-01-01 as zero, so an age is a plain subtraction. From 28 February to
// 1 March is 2 days in 2024, which has a 29th between them, and 1 day in 2025.
TEST(LogRetentionTest, DayNumbersCrossMonthsYearsAndLeapDays) {
    EXPECT_EQ(DaysFromCivil({1970, 1, 1}), 0);
    EXPECT_EQ(DaysFromCivil({2024, 3, 1}) - DaysFromCivil({2024, 2, 28}), 2);
    EXPECT_EQ(DaysFromCivil({2025, 3, 1}) - DaysFromCivil({2025, 2, 28}), 1);
    EXPECT_EQ(DaysFromCivil({2026, 1, 1}) - DaysFromCivil({2025, 12, 31}), 1);
}

// Each test gets its own fixture object and so its own two directories: dir_ is the one handed to
// RemoveOldLogFiles, outside_ holds what a link in dir_ may point to.
class RetentionDirTest : public ::testing::Test {
  protected:
    // The removal tests turn on names alone, so the text defaults to one short line. The full path
    // is returned for callers that need it.
    std::string Make(const std::string& name, const std::string& text = "x\r\n") {
        test::WriteFile(dir_.File(name), text);
        return dir_.File(name);
    }
    // Lists the bare names of all direct entries, links and directories included. It does not
    // descend, so a file in a subdirectory has to be checked separately.
    std::vector<std::string> Left() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no defined order. Sorting by character code puts digits before
        // capitals and capitals before small letters, and the expected lists are written in that
        // order.
        std::sort(names.begin(), names.end());
        return names;
    }
    test::TempDir dir_;
    test::TempDir outside_;
};

// Today is 2026-01-10 with 7 days kept: 2026-01-03 is exactly 7 days old and
// stays; 2026-01-02 is the newest date to go.
TEST_F(RetentionDirTest, RemovesOnlyOwnFilesOlderThanTheDaysKept) {
    // A fixed date passed as an argument keeps the ages in this test independent of the clock.
    const LogDate today{2026, 1, 10};
    for (const char* name : {"260110.TXT", "260110_00.TXT", "260103.TXT", "260102_02.TXT",
                             "260102.TXT.bak", "251231_11.TXT", "240229.TXT", "251201.txt",
                             "251201.TXT.1", "notes.TXT", "QORVEX.INI", "251201_1.TXT"})
        Make(name);
    // Named like old log files but not regular files of this directory.
    const std::string precious = outside_.File("260101.TXT");
    test::WriteFile(precious, "keep\r\n");
    // The link's own name parses as 2025-12-25, old enough to go, so only its being a link keeps
    // it. ASSERT, because without the link the later checks would prove nothing about links.
    ASSERT_EQ(symlink(precious.c_str(), dir_.File("251225.TXT").c_str()), 0);
    // Left empty on purpose of the check: a plain remove call would succeed on an empty directory,
    // so its survival shows that the file type is looked at.
    ASSERT_EQ(mkdir(dir_.File("260101_03.TXT").c_str(), 0755), 0);
    fs::create_directories(dir_.File("sub"));
    // Old by name, but one level down; it stays because the removal doesn't recurse.
    test::WriteFile(dir_.File("sub/250101.TXT"), "x\r\n");

    const std::vector<std::string> removed = RemoveOldLogFiles(dir_.path(), 7, today);

    // Compared as a vector, so the returned names must also come in ascending order, which for
    // these names is oldest first.
    EXPECT_EQ(removed, (std::vector<std::string>{"240229.TXT", "251231_11.TXT", "260102_02.TXT"}));
    EXPECT_EQ(Left(), (std::vector<std::string>{"251201.TXT.1", "251201.txt", "251201_1.TXT",
                                                "251225.TXT", "260101_03.TXT", "260102.TXT.bak",
                                                "260103.TXT", "260110.TXT", "260110_00.TXT",
                                                "QORVEX.INI", "notes.TXT", "sub"}));
    // The link is still listed above; this shows that its target was neither deleted nor emptied
    // through it.
    EXPECT_EQ(test::ReadFile(precious), "keep\r\n");
    EXPECT_TRUE(test::FileExists(dir_.File("sub/250101.TXT")));
}

// Zero doesn't mean "keep today only": it turns removal off, as a negative count does. The file is
// 2201 days old on the given date, so a small positive count would remove it.
TEST_F(RetentionDirTest, ZeroOrNegativeDaysKeepEverything) {
    Make("200101.TXT");
    EXPECT_TRUE(RemoveOldLogFiles(dir_.path(), 0, {2026, 1, 10}).empty());
    EXPECT_TRUE(RemoveOldLogFiles(dir_.path(), -3, {2026, 1, 10}).empty());
    EXPECT_TRUE(test::FileExists(dir_.File("200101.TXT")));
}

// A file goes when its age is greater than the count: the 9th is 1 day old and stays, the 8th is 2
// days old and goes.
TEST_F(RetentionDirTest, OneDayKeepsTodayAndYesterday) {
    for (const char* name : {"260110.TXT", "260109.TXT", "260108.TXT"}) Make(name);
    EXPECT_EQ(RemoveOldLogFiles(dir_.path(), 1, {2026, 1, 10}),
              std::vector<std::string>{"260108.TXT"});
}

// The daily run with the real clock: one record in today's main file for
// what went, and nothing more until the date changes.
class RetentionTickTest : public test::LogDirFixture {
  protected:
    // Builds a log file name dated the given number of days before the current local date. On
    // 2026-01-10, 40 days and ".TXT" give "251201.TXT".
    static std::string NameDaysAgo(int days, const std::string& suffix) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // tm counts years from 1900 and months from 0, while chrono takes the calendar values.
        const chr::year_month_day today{chr::year{local.tm_year + 1900},
                                        chr::month{static_cast<unsigned>(local.tm_mon + 1)},
                                        chr::day{static_cast<unsigned>(local.tm_mday)}};
        // year_month_day has no arithmetic in days, so the date goes through a day count and back,
        // which carries over month and year ends.
        const chr::year_month_day then{chr::sys_days{today} - chr::days{days}};
        char name[32];
        std::snprintf(name, sizeof name, "%02d%02u%02u%s", static_cast<int>(then.year()) % 100,
                      static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()),
                      suffix.c_str());
        return name;
    }
};

// With 30 days kept, the files aged 40 and 31 days go and the one aged exactly 30 stays, so the
// border is tested against the real clock too.
TEST_F(RetentionTickTest, RemovesOnceADayAndWritesOneRecord) {
    const std::string old1 = NameDaysAgo(40, ".TXT");
    const std::string old2 = NameDaysAgo(31, "_04.TXT");
    const std::string kept = NameDaysAgo(30, ".TXT");
    for (const std::string& name : {old1, old2, kept}) test::WriteFile(dir_.File(name), "x\r\n");

    CLogRetention retention;
    retention.SetDays(30);
    retention.OnTick(dir_.path());
    // The names were built before the tick. Had midnight passed in between, the 30-day file would
    // be 31 days old and the expectations below would no longer hold.
    SKIP_IF_DAY_TURNED();

    EXPECT_FALSE(test::FileExists(dir_.File(old1)));
    EXPECT_FALSE(test::FileExists(dir_.File(old2)));
    EXPECT_TRUE(test::FileExists(dir_.File(kept)));
    const std::vector<std::string> messages = Messages(kMainLogIndex);
    // ASSERT, because messages[0] is read next.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("BORRADOS 2 FICHEROS DE REGISTRO DE MAS DE 30 DIAS"),
              std::string::npos)
        << messages[0];

    // Same day: a file that turns up now waits for tomorrow's run.
    test::WriteFile(dir_.File(old1), "x\r\n");
    // The same object ticks again, with a file of a name it removed a moment ago. The file's
    // survival and the unchanged record count show that the second call did no work.
    retention.OnTick(dir_.path());
    SKIP_IF_DAY_TURNED();
    EXPECT_TRUE(test::FileExists(dir_.File(old1)));
    EXPECT_EQ(Messages(kMainLogIndex).size(), 1u);
}

// The file is 2 days old with 5 kept; even if midnight passes it is only 3, so the result doesn't
// depend on the hour.
TEST_F(RetentionTickTest, NothingToRemoveWritesNothing) {
    test::WriteFile(dir_.File(NameDaysAgo(2, ".TXT")), "x\r\n");
    CLogRetention retention;
    retention.SetDays(5);
    retention.OnTick(dir_.path());
    // The main file must not exist at all, not merely be empty: a run that removes nothing doesn't
    // open a log for the day.
    EXPECT_FALSE(test::FileExists(Path(kMainLogIndex)));
}

}  // namespace
