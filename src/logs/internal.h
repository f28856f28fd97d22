// Pieces of the logs component shared between its source files and its tests; not for
// other components.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logs/logs.h"

namespace quillmar::logs {

// A run log as the directory shows it, before its content is read.
struct RunEntry {
  std::string name;
  struct timespec mtime;
  std::int64_t size;
  uid_t owner;
};

// Whether an entry counts as a run log: not a directory (by its own status), and its name's
// extension (from the last ".") is exactly ".json".
bool IsRunLog(const std::string& name, const struct stat& st);

// The run logs of a directory by their own status only, newest first (equal times in
// ascending name order). A missing directory gives an empty list; other failures give
// "reading log dir: %w".
[[nodiscard]] Result<std::vector<RunEntry>> ListRunLogs(const std::string& dir);

// One run log with the figures the listing shows.
struct LogMeta {
  std::string Filename;
  std::string Playbook;
  struct timespec Timestamp;
  std::int64_t SizeBytes = 0;
  std::int64_t Total = 0;
  std::int64_t Success = 0;
  std::int64_t Failed = 0;
};

// Every run log of the directory with its content read, newest first; an unreadable or
// unparseable file is listed with an empty playbook and zero counts. The run logs are read on
// at most `threads` threads (the caller's among them; ListingThreads() when not given), fewer
// when the system refuses to start more, each with its own reader: memory follows the number
// of threads times the largest run log, never the sum of all.
[[nodiscard]] Result<std::vector<LogMeta>> readMetas(
    const std::string& dir, std::optional<std::size_t> threads = std::nullopt);

// Beyond this many threads the listing is bound by reading the files, while every further
// thread may hold another whole run log in memory.
inline constexpr std::size_t kMaxListingThreads = 8;
// Starting a thread costs about as much as parsing a few hundred kilobytes: a thread is worth
// it only for at least this much of the run logs' bytes.
inline constexpr std::uint64_t kListingBytesPerThread = std::uint64_t{1} << 20;
// The threads that read a listing of `run_logs` entries of `bytes` in all on a machine with
// `hardware` hardware threads (0 when unknown): one per hardware thread, at most
// kMaxListingThreads, no more than one per run log and one per kListingBytesPerThread begun,
// and at least 1.
std::size_t ListingThreads(unsigned hardware, std::size_t run_logs, std::uint64_t bytes);

// Deletes the run logs modified strictly before `retention_days` calendar days before `now`
// (the same local clock time that many days earlier), printing one line per deleted file.
void CleanAt(const std::string& dir, std::int64_t retention_days, struct timespec now);

// The text of the listing table for these records. With `terminal`, the texts that come from
// outside (file names, playbooks) are defused for a terminal as one-line fields
// (term::Defuse).
std::string RenderList(const std::vector<LogMeta>& metas, bool color, bool terminal = false);
// The text that shows one run host by host; with `terminal`, every text of the run log is
// defused for a terminal: names, times and the module as one-line fields, the message and
// the task output keeping their line feeds.
std::string RenderRun(const PlaybookRun& run, bool color, bool terminal = false);

// Cuts a text longer than 20 bytes to its first 19 bytes and "…".
std::string truncate(std::string_view text);
// 0 for "failed" and "unreachable", 1 for every other status.
int statusRank(std::string_view status);
// The text trimmed, with every line after the first preceded by `indent`.
std::string indentLines(std::string_view text, std::string_view indent);

}  // namespace quillmar::logs
