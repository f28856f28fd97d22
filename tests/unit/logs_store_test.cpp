#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "logs/internal.h"
#include "logs/logs.h"
#include "logs_test_support.h"
#include "test_support.h"

namespace quillmar::logs {
namespace {

using test_support::InstallSyscallFilter;
using test_support::TempDir;

std::vector<std::string> Names(const std::vector<LogMeta>& metas) {
  std::vector<std::string> out;
  for (const auto& m : metas) out.push_back(m.Filename);
  return out;
}

TEST(LogsStoreTest, OnlyNonDirectoryEntriesEndingInDotJsonCount) {
  TempDir dir;
  dir.Write("a.json", "{}", 1000);
  dir.Write("b.txt", "{}", 1001);
  ASSERT_EQ(::mkdir(dir.At("c.json").c_str(), 0755), 0);
  dir.Write("d.JSON", "{}", 1002);
  dir.Write("x.tar.json", "{}", 1003);
  dir.Write(".json", "{}", 1004);
  dir.Write("a.json.bak", "{}", 1005);
  dir.Write("target", R"({"playbook":"through the link","hosts":{"h":{"status":"success"}}})",
            1006);
  ASSERT_EQ(::symlink("target", dir.At("link.json").c_str()), 0);
  dir.Touch("link.json", 1007);
  ASSERT_EQ(::symlink(dir.At("c.json").c_str(), dir.At("dirlink.json").c_str()), 0);
  dir.Touch("dirlink.json", 999);

  const auto metas = readMetas(dir.path());
  ASSERT_TRUE(metas.has_value()) << metas.error().message;
  EXPECT_EQ(Names(*metas), (std::vector<std::string>{"link.json", ".json", "x.tar.json", "a.json",
                                                     "dirlink.json"}));
  // A link counts by its own time and size, and is never read through: whatever it leads to
  // (here a valid run log, or a directory) it is listed with an empty playbook, zero counts.
  const LogMeta& link = metas->front();
  EXPECT_EQ(link.Timestamp.tv_sec, 1007);
  EXPECT_EQ(link.SizeBytes, 6);  // the length of "target"
  for (const LogMeta* m : {&link, &metas->back()}) {
    EXPECT_EQ(m->Playbook, "") << m->Filename;
    EXPECT_EQ(m->Total + m->Success + m->Failed, 0) << m->Filename;
  }
}

TEST(LogsStoreTest, CountsHostsAndListsUnreadableFilesWithEmptyFigures) {
  TempDir dir;
  dir.Write("counts.json",
            R"({"playbook":"site.yml","total_hosts":5,"hosts":{
                 "a":{"status":"success"},"b":{"status":"unreachable"},"c":{"status":""},
                 "d":{"status":"FAILED"},"e":{"status":"Success"},"f":null,
                 "g":{"status":"success"}}})",
            3000);
  dir.Write("broken.json", R"({"playbook":"lost","total_hosts":1.0})", 2000);
  dir.Write("empty.json", "", 1000);
  dir.Write("unreadable.json", R"({"playbook":"secret"})", 500);
  ASSERT_EQ(::chmod(dir.At("unreadable.json").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;  // root reads it anyway

  const auto metas = readMetas(dir.path());
  ASSERT_TRUE(metas.has_value()) << metas.error().message;
  ASSERT_EQ(Names(*metas), (std::vector<std::string>{"counts.json", "broken.json", "empty.json",
                                                     "unreadable.json"}));
  const LogMeta& counts = (*metas)[0];
  EXPECT_EQ(counts.Playbook, "site.yml");
  EXPECT_EQ(counts.Total, 5);  // as stored, not the number of hosts
  EXPECT_EQ(counts.Success, 2);
  EXPECT_EQ(counts.Failed, 5);
  for (int i : {1, 2}) {
    EXPECT_EQ((*metas)[i].Playbook, "") << i;
    EXPECT_EQ((*metas)[i].Total, 0) << i;
    EXPECT_EQ((*metas)[i].Success + (*metas)[i].Failed, 0) << i;
  }
  if (!root) {
    EXPECT_EQ((*metas)[3].Playbook, "");
  }
}

TEST(LogsStoreTest, NewestFirstByModificationTimeToTheNanosecond) {
  TempDir dir;
  // Names and contents disagree with the times on purpose.
  dir.Write("c_10-00.json", R"({"playbook":"ten"})");
  dir.Write("a_12-00.json", "not json");
  dir.Write("b_11-00.json", R"({"playbook":"eleven"})");
  dir.Write("d.json", "{}");
  dir.Touch("c_10-00.json", 36000);
  dir.Touch("a_12-00.json", 43200);
  // Same second: only the nanoseconds put d.json first, against the name order.
  dir.Touch("b_11-00.json", 39600, 400);
  dir.Touch("d.json", 39600, 500);

  const auto metas = readMetas(dir.path());
  ASSERT_TRUE(metas.has_value());
  const std::vector<std::string> want = {"a_12-00.json", "d.json", "b_11-00.json", "c_10-00.json"};
  EXPECT_EQ(Names(*metas), want);

  // Paths join the directory as given, cleaned.
  const std::string messy = dir.path() + "//./";
  const auto latest = LatestPath(messy, ::geteuid());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, dir.At("a_12-00.json"));  // unparseable, still the newest
  const auto all = AllPaths(messy);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> want_paths;
  for (const auto& n : want) want_paths.push_back(dir.At(n));
  EXPECT_EQ(*all, want_paths);
}

