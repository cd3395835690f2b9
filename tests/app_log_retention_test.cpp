// Log retention in the real headless run: with m_DiasLog set, the first tick
// removes the program's own old daily files from the working directory and
// says so once in the main log; everything else there stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "log/event_log.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"

namespace {

namespace chr = std::chrono;

// "YYMMDD" of the local date days ago.
std::string DateDaysAgo(int days) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const chr::year_month_day today{chr::year{local.tm_year + 1900},
                                    chr::month{static_cast<unsigned>(local.tm_mon + 1)},
                                    chr::day{static_cast<unsigned>(local.tm_mday)}};
    const chr::year_month_day then{chr::sys_days{today} - chr::days{days}};
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02u%02u", static_cast<int>(then.year()) % 100,
                  static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()));
    return text;
}

TEST(AppLogRetentionTest, FirstTickRemovesOnlyOwnOldFiles) {
    test::RelayInstall install;
    const int port = test::FreeLoopbackPort();
    install.WriteIni("[Opciones]\nm_IPPort=" + std::to_string(port) +
                     "\nm_DiasLog=10\n[Linea0]\nm_ListenIPAddress=127.0.0.1\n"
                     "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                     std::to_string(test::FreeLoopbackPort()) + "\nm_Conexion=1\n");
    const std::string old = DateDaysAgo(11);
    const std::string kept = DateDaysAgo(10);
    for (const std::string& name : {old + ".TXT", old + "_00.TXT", kept + ".TXT", kept + "_00.TXT",
                                    old + ".txt", old + ".TXT.gz", std::string("notas.TXT")})
        test::WriteFile(install.File("work/" + name), "x\r\n");

    const auto relay = install.Start();
    ASSERT_TRUE(relay->Started());
    const std::string mainLog = install.MainLog();
    ASSERT_TRUE(test::WaitFor([&] {
        return test::ReadFile(mainLog).find("BORRADOS 2 FICHEROS DE REGISTRO DE MAS DE 10 DIAS") !=
               std::string::npos;
    })) << test::ReadFile(mainLog);
    EXPECT_FALSE(test::FileExists(install.File("work/" + old + ".TXT")));
    EXPECT_FALSE(test::FileExists(install.File("work/" + old + "_00.TXT")));
    for (const std::string& name :
         {kept + ".TXT", kept + "_00.TXT", old + ".txt", old + ".TXT.gz", std::string("notas.TXT")})
        EXPECT_TRUE(test::FileExists(install.File("work/" + name))) << name;

    ASSERT_TRUE(relay->Signal(SIGTERM));
    ASSERT_TRUE(relay->WaitExit());
    EXPECT_EQ(relay->ExitStatus(), 0);
}

}  // namespace
