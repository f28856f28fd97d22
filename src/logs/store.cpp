// The run logs of one log directory: which entries count, their order, and their figures.
#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "logs/internal.h"

namespace quillmar::logs {

bool isRunLog(const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return false;
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".json") == 0;
}

Result<std::vector<RunEntry>> listRunLogs(const std::string& dir) {
  auto listed = fs::ListDirStat(dir);
  if (!listed) {
    if (listed.error().sys_errno == ENOENT) return std::vector<RunEntry>{};
    return Fail(Wrap("reading log dir", listed.error()));
  }
  std::vector<RunEntry> entries;
  for (auto& e : *listed) {
    if (!isRunLog(e.name, e.st)) continue;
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

Result<std::vector<LogMeta>> readMetas(const std::string& dir) {
  auto entries = listRunLogs(dir);
  if (!entries) return Fail(entries.error());
  std::vector<LogMeta> metas;
  metas.reserve(entries->size());
  RunReader reader;
  for (auto& e : *entries) {
    LogMeta meta;
    meta.Filename = std::move(e.name);
    meta.Timestamp = e.mtime;
    meta.SizeBytes = e.size;
    if (reader.Load(fs::JoinPath(dir, meta.Filename))) {
      if (auto figures = reader.FiguresLoaded()) {
        meta.Playbook = std::move(figures->Playbook);
        meta.Total = figures->TotalHosts;
        meta.Success = figures->Success;
        meta.Failed = figures->Failed;
      }
    }
    metas.push_back(std::move(meta));
  }
  return metas;
}

// The newest run log and the list of all of them need names and times only, so they never
// read a file's content: post-run costs the same however large the run logs are. The newest
// is one owner's: the plugin writes its run log as the user who runs the playbook, so what
// other users put into the shared directory (a file dated in the future, a huge one, a link)
// never decides what that user's post-run reads, sends or fails on.
Result<std::string> LatestPath(const std::string& dir, uid_t owner) {
  auto entries = listRunLogs(dir);
  if (!entries) return Fail(entries.error());
  for (const RunEntry& e : *entries) {
    if (e.owner == owner) return fs::JoinPath(dir, e.name);
  }
  return std::string();
}

Result<std::vector<std::string>> AllPaths(const std::string& dir) {
  auto entries = listRunLogs(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> paths;
  paths.reserve(entries->size());
  for (const auto& e : *entries) paths.push_back(fs::JoinPath(dir, e.name));
  return paths;
}

}  // namespace quillmar::logs