// The newest run log is looked for among one owner's entries, each judged by its own status
// (a link by the link's owner, not its target's); the listing keeps every entry.
TEST(LogsStoreTest, LatestPathConsidersOnlyTheOwnersEntries) {
  TempDir dir;
  const uid_t me = ::geteuid();
  dir.Write("mine_old.json", "{}", 1000);
  dir.Write("mine.json", "{}", 2000);
  EXPECT_EQ(LatestPath(dir.path(), me).value(), dir.At("mine.json"));
  EXPECT_EQ(LatestPath(dir.path(), me + 1).value(), "");  // owns nothing here

  if (me != 0) GTEST_SKIP() << "handing entries to another user needs root";
  const uid_t other = 4242;
  dir.Write("future.json", "", 4102444800);  // 2100-01-01, planted by another user
  ASSERT_EQ(::chown(dir.At("future.json").c_str(), other, other), 0);
  ASSERT_EQ(::symlink("mine.json", dir.At("link.json").c_str()), 0);
  ASSERT_EQ(::lchown(dir.At("link.json").c_str(), other, other), 0);
  dir.Touch("link.json", 4102444801);
  EXPECT_EQ(LatestPath(dir.path(), me).value(), dir.At("mine.json"));
  EXPECT_EQ(LatestPath(dir.path(), other).value(), dir.At("link.json"));
  EXPECT_EQ(AllPaths(dir.path()).value(),
            (std::vector<std::string>{dir.At("link.json"), dir.At("future.json"),
                                      dir.At("mine.json"), dir.At("mine_old.json")}));
}

TEST(LogsStoreTest, MissingDirectoryIsEmptyOtherFailuresAreErrors) {
  TempDir dir;
  const std::string missing = dir.At("nope");
  auto metas = readMetas(missing);
  ASSERT_TRUE(metas.has_value());
  EXPECT_TRUE(metas->empty());
  auto latest = LatestPath(missing, ::geteuid());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, "");
  auto all = AllPaths(missing);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());

  // An empty directory has no newest run log either.
  latest = LatestPath(dir.path(), ::geteuid());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, "");

  dir.Write("file", "x");
  const std::string not_dir = dir.At("file");
  metas = readMetas(not_dir);
  ASSERT_FALSE(metas.has_value());
  EXPECT_EQ(metas.error().message.rfind("reading log dir: ", 0), 0u) << metas.error().message;
  latest = LatestPath(not_dir, ::geteuid());
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(latest.error().message, metas.error().message);
  all = AllPaths(not_dir);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message, metas.error().message);
}

