// The newest-run lookup of post-run against a plain listing of the same directory's entries
// with their status (readdir and lstat, nothing else).
//
//   build/latest_path_bench DIR...   (Google Benchmark flags first, e.g. --benchmark_repetitions=5)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "logs/logs.h"

namespace {

// What any tool must do at least: read the entries and take each one's own status.
std::size_t StatListing(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::size_t n = 0;
  struct stat st {};
  while (const dirent* e = ::readdir(d)) {
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

void BM_StatListing(benchmark::State& state, const std::string& dir) {
  for (auto _ : state) benchmark::DoNotOptimize(StatListing(dir));
}

void BM_LatestPath(benchmark::State& state, const std::string& dir) {
  for (auto _ : state) {
    // As post-run looks: the newest of the run logs that this user owns.
    auto latest = quillmar::logs::LatestPath(dir, ::geteuid());
    if (!latest || latest->empty()) {
      state.SkipWithError("no run log of this user found");
      break;
    }
    benchmark::DoNotOptimize(*latest);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [benchmark flags] DIR...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string dir = argv[i];
    benchmark::RegisterBenchmark(("StatListing/" + dir).c_str(), BM_StatListing, dir)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("LatestPath/" + dir).c_str(), BM_LatestPath, dir)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
