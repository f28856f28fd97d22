#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "logs/internal.h"
#include "logs/logs.h"
#include "test_support.h"

namespace quillmar::logs {
namespace {

using test_support::CaptureStdout;
using test_support::ScopedTZ;
using test_support::TempDir;

// A local clock time in the current TZ.
time_t Local(int year, int month, int day, int hour, int min, int sec) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return ::mktime(&t);
}

// What the cleanup printed on standard output.
std::string CleanOutput(const std::string& dir, std::int64_t days, struct timespec now) {
  return CaptureStdout([&] { CleanAt(dir, days, now); });
}

TEST(LogsCleanTest, CutOffIsExactToTheSecondAndLinesComeInNameOrder) {
  ScopedTZ tz("Europe/Berlin");
  TempDir dir;
  const time_t now = Local(2024, 3, 10, 12, 0, 0);
  const time_t cutoff = Local(2024, 3, 7, 12, 0, 0);
  dir.Write("b.json", "", cutoff - 1);             // 11:59:59 three days ago: old
  dir.Write("a.json", "", cutoff - 1, 999999999);  // the last nanosecond before: old
  dir.Write("edge.json", "", cutoff);              // exactly the cut-off: stays
  dir.Write("new.json", "", now);
  dir.Write("old.txt", "", cutoff - 86400);  // not a run log
  dir.Write("old.JSON", "", cutoff - 86400);
  dir.Write("old.json.bak", "", cutoff - 86400);
  ASSERT_EQ(::mkdir(dir.At("dir.json").c_str(), 0755), 0);
  dir.Touch("dir.json", cutoff - 86400);
  dir.Write("target.txt", "",
            now);  // new, but the link to it is old: the link goes, not the target
  ASSERT_EQ(::symlink("target.txt", dir.At("link.json").c_str()), 0);
  dir.Touch("link.json", cutoff - 86400);

  EXPECT_EQ(CleanOutput(dir.path(), 3, {now, 0}),
            "[quillmar] Deleted old log: a.json\n"
            "[quillmar] Deleted old log: b.json\n"
            "[quillmar] Deleted old log: link.json\n");
  for (const char* gone : {"a.json", "b.json", "link.json"}) EXPECT_FALSE(dir.Exists(gone)) << gone;
  for (const char* kept :
       {"edge.json", "new.json", "old.txt", "old.JSON", "old.json.bak", "dir.json", "target.txt"}) {
    EXPECT_TRUE(dir.Exists(kept)) << kept;
  }
}

TEST(LogsCleanTest, CalendarDaysFollowDaylightSavingChanges) {
  // Europe/Berlin moved its clocks forward on 31 March 2024: three calendar days before
  // 2 April 12:00 is 30 March 12:00, only 71 hours earlier. In autumn (27 October 2024) three
  // calendar days span 73 hours.
  ScopedTZ tz("Europe/Berlin");
  struct Case {
    time_t now;
    long hours;
  } cases[] = {
      {Local(2024, 4, 2, 12, 0, 0), 71},
      {Local(2024, 10, 29, 12, 0, 0), 73},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const time_t cutoff = c.now - c.hours * 3600;
    dir.Write("before.json", "", cutoff - 1);
    dir.Write("at.json", "", cutoff);
    EXPECT_EQ(CleanOutput(dir.path(), 3, {c.now, 0}), "[quillmar] Deleted old log: before.json\n")
        << c.hours;
    EXPECT_TRUE(dir.Exists("at.json")) << c.hours;
  }
}

TEST(LogsCleanTest, NowKeepsItsFractionOfASecond) {
  ScopedTZ tz("UTC");
  TempDir dir;
  const time_t now = Local(2024, 5, 1, 12, 0, 0);
  dir.Write("a.json", "", now - 86400, 400);  // before 12:00:00.5 one day ago
  dir.Write("b.json", "", now - 86400, 500);  // exactly the cut-off
  EXPECT_EQ(CleanOutput(dir.path(), 1, {now, 500}), "[quillmar] Deleted old log: a.json\n");
  EXPECT_TRUE(dir.Exists("b.json"));
}

TEST(LogsCleanTest, SilentWhenThereIsNothingToDoOrNothingCanBeDone) {
  ScopedTZ tz("UTC");
  TempDir dir;
  const time_t now = Local(2024, 5, 1, 12, 0, 0);
  EXPECT_EQ(CleanOutput(dir.At("missing"), 3, {now, 0}), "");
  dir.Write("file", "", 0);
  EXPECT_EQ(CleanOutput(dir.At("file"), 3, {now, 0}), "");
  // A retention beyond the calendar's reach deletes nothing.
  dir.Write("ancient.json", "", 0);
  EXPECT_EQ(CleanOutput(dir.path(), INT64_MAX, {now, 0}), "");
  EXPECT_TRUE(dir.Exists("ancient.json"));
}

}  // namespace
}  // namespace quillmar::logs