// A directory of readable run logs with unreadable ones among them (not JSON, empty, a value
// of the wrong type, a FIFO), many sharing one modification time; `want` is the listing it
// must give: newest first, equal times in name order, each with its own figures.
void WriteMixed(const TempDir& dir, std::vector<LogMeta>& want) {
  for (int i = 0; i < 120; ++i) {
    LogMeta m;
    m.Filename = "run-" + std::to_string(1000 + i * 7919 % 1000) + ".json";
    m.Timestamp = {2000 + i % 4, i % 8 == 0 ? 500 : 0};  // a few times for many entries
    if (i % 9 == 4) {
      ASSERT_EQ(::mkfifo(dir.At(m.Filename).c_str(), 0644), 0);
      dir.Touch(m.Filename, m.Timestamp.tv_sec, m.Timestamp.tv_nsec);
    } else if (i % 5 == 2) {
      const char* broken[] = {"not json", "", R"({"playbook":"p","total_hosts":"3"})"};
      dir.Write(m.Filename, broken[i % 3], m.Timestamp.tv_sec, m.Timestamp.tv_nsec);
    } else {
      m.Playbook = "playbook " + std::to_string(i);
      m.Total = i;
      std::string hosts;
      for (int h = 0; h < i % 6; ++h) {
        const bool ok = h % 2 == 0;
        (ok ? m.Success : m.Failed)++;
        if (!hosts.empty()) hosts += ",";
        hosts +=
            "\"h" + std::to_string(h) + "\":{\"status\":\"" + (ok ? "success" : "failed") + "\"}";
      }
      dir.Write(m.Filename,
                R"({"playbook":")" + m.Playbook + R"(","total_hosts":)" + std::to_string(i) +
                    R"(,"hosts":{)" + hosts + "}}",
                m.Timestamp.tv_sec, m.Timestamp.tv_nsec);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(dir.At(m.Filename).c_str(), &st), 0);
    m.SizeBytes = st.st_size;
    want.push_back(std::move(m));
  }
  std::sort(want.begin(), want.end(), [](const LogMeta& a, const LogMeta& b) {
    return std::tuple(-a.Timestamp.tv_sec, -a.Timestamp.tv_nsec, a.Filename) <
           std::tuple(-b.Timestamp.tv_sec, -b.Timestamp.tv_nsec, b.Filename);
  });
}

// Everything the listing holds of a run log, for comparing whole listings.
auto Fields(const LogMeta& m) {
  return std::tuple(m.Filename, m.Playbook, m.Timestamp.tv_sec, m.Timestamp.tv_nsec, m.SizeBytes,
                    m.Total, m.Success, m.Failed);
}

bool SameListing(const std::vector<LogMeta>& got, const std::vector<LogMeta>& want) {
  return std::equal(got.begin(), got.end(), want.begin(), want.end(),
                    [](const LogMeta& a, const LogMeta& b) { return Fields(a) == Fields(b); });
}

TEST(LogsStoreTest, SeveralThreadsGiveTheSameListingInTheSameOrder) {
  TempDir dir;
  std::vector<LogMeta> want;
  WriteMixed(dir, want);
  ASSERT_FALSE(HasFailure());
  // More threads than hardware threads change nothing either.
  for (std::size_t threads : {1, 2, 3, 8, 16}) {
    for (int round = 0; round < 3; ++round) {
      const auto metas = readMetas(dir.path(), threads);
      ASSERT_TRUE(metas.has_value()) << metas.error().message;
      ASSERT_EQ(Names(*metas), Names(want)) << threads << " threads";
      for (std::size_t i = 0; i < metas->size(); ++i) {
        EXPECT_EQ(Fields((*metas)[i]), Fields(want[i])) << threads << " threads, " << i;
      }
    }
  }
  const auto metas = readMetas(dir.path());
  ASSERT_TRUE(metas.has_value());
  EXPECT_TRUE(SameListing(*metas, want));
}

