// Run-log documents read the way the commands read them: from a file, through a RunReader.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/error.h"
#include "logs/logs.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' count of the bytes allocated now (g++ installs no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quillmar::test_support {

// Writes `json` to a file and loads it into `reader`, ready for one of its parses.
inline Status LoadDocument(logs::RunReader& reader, const std::string& json) {
  TempDir dir;
  WriteText(dir / "run.json", json);
  return reader.Load(dir / "run.json");
}

// The records of `json` as `show` reads them: loaded from a file, then parsed whole.
inline Result<logs::PlaybookRun> ReadDocument(const std::string& json) {
  logs::RunReader reader;
  if (auto loaded = LoadDocument(reader, json); !loaded) return Fail(loaded.error());
  return reader.ParseLoaded();
}

// The address space this process holds now, in bytes: the base of the RLIMIT_AS under which a
// test reads in a child process.
inline std::uint64_t AddressSpace() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The bytes this process's allocations hold now, counted by the allocator itself (the
// sanitizer's, in a sanitizer build): exact, whatever memory the allocator keeps mapped or
// where it placed each block.
inline std::uint64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace quillmar::test_support
