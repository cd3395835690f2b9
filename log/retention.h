// Retention of the program's own daily log files.
//
// The event log writes one main file per day ("YYMMDD.TXT") and one per line
// and day ("YYMMDD_NN.TXT") into the working directory and never removes
// them; on a box that runs for months they fill the disk. With a retention of
// N days (m_DiasLog) the files dated more than N days before today are
// removed: with N = 1 today's and yesterday's files stay. 0 keeps everything.
//
// Only names that the event log itself produces are candidates, only in that
// one directory, and only regular files: a symbolic link, a directory or any
// other name is never touched, whatever it is called. The date comes from the
// name, not from the file's times, so a copied or touched file still goes on
// the day its name says.
#pragma once

#include <string>
#include <vector>

// A civil date, as in a log file name (the year in full: 20YY).
struct LogDate {
    int year = 0;
    int month = 0;
    int day = 0;
};

// The date of a log file name, or false when the name is not exactly one the
// event log writes: six digits of a real date, optionally "_" and the line
// index (two digits, or more without a leading zero), then ".TXT".
bool ParseLogFileName(const std::string& name, LogDate& date);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long DaysFromCivil(const LogDate& date);

// Removes from directory the log files dated more than keepDays days before
// today; returns the names removed, sorted. keepDays <= 0 removes nothing.
std::vector<std::string> RemoveOldLogFiles(const std::string& directory, int keepDays,
                                           const LogDate& today);

// Runs the removal when the local date changes (and on the first call), and
// writes one record of what went to the main log. Called from the 500 ms
// tick; costs a clock read on every other call.
class CLogRetention {
  public:
    void SetDays(int days) { m_Dias = days; }
    // directory: where the log files are (the working directory).
    void OnTick(const std::string& directory);

  private:
    int m_Dias = 0;
    long m_UltimoDia = -1;
};