TEST(LogsStoreTest, ThreadsFollowTheCpusTheRunLogsAndTheirSize) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    unsigned cpus;
    std::size_t run_logs;
    std::uint64_t bytes;
    std::size_t want;
  } cases[] = {
      {8, 10000, 156 * kMiB, 8},   // many small run logs
      {8, 200, 101 * kMiB, 8},     // a few large ones
      {64, 10000, 156 * kMiB, 8},  // bounded
      {1, 10000, 156 * kMiB, 1},   // one CPU: no thread is started
      {2, 10000, 156 * kMiB, 2},   // two: one helper
      {0, 10000, 156 * kMiB, 1},   // unknown
      {8, 3, 156 * kMiB, 3},       // no more than there are run logs
      {8, 1000, kMiB, 1},          // too little to read for a second thread
      {8, 1000, kMiB + 1, 2},     {8, 0, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListingThreads(c.cpus, c.run_logs, c.bytes), c.want)
        << c.cpus << " " << c.run_logs << " " << c.bytes;
  }
}

// The CPUs counted are those of the affinity mask, not the machine's. The mask is narrowed on
// a thread of its own, whose mask alone changes (and is put back before it ends).
TEST(LogsStoreTest, UsableCpusAreThoseOfTheAffinityMask) {
  std::thread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(UsableCpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    std::vector<int> mine;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) mine.push_back(cpu);
    }
    for (std::size_t n = 1; n <= std::min<std::size_t>(mine.size(), 2); ++n) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(mine[mine.size() - 1 - i], &some);
      ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(UsableCpus(), n);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  }).join();
}

