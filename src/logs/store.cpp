// The run logs of one log directory: which entries count, their order, and their figures.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <span>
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

std::uint64_t Bytes(const LogMeta& meta) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(meta.SizeBytes, 0));
}

// The next run log; nullopt when all are handed out.
std::optional<std::size_t> Take(Queue& queue) {
  const std::size_t k = queue.next.fetch_add(1, std::memory_order_relaxed);
  if (k >= queue.order.size()) return std::nullopt;
  return queue.order[k];
}

// Fills one record from its run log; false when the run log could not be read for want of
// memory (it may read on another try), true when it was read or is unreadable for good.
bool ReadOne(const std::string& dir, LogMeta& meta, RunReader& reader) noexcept {
  try {
    if (auto loaded = reader.Load(fs::JoinPath(dir, meta.Filename)); !loaded) {
      return loaded.error().sys_errno != ENOMEM;
    }
    auto figures = reader.FiguresLoaded();
    if (!figures) return figures.error().sys_errno != ENOMEM;
    meta.Playbook = std::move(figures->Playbook);
    meta.Total = figures->TotalHosts;
    meta.Success = figures->Success;
    meta.Failed = figures->Failed;
    return true;
  } catch (const std::bad_alloc&) {
    return false;  // only the path (or the playbook's copy) could not be built
  }
}

// Reads the figures of the run logs that the queue hands out until none is left, so that every
// run log is read by exactly one thread. Nothing may escape a thread: a run log that cannot be
// held in memory keeps its empty figures and is marked in `short_of_memory`.
void ReadFigures(const std::string& dir, std::vector<LogMeta>& metas, Queue& queue,
                 std::vector<char>& short_of_memory) noexcept {
  std::optional<RunReader> reader;
  try {
    reader.emplace();
  } catch (const std::bad_alloc&) {
    return;  // the other threads take the run logs this one would have read
  }
  while (const auto k = Take(queue)) short_of_memory[*k] = !ReadOne(dir, metas[*k], *reader);
}

// The run logs among `order` that were read short of memory, in that order.
std::vector<std::size_t> ShortOfMemory(std::span<const std::size_t> order,
                                       const std::vector<char>& short_of_memory) {
  std::vector<std::size_t> again;
  for (const std::size_t k : order) {
    if (short_of_memory[k]) again.push_back(k);
  }
  return again;
}

// Every run log's record, filled on at most `threads` threads (fewer when the system refuses
// to start more). The records stay in place, in the listing's order, and each thread fills
// the ones it takes: the order stays the listing's whichever thread finishes first. Run logs
// that the threads could not read for want of memory are read once more on this thread alone,
// after the others have ended and given their memory back, as a one-thread listing reads them.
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
  std::vector<char> short_of_memory(metas.size(), 0);
  const std::size_t wanted = std::max<std::size_t>(std::min(threads, metas.size()), 1);
  // The run logs larger than a thread's share of the budget come first in that order: this
  // thread reads them alone, one after another, with one reader that keeps its memory from
  // one to the next, as a one-thread listing does, and gives it back before the threads
  // start. Only the rest is read on all threads at once, so that the threads never hold more
  // than the budget between them, however large the run logs someone put into the directory.
  const std::uint64_t share = kListingBudgetBytes / wanted;
  std::size_t large_ones = 0;
  while (wanted > 1 && large_ones < queue.order.size() &&
         Bytes(metas[queue.order[large_ones]]) > share) {
    ++large_ones;
  }
  if (large_ones > 0) {
    Queue large;
    large.order.assign(queue.order.begin(), queue.order.begin() + large_ones);
    ReadFigures(dir, metas, large, short_of_memory);
    queue.next = large_ones;
  }
  // No more threads than run logs are left for them.
  const std::size_t sharing = std::min(wanted, queue.order.size() - large_ones);
  std::vector<std::thread> helpers;
  try {
    if (sharing > 1) helpers.reserve(sharing - 1);
    while (helpers.size() + 1 < sharing) {
      helpers.emplace_back(ReadFigures, std::cref(dir), std::ref(metas), std::ref(queue),
                           std::ref(short_of_memory));
    }
  } catch (const std::system_error&) {
    // The system refused another thread: those started, and this one, do the work.
  } catch (const std::bad_alloc&) {
  }
  ReadFigures(dir, metas, queue, short_of_memory);
  for (std::thread& t : helpers) t.join();
  if (!helpers.empty()) {
    // Only the threads' run logs: the large ones were read on this thread alone already, and
    // one that did not fit then would not fit now either.
    Queue again;
    again.order = ShortOfMemory(std::span(queue.order).subspan(large_ones), short_of_memory);
    ReadFigures(dir, metas, again, short_of_memory);
  }
  return metas;
}

}  // namespace

unsigned UsableCpus() {
  // The set grows until it holds every CPU the kernel knows of (EINVAL while it is too small).
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                                [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::uint64_t> AddressSpaceLeft() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  // The first figure of statm is the size of the address space in pages.
  std::uint64_t pages = 0;
  const auto statm = fs::ReadRegularFile("/proc/self/statm", 4096);
  if (!statm || std::sscanf(statm->c_str(), "%" SCNu64, &pages) != 1) return 0;
  const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

std::uint64_t ThreadAddressSpace() {
  std::size_t stack = std::size_t{8} << 20;  // the usual default, should the query fail
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }
  return stack + kListingArenaBytes;
}

std::size_t ListingThreads(unsigned cpus, std::size_t run_logs, std::uint64_t bytes) {
  const std::uint64_t by_size =
      bytes / kListingBytesPerThread + (bytes % kListingBytesPerThread != 0);
  const std::uint64_t threads =
      std::min<std::uint64_t>({cpus, kMaxListingThreads, run_logs, by_size});
  return static_cast<std::size_t>(std::max<std::uint64_t>(threads, 1));
}

std::size_t ThreadsWithin(std::size_t threads, std::uint64_t address_left, std::uint64_t largest,
                          std::uint64_t per_thread) {
  // The caller's thread keeps room to read the largest run log alone; each further thread
  // costs its own address space and the parse of what it keeps between run logs.
  const std::uint64_t alone = kListingParseBytesPerByte * largest + kListingSpareAddressSpace;
  if (address_left <= alone) return 1;
  const std::uint64_t kept = std::min(largest, kListingBudgetBytes / kMaxListingThreads);
  const std::uint64_t helper = per_thread + kListingParseBytesPerByte * kept;
  const std::uint64_t helpers = (address_left - alone) / helper;
  return static_cast<std::size_t>(std::min<std::uint64_t>(threads, helpers + 1));
}

Result<std::vector<LogMeta>> readMetas(const std::string& dir, std::optional<std::size_t> threads) {
  auto entries = ListRunLogs(dir);
  if (!entries) return Fail(entries.error());
  if (!threads) {
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
    for (const RunEntry& e : *entries) {
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(e.size, 0));
      bytes += size;
      largest = std::max(largest, size);
    }
    threads = ListingThreads(UsableCpus(), entries->size(), bytes);
    if (*threads > 1) {
      if (const auto left = AddressSpaceLeft()) {
        threads = ThreadsWithin(*threads, *left, largest, ThreadAddressSpace());
      }
    }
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
