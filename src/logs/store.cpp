// The run logs of one log directory: which entries count, their order, and their figures.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "logs/internal.h"

namespace quillmar::logs {

bool IsRunLog(const std::string& name, const struct stat& st) {
  return !S_ISDIR(st.st_mode) && fs::Extension(name) == ".json";
}

Result<std::vector<RunEntry>> ListRunLogs(const std::string& dir) {
  auto listed = fs::ListDirStat(dir);
  if (!listed) {
    if (listed.error().sys_errno == ENOENT) return std::vector<RunEntry>{};
    return Fail(Wrap("reading log dir", listed.error()));
  }
  std::vector<RunEntry> entries;
  for (auto& e : *listed) {
    if (!IsRunLog(e.name, e.st)) continue;
    entries.push_back(RunEntry{std::move(e.name), e.st.st_mtim,
                               static_cast<std::int64_t>(e.st.st_size), e.st.st_uid});
  }
  // The listing comes sorted by name, so a stable sort leaves equal times in name order.
  std::stable_sort(entries.begin(), entries.end(), [](const RunEntry& a, const RunEntry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  return entries;
}

namespace {

// The run logs still to read: positions in `order`, taken one at a time.
struct Queue {
  std::vector<std::size_t> order;  // indexes into the records, largest run log first
  std::atomic<std::size_t> next = 0;
};

// Reads the figures of the run logs that the queue hands out until none is left, so that every
// run log is read by exactly one thread and each thread holds at most one document (and its
// parser's memory for the largest it has read). Nothing may escape a thread: a run log that
// cannot be held in memory keeps its empty figures, as any other unreadable one does.
void ReadFigures(const std::string& dir, std::vector<LogMeta>& metas, Queue& queue) noexcept {
  std::optional<RunReader> reader;
  try {
    reader.emplace();
  } catch (const std::bad_alloc&) {
    return;  // the other threads take the run logs this one would have read
  }
  for (std::size_t k = queue.next.fetch_add(1, std::memory_order_relaxed); k < queue.order.size();
       k = queue.next.fetch_add(1, std::memory_order_relaxed)) {
    LogMeta& meta = metas[queue.order[k]];
    try {
      if (!reader->Load(fs::JoinPath(dir, meta.Filename))) continue;
      auto figures = reader->FiguresLoaded();
      if (!figures) continue;
      meta.Playbook = std::move(figures->Playbook);
      meta.Total = figures->TotalHosts;
      meta.Success = figures->Success;
      meta.Failed = figures->Failed;
    } catch (const std::bad_alloc&) {
      // Only the path could not be built: this run log stays unread.
    }
  }
}

// Every run log's record, filled on at most `threads` threads (fewer when the system refuses
// to start more). The records stay in place, in the listing's order, and each thread fills
// the ones it takes: the order stays the listing's whichever thread finishes first.
std::vector<LogMeta> ReadAll(const std::string& dir, std::vector<RunEntry>&& entries,
                             std::size_t threads) {
  std::vector<LogMeta> metas;
  metas.reserve(entries.size());
  for (auto& e : entries) {
    LogMeta meta;
    meta.Filename = std::move(e.name);
    meta.Timestamp = e.mtime;
    meta.SizeBytes = e.size;
    metas.push_back(std::move(meta));
  }
  // Largest first: a thread's reader then takes its memory once, for its first run log, instead
  // of growing (and touching fresh memory) again for every larger one; and the last run logs
  // handed out are the small ones, so that the threads end together.
  Queue queue;
  queue.order.resize(metas.size());
  std::iota(queue.order.begin(), queue.order.end(), std::size_t{0});
  std::stable_sort(queue.order.begin(), queue.order.end(), [&](std::size_t a, std::size_t b) {
    return metas[a].SizeBytes > metas[b].SizeBytes;
  });
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(threads, metas.size());
  try {
    if (wanted > 1) helpers.reserve(wanted - 1);
    while (helpers.size() + 1 < wanted) {
      helpers.emplace_back(ReadFigures, std::cref(dir), std::ref(metas), std::ref(queue));
    }
  } catch (const std::system_error&) {
    // The system refused another thread: those started, and this one, do the work.
  } catch (const std::bad_alloc&) {
  }
  ReadFigures(dir, metas, queue);
  for (std::thread& t : helpers) t.join();
  return metas;
}

}  // namespace

std::size_t ListingThreads(unsigned hardware, std::size_t run_logs, std::uint64_t bytes) {
  const std::uint64_t by_size =
      bytes / kListingBytesPerThread + (bytes % kListingBytesPerThread != 0);
  const std::uint64_t threads =
      std::min<std::uint64_t>({hardware, kMaxListingThreads, run_logs, by_size});
  return static_cast<std::size_t>(std::max<std::uint64_t>(threads, 1));
}

Result<std::vector<LogMeta>> readMetas(const std::string& dir, std::optional<std::size_t> threads) {
  auto entries = ListRunLogs(dir);
  if (!entries) return Fail(entries.error());
  if (!threads) {
    std::uint64_t bytes = 0;
    for (const RunEntry& e : *entries) {
      bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(e.size, 0));
    }
    threads = ListingThreads(std::thread::hardware_concurrency(), entries->size(), bytes);
  }
  return ReadAll(dir, std::move(*entries), *threads);
}

// The newest run log and the list of all of them need names and times only, so they never
// read a file's content: post-run costs the same however large the run logs are. The newest
// is one owner's: the plugin writes its run log as the user who runs the playbook, so what
// other users put into the shared directory (a file dated in the future, a huge one, a link)
// never decides what that user's post-run reads, sends or fails on.
Result<std::string> LatestPath(const std::string& dir, uid_t owner) {
  auto entries = ListRunLogs(dir);
  if (!entries) return Fail(entries.error());
  for (const RunEntry& e : *entries) {
    if (e.owner == owner) return fs::JoinPath(dir, e.name);
  }
  return std::string();
}

Result<std::vector<std::string>> AllPaths(const std::string& dir) {
  auto entries = ListRunLogs(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> paths;
  paths.reserve(entries->size());
  for (const auto& e : *entries) paths.push_back(fs::JoinPath(dir, e.name));
  return paths;
}

}  // namespace quillmar::logs