// Makes the kernel end this process with SIGSYS as soon as it starts a thread; false when the
// filter cannot be set.
bool EndOnThreadStart() {
  return InstallSyscallFilter({
      // clone3 keeps its flags in memory, out of the filter's sight: refused as a kernel
      // without it would, the C library starts the thread through clone instead.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),  // low half
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// The listing starts its threads by the CPUs this process may use, not by those the machine
// has: under a mask of one CPU (as `taskset -c 0` sets) it starts none, under two it starts
// one. Each listing runs in a child process that the kernel ends when it starts a thread.
TEST(LogsStoreTest, ListingStartsThreadsOnlyForTheCpusOfTheMask) {
  TempDir dir;
  constexpr int kRunLogs = 4;  // of 1 MiB each: enough to read for four threads
  for (int i = 0; i < kRunLogs; ++i) {
    std::string doc = R"({"playbook":"p","hosts":{"h":{"status":"success"}}})";
    doc.resize(std::size_t{1} << 20, ' ');
    dir.Write("run-" + std::to_string(i) + ".json", doc);
  }
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> mine;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) mine.push_back(cpu);
  }
  for (std::size_t cpus = 1; cpus <= std::min<std::size_t>(mine.size(), 2); ++cpus) {
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit codes: 0 listed, 1 listed wrongly, 3 the mask or the filter could not be set.
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < cpus; ++i) CPU_SET(mine[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) != 0 || !EndOnThreadStart()) ::_exit(3);
      try {
        const auto metas = readMetas(dir.path());
        ::_exit(metas && metas->size() == kRunLogs &&
                        std::all_of(metas->begin(), metas->end(),
                                    [](const LogMeta& m) { return m.Success == 1; })
                    ? 0
                    : 1);
      } catch (...) {
        ::_exit(1);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
      GTEST_SKIP() << "no filter on thread starts here";
    }
    const bool started = WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
    EXPECT_EQ(started, cpus > 1) << "wait status " << status;
    if (!started) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

TEST(LogsStoreTest, ThreadsFitIntoTheAddressSpaceLeft) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t thread = 72 * kMiB;  // an 8 MiB stack and a 64 MiB arena
  // Room to read the largest run log alone: 16 bytes a byte and 32 MiB to spare.
  const auto alone = [](std::uint64_t largest) { return 16 * largest + 32 * kMiB; };
  struct Case {
    std::uint64_t left;
    std::uint64_t largest;
    std::size_t want;
  } cases[] = {
      {0, kMiB, 1},
      {alone(kMiB), kMiB, 1},                         // no room beside the caller's thread
      {alone(kMiB) + thread + 16 * kMiB - 1, kMiB, 1},
      {alone(kMiB) + thread + 16 * kMiB, kMiB, 2},    // one helper with what it keeps
      {alone(kMiB) + 3 * (thread + 16 * kMiB), kMiB, 4},
      {std::uint64_t{1} << 40, kMiB, 8},              // never more than asked for
      // A helper keeps at most its share of the budget, 8 MiB, between run logs.
      {alone(kMiB << 10) + thread + 128 * kMiB, kMiB << 10, 2},
      {alone(kMiB << 10) - 1, kMiB << 10, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadsWithin(8, c.left, c.largest, thread), c.want) << c.left << " " << c.largest;
  }
}

// However many threads read, the run-log bytes held at once stay within the budget, but for
// one run log read alone: four run logs larger than the budget are read one after another,
// each thread giving its memory back before the next begins. Sparse files of zeros: their
// bytes cost no disk, and the reader holds each whole (it is no JSON).
TEST(LogsStoreTest, LargeRunLogsAreReadOneAtATime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory and shadow what is touched: the peak "
                  "says nothing of the listing's";
#endif
  constexpr std::size_t kLarge = std::size_t{72} << 20;
  static_assert(kLarge > kListingBudgetBytes);
  TempDir dir;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "large-" + std::to_string(i) + ".json";
    dir.Write(name, "");
    ASSERT_EQ(::truncate(dir.At(name).c_str(), kLarge), 0);
    dir.Touch(name, 1000 + i);
  }
  dir.Write("small.json", R"({"playbook":"small"})", 2000);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      const auto metas = readMetas(dir.path(), 4);
      if (!metas || metas->size() != 5 || metas->front().Playbook != "small") ::_exit(2);
      struct rusage usage {};
      ::getrusage(RUSAGE_SELF, &usage);
      // Kilobytes to MiB; the child starts with the test runner's own pages.
      ::_exit(static_cast<int>(std::min<long>(usage.ru_maxrss / 1024, 250)));
    } catch (...) {
      ::_exit(251);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 2) << "the listing differs";
  ASSERT_NE(WEXITSTATUS(status), 251) << "the listing threw";
  // One 72 MiB run log at a time, and the runner's own memory; four at once would be 288.
  EXPECT_LT(WEXITSTATUS(status), 2 * (kLarge >> 20)) << "MiB at peak";
}

