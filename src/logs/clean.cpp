// Deleting the run logs that are older than the retention period.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs.h"
#include "base/term.h"
#include "logs/internal.h"

namespace quillmar::logs {

namespace {

bool Before(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec;
  return a.tv_nsec < b.tv_nsec;
}

}  // namespace

void CleanAt(const std::string& dir, std::int64_t retention_days, struct timespec now) {
  // The cut-off is the same local clock time that many calendar days earlier, so a span
  // across a daylight-saving change is an hour shorter or longer than whole days of 24 hours.
  // A period too long for the calendar reaches before every file: nothing is old enough.
  constexpr std::int64_t kMaxDays = INT_MAX - 31;
  if (retention_days > kMaxDays || retention_days < -kMaxDays) return;
  struct tm local {};
  if (::localtime_r(&now.tv_sec, &local) == nullptr) return;
  local.tm_mday -= static_cast<int>(retention_days);
  local.tm_isdst = -1;
  errno = 0;
  const time_t cut_sec = ::mktime(&local);
  if (cut_sec == static_cast<time_t>(-1) && errno != 0) return;
  const struct timespec cutoff = {cut_sec, now.tv_nsec};

  auto entries = fs::ListDirStat(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!IsRunLog(e.name, e.st) || !Before(e.st.st_mtim, cutoff)) continue;
    // unlink removes a symbolic link itself, never its target.
    if (::unlink(fs::JoinPath(dir, e.name).c_str()) != 0) continue;
    term::Out("[quillmar] Deleted old log: " + term::ForStdout(e.name, term::kOneLine) + "\n");
  }
}

void Clean(const std::string& dir, std::int64_t retention_days) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  CleanAt(dir, retention_days, now);
}

}  // namespace quillmar::logs
