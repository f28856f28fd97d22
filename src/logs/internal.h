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
// at most `threads` threads (the caller's among them; when not given, ListingThreads() for the
// CPUs this process may use, within ThreadsWithin() under an address-space limit), fewer when
// the system refuses to start more, each with its own reader. At most kListingBudgetBytes of
// run logs are read at once: a run log larger than one thread's share of it is read on the
// caller's thread alone, before the others start, one after another; run logs that the
// threads could not hold in memory are read again on the caller's thread alone, once the
// others have ended, so that the listing shows what a one-thread listing shows.
[[nodiscard]] Result<std::vector<LogMeta>> readMetas(
    const std::string& dir, std::optional<std::size_t> threads = std::nullopt);

// Beyond this many threads the listing is bound by reading the files, while every further
// thread may hold another run log in memory.
inline constexpr std::size_t kMaxListingThreads = 8;
// Starting a thread costs about as much as parsing a few hundred kilobytes: a thread is worth
// it only for at least this much of the run logs' bytes.
inline constexpr std::uint64_t kListingBytesPerThread = std::uint64_t{1} << 20;
// The run-log bytes that the threads read at once. Any user can put run logs of up to
// kMaxRunLogBytes into a shared log directory (sparse ones cost nothing to make): without a
// bound, each thread could hold one of them. Ordinary run logs stay far below it, so that
// they are read on all threads at once.
inline constexpr std::uint64_t kListingBudgetBytes = std::uint64_t{64} << 20;
// Address space that reading a run log takes per byte of it: the document, the parser's
// index (4 bytes a byte), tape (8) and texts (5/3), and a repaired copy of a bad text.
inline constexpr std::uint64_t kListingParseBytesPerByte = 16;
// Address space beside the parse that the reading thread needs (its stack growing, the
// records, the output).
inline constexpr std::uint64_t kListingSpareAddressSpace = std::uint64_t{32} << 20;
// The address space that the allocator reserves for a thread's own arena, kept until the
// process ends.
inline constexpr std::uint64_t kListingArenaBytes = std::uint64_t{64} << 20;

// The threads that read a listing of `run_logs` entries of `bytes` in all when this process
// may use `cpus` CPUs (0 when unknown): one per CPU, at most kMaxListingThreads, no more than
// one per run log and one per kListingBytesPerThread begun, and at least 1.
std::size_t ListingThreads(unsigned cpus, std::size_t run_logs, std::uint64_t bytes);
// The CPUs in this thread's affinity mask (which a cpuset or `taskset` narrows), however many
// the machine has; 0 when it cannot be read.
unsigned UsableCpus();
// The address space this process may still take under its RLIMIT_AS; nullopt without one,
// and 0 under one when /proc/self/statm cannot be read: with what is in use unknown, no room
// counts as left (and the listing reads on the caller's thread alone).
std::optional<std::uint64_t> AddressSpaceLeft();
// The address space a thread costs besides what it reads: its stack and its allocator arena.
std::uint64_t ThreadAddressSpace();
// At most `threads`, as many as fit into `address_left` bytes of address space (at least
// 1) when each thread beyond the caller's costs `per_thread` and the parse of what it keeps
// between run logs, while the caller's thread keeps room to read the `largest` run log alone:
// whatever the threads leave behind, the run logs they could not hold still fit afterwards.
std::size_t ThreadsWithin(std::size_t threads, std::uint64_t address_left, std::uint64_t largest,
                          std::uint64_t per_thread);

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
