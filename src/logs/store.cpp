#include "logs/logs.h"

namespace quillmar::logs {

Result<PlaybookRun> ParseRun(std::string_view) { return Fail("run logs are not available in this build"); }
Result<std::string> LatestPath(const std::string&) { return Fail("run logs are not available in this build"); }
Result<std::vector<std::string>> AllPaths(const std::string&) { return Fail("run logs are not available in this build"); }
void Clean(const std::string&, std::int64_t) {}
Status List(const std::string&) { return Fail("list is not available in this build"); }
Status Show(const std::string&, const std::string&) { return Fail("show is not available in this build"); }

}  // namespace quillmar::logs
