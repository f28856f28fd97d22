// Run logs: the records of one run-log file, the store of a log directory, and their display.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmar::logs {

struct HostSummary {
  std::int64_t OK = 0;
  std::int64_t Failures = 0;
  std::int64_t Unreachable = 0;
  std::int64_t Changed = 0;
  std::int64_t Skipped = 0;
};

struct ErrorDetail {
  std::string Msg;
  std::string Stdout;
  std::string Stderr;
  std::int64_t RC = 0;
  std::string Module;
};

struct HostResult {
  std::string Status;
  std::optional<ErrorDetail> ErrorOutput;
  HostSummary Summary;
};

struct PlaybookRun {
  std::string Playbook;
  std::string StartTime;
  std::string EndTime;
  std::int64_t TotalHosts = 0;
  std::map<std::string, HostResult> Hosts;  // ordered by name, byte order
};

// The largest run log that is read: far above what any real run writes, low enough that
// one planted file cannot exhaust the memory of every command that reads the log directory.
inline constexpr std::size_t kMaxRunLogBytes = std::size_t{1} << 30;

// A run log's records as views into the reader that read it, valid until that reader reads
// again or goes away: the same reading rules, without a copy of the texts.
struct ErrorDetailView {
  std::string_view Msg;
  std::string_view Stdout;
  std::string_view Stderr;
  std::int64_t RC = 0;
  std::string_view Module;
};

struct HostResultView {
  std::string_view Status;
  std::optional<ErrorDetailView> ErrorOutput;
  HostSummary Summary;
};

struct PlaybookRunView {
  std::string_view Playbook;
  std::string_view StartTime;
  std::string_view EndTime;
  std::int64_t TotalHosts = 0;
  // By name in ascending byte order, each name once (a repeated name keeps its last value).
  std::vector<std::pair<std::string_view, HostResultView>> Hosts;
};

// What the listing shows of a run log: its playbook, its host count as stored, and its hosts
// counted by status ("success" exactly, or anything else).
struct RunFigures {
  std::string Playbook;
  std::int64_t TotalHosts = 0;
  std::int64_t Success = 0;
  std::int64_t Failed = 0;
};

// Reads run logs one after another through one JSON parser and one buffer, so that reading
// many files needs no more memory than the largest of them. Nothing it does throws: a run log
// that cannot be held in memory is an error like any other unreadable one, told apart by its
// errno ENOMEM, after which the reader starts afresh with a new parser.
class RunReader {
 public:
  RunReader();
  ~RunReader();
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  // Reads the whole file at `path` into the buffer: a regular file of at most kMaxRunLogBytes;
  // anything else, a symbolic link included, is refused unopened (fs::ReadRegularFileInto).
  // With an `owner`, a file that is not that user's as opened is refused too.
  [[nodiscard]] Status Load(const std::string& path, std::optional<uid_t> owner = std::nullopt);
  // Parses what Load read last; fails as a whole on a syntax error, trailing content or a
  // value of the wrong JSON type for its field.
  [[nodiscard]] Result<PlaybookRun> ParseLoaded();
  // The same rules, keeping only what the listing shows.
  [[nodiscard]] Result<RunFigures> FiguresLoaded();
  // The same rules, as views into the parsed document; the loaded bytes are released once
  // parsed, so that only the parsed texts stay in memory.
  [[nodiscard]] Result<PlaybookRunView> ViewLoaded();

 private:
  struct State;
  // Gives back the memory kept for the largest run log read so far (the buffer and the
  // parser's); the next run log takes what it needs afresh.
  void Release();
  template <class Fn>
  auto Guarded(Fn&& fn) -> decltype(fn());
  std::unique_ptr<State> state_;
};

// Path of the newest run log of the directory among those that `owner` owns (by the entry's
// own status); "" when there is none.
[[nodiscard]] Result<std::string> LatestPath(const std::string& dir, uid_t owner);
// Paths of all run logs of the directory, newest first.
[[nodiscard]] Result<std::vector<std::string>> AllPaths(const std::string& dir);
// Deletes the run logs modified before the cut-off `retention_days` calendar days ago.
void Clean(const std::string& dir, std::int64_t retention_days);
// Prints the table of all run logs, newest first.
[[nodiscard]] Status List(const std::string& dir);
// Prints one run log host by host.
[[nodiscard]] Status Show(const std::string& dir, const std::string& name);

}  // namespace quillmar::logs
