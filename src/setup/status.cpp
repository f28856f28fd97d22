// status and reset-callback: what the installation looks like, and the carried plugin put
// back in place.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/http.h"
#include "base/term.h"
#include "base/text.h"
#include "config/config.h"
#include "setup/plugin.h"
#include "setup/setup.h"

namespace quillmar::setup {
namespace {

// The entries of the log directory of any kind whose name ends in the extension ".json"
// (the part from the last "." on); an unreadable directory holds none.
long long StoredRuns(const std::string& log_dir) {
  auto entries = fs::ListDirStat(log_dir);
  // An unreadable or missing directory counts as zero runs, so status still prints instead of
  // failing.
  if (!entries) return 0;
  long long count = 0;
  for (const fs::StatEntry& entry : *entries) {
    // "run.json" counts, but "run.json.gz" has the extension ".gz" and does not.
    if (fs::Extension(entry.name) == ".json") ++count;
  }
  return count;
}

}  // namespace

quillmar::Status ResetCallback() {
  // The real user id is checked, so a process whose effective id alone is root is refused too.
  if (::getuid() != 0) {
    return Fail("reset-callback must be run as root — try: sudo quillmar reset-callback");
  }
  const config::Loaded loaded = config::Load();
  // Unlike uninstall, a configuration that fails to load stops this command before anything is
  // written.
  if (loaded.error) return Fail(*loaded.error);
  const std::string& dir = loaded.record.CallbackDir;
  // The carried plugin overwrites whatever is there without the question installCallbackPlugin
  // asks.
  if (auto written = WritePluginFile(dir); !written) {
    return Fail(Wrap("writing callback plugin", written.error()));
  }
  term::Out(term::Styled("\n  ✓ Callback plugin restored to default → " +
                             term::ForStdout(PluginPath(dir), term::kOneLine) + "\n\n",
                         term::kGreenBold, term::ColorEnabled()));
  return {};
}

quillmar::Status Status() {
  const config::Loaded loaded = config::Load();
  if (loaded.error) return Fail(*loaded.error);
  const config::Config& cfg = loaded.record;
  const bool color = term::ColorEnabled();

  std::string out = term::Colorize("\n  Quillmar Status", term::kBold, color) + "\n  ";
  out += text::Rule(43) + "\n";
  // Every value read from the configuration passes through ForStdout with kOneLine, so each field
  // stays on its own line.
  out += "  Log dir          : " + term::ForStdout(cfg.LogDir, term::kOneLine) + "\n";
  out += "  Retention        : " + std::to_string(cfg.RetentionDays) + " days\n";
  out += "  Callback dir     : " + term::ForStdout(cfg.CallbackDir, term::kOneLine) + "\n";
  out += "  ansible.cfg      : " + term::ForStdout(cfg.AnsibleCfgPath, term::kOneLine) + "\n";
  if (!cfg.GrafanaEndpoint.empty()) {
    out += "  Grafana endpoint : " +
           term::ForStdout(http::Redacted(cfg.GrafanaEndpoint), term::kOneLine) + "\n";
  } else {
    out += "  Grafana          : not configured\n";
  }
  out += "  Stored runs      : " + std::to_string(StoredRuns(cfg.LogDir)) + "\n";
  // Only existence is checked, so a modified plugin, or one that is not a regular file, still
  // shows as installed.
  if (!PluginInstalled(cfg.CallbackDir)) {
    out += "  Callback plugin  : MISSING — run: sudo quillmar init\n";
  } else {
    out += "  Callback plugin  : installed ✓\n";
  }
  out += "\n";
  term::Out(out);
  return {};
}

}  // namespace quillmar::setup
