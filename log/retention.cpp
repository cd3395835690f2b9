// Removal of old daily log files; see retention.h for what may be removed.
//
// The directory is opened once and every entry is examined and removed
// relative to that descriptor, so a directory renamed or replaced meanwhile
// cannot redirect the removals, and the type comes from lstat-like
// fstatat(AT_SYMLINK_NOFOLLOW): a link named like a log file is left alone
// and its target is never looked at.
#include "log/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "log/event_log.h"

namespace {

constexpr char kLogSuffix[] = ".TXT";
constexpr std::size_t kDateDigits = 6;
constexpr std::size_t kMinIndexDigits = 2;
constexpr int kCenturyBase = 2000;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int TwoDigits(const std::string& text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TodayLocal(LogDate& today) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return false;
    today = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    return true;
}

std::string DateText(const LogDate& date) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", date.day, date.month, date.year);
    return text;
}

}  // namespace

bool ParseLogFileName(const std::string& name, LogDate& date) {
    const std::string suffix = kLogSuffix;
    if (name.size() < kDateDigits + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    for (std::size_t i = 0; i < kDateDigits; ++i)
        if (!IsDigit(stem[i])) return false;
    if (stem.size() > kDateDigits) {
        // "_NN" as "%02d" writes it: at least two digits, and a leading zero
        // only when there are exactly two.
        const std::string index = stem.substr(kDateDigits + 1);
        if (stem[kDateDigits] != '_' || index.size() < kMinIndexDigits) return false;
        if (!std::all_of(index.begin(), index.end(), IsDigit)) return false;
        if (index.size() > kMinIndexDigits && index[0] == '0') return false;
    }
    LogDate parsed{kCenturyBase + TwoDigits(stem, 0), TwoDigits(stem, 2), TwoDigits(stem, 4)};
    if (parsed.month < 1 || parsed.month > 12) return false;
    if (parsed.day < 1 || parsed.day > DaysInMonth(parsed.year, parsed.month)) return false;
    date = parsed;
    return true;
}

long DaysFromCivil(const LogDate& date) {
    // Howard Hinnant's days_from_civil: years start in March so that the leap
    // day is the last day of the year.
    const int y = date.year - (date.month <= 2 ? 1 : 0);
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long mp = (date.month + 9) % 12;
    const long doy = (153 * mp + 2) / 5 + date.day - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::vector<std::string> RemoveOldLogFiles(const std::string& directory, int keepDays,
                                           const LogDate& today) {
    std::vector<std::string> removed;
    if (keepDays <= 0) return removed;
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return removed;
    // fdopendir takes the descriptor; a second one keeps the *at calls
    // independent of the stream.
    const int listFd = dup(dirFd);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) close(listFd);
        close(dirFd);
        return removed;
    }
    const long newestToRemove = DaysFromCivil(today) - keepDays - 1;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        LogDate date;
        if (!ParseLogFileName(name, date) || DaysFromCivil(date) > newestToRemove) continue;
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dirFd, name.c_str(), 0) == 0) removed.push_back(name);
    }
    closedir(dir);
    close(dirFd);
    std::sort(removed.begin(), removed.end());
    return removed;
}

void CLogRetention::OnTick(const std::string& directory) {
    LogDate today;
    if (m_Dias <= 0 || !TodayLocal(today)) return;
    const long day = DaysFromCivil(today);
    if (day == m_UltimoDia) return;
    m_UltimoDia = day;

    const std::vector<std::string> removed = RemoveOldLogFiles(directory, m_Dias, today);
    if (removed.empty()) return;
    // Sorted by name, so the first and last carry the oldest and newest date.
    LogDate oldest, newest;
    ParseLogFileName(removed.front(), oldest);
    ParseLogFileName(removed.back(), newest);
    LogEvento(g_EventosFile, kMainLogIndex,
              "BORRADOS %zu FICHEROS DE REGISTRO DE MAS DE %d DIAS (DEL %s AL %s)", removed.size(),
              m_Dias, DateText(oldest).c_str(), DateText(newest).c_str());
}
