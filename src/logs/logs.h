// Run logs: the records of one run-log file, the store of a log directory, and their display.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// Parses one run-log document; fails as a whole on a syntax error, trailing content or a
// value of the wrong JSON type for its field.
[[nodiscard]] Result<PlaybookRun> ParseRun(std::string_view json);

// Path of the newest run log of the directory; "" when there is none.
[[nodiscard]] Result<std::string> LatestPath(const std::string& dir);
// Paths of all run logs of the directory, newest first.
[[nodiscard]] Result<std::vector<std::string>> AllPaths(const std::string& dir);
// Deletes the run logs modified before the cut-off `retention_days` calendar days ago.
void Clean(const std::string& dir, std::int64_t retention_days);
// Prints the table of all run logs, newest first.
[[nodiscard]] Status List(const std::string& dir);
// Prints one run log host by host.
[[nodiscard]] Status Show(const std::string& dir, const std::string& name);

}  // namespace quillmar::logs