// When the system starts no further thread, the caller's thread reads every run log itself.
// The child process runs under a limit of one process for its user (as nobody when root,
// whom the limit would not bind).
TEST(LogsStoreTest, GoesOnAloneWhenNoThreadCanBeStarted) {
  TempDir dir;
  std::vector<LogMeta> want;
  WriteMixed(dir, want);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // for nobody
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const struct rlimit one = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(3);
    try {
      std::thread([] {}).join();
      ::_exit(3);  // the limit does not hold here
    } catch (const std::system_error&) {
    }
    try {
      const auto metas = readMetas(dir.path(), 8);
      ::_exit(metas && SameListing(*metas, want) ? 0 : 1);
    } catch (...) {
      ::_exit(4);  // never back into the test runner from the child
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the listing ended the process: " << status;
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no process limit that refuses threads here";
  EXPECT_NE(WEXITSTATUS(status), 4) << "the listing threw";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the listing differs";
}

// What a listing on four threads gives in a child process whose address space is limited to
// what it holds now and `headroom` bytes: the exit status of the child, which is the number of
// run logs read with their figures (a playbook and one successful host), or one of the codes
// below. The sanitizers reserve their own address space: no such limit fits them.
constexpr int kListingThrew = 251, kListingFailed = 252, kNoLimit = 253;
int RunLogsReadUnderLimit(const std::string& dir, std::uint64_t headroom) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    try {
      const struct rlimit limit = {test_support::AddressSpace() + headroom, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(kNoLimit);
      const auto metas = readMetas(dir, 4);
      if (!metas) ::_exit(kListingFailed);
      ::_exit(static_cast<int>(std::count_if(metas->begin(), metas->end(), [](const LogMeta& m) {
        return !m.Playbook.empty() && m.Success == 1;
      })));
    } catch (...) {
      ::_exit(kListingThrew);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A run log as the listing counts it, of `bytes` bytes in all (blanks behind the value).
std::string RunLogOf(const std::string& playbook, std::size_t bytes) {
  std::string doc = R"({"playbook":")" + playbook + R"(","hosts":{"h":{"status":"success"}}})";
  doc.resize(std::max(bytes, doc.size()), ' ');
  return doc;
}

// Four threads cannot each parse a 4 MB run log (some 60 MB each) within 150 MiB: the run logs
// they could not hold are read again on the caller's thread once they have ended, so that the
// listing shows every run log, as a listing on one thread does.
TEST(LogsStoreTest, RunLogsTheThreadsCouldNotHoldAreReadAgainAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space beyond any limit that fits the test";
#endif
  constexpr int kRunLogs = 16;
  TempDir dir;
  for (int i = 0; i < kRunLogs; ++i) {
    dir.Write("run-" + std::to_string(i) + ".json",
              RunLogOf("play-" + std::to_string(i), std::size_t{4} << 20), 1000 + i);
  }
  const int read = RunLogsReadUnderLimit(dir.path(), std::uint64_t{150} << 20);
  ASSERT_NE(read, kNoLimit) << "no address-space limit could be set";
  EXPECT_EQ(read, kRunLogs) << "run logs listed with their figures";
}

// The times `name` in `dir` was opened since `watch` began watching the directory.
int OpensOf(int watch, const std::string& name) {
  int opens = 0;
  alignas(struct inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(p);
      if ((event->mask & IN_OPEN) != 0 && event->len > 0 && name == event->name) ++opens;
      p += sizeof(struct inotify_event) + event->len;
    }
  }
  return opens;
}

// A run log larger than a thread's share of the budget is read on the caller's thread alone,
// before the threads start. When it cannot be held then, nothing has changed once the threads
// have ended: it is not read again (up to 1 GiB in vain), while the others are listed.
TEST(LogsStoreTest, ALargeRunLogThatDidNotFitIsReadOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space beyond any limit that fits the test";
#endif
  constexpr std::uint64_t kHeadroom = std::uint64_t{256} << 20;
  constexpr std::size_t kLarge = std::size_t{512} << 20;  // sparse: it costs no disk
  static_assert(kLarge > kHeadroom && kLarge <= kMaxRunLogBytes);
  TempDir dir;
  dir.Write("large.json", "", 2000);
  ASSERT_EQ(::truncate(dir.At("large.json").c_str(), kLarge), 0);
  constexpr int kSmall = 4;
  for (int i = 0; i < kSmall; ++i) {
    dir.Write("run-" + std::to_string(i) + ".json", RunLogOf("play", 0), 1000 + i);
  }
  const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch) << "inotify: " << errno;
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.path().c_str(), IN_OPEN), 0) << errno;

  const int read = RunLogsReadUnderLimit(dir.path(), kHeadroom);
  ASSERT_NE(read, kNoLimit) << "no address-space limit could be set";
  EXPECT_EQ(read, kSmall) << "run logs listed with their figures";
  EXPECT_EQ(OpensOf(watch.get(), "large.json"), 1) << "reads of the run log that did not fit";
}

}  // namespace
}  // namespace quillmar::logs
