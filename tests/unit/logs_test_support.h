// Run-log documents read the way the commands read them: from a file, through a RunReader.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "base/error.h"
#include "logs/logs.h"
#include "test_support.h"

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

}  // namespace quillmar::test_support
