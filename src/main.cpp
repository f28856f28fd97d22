// Entry point: the command tree and its handlers. Each handler loads the configuration
// where it needs it and calls one operation; errors go back to the parser and to the red
// line printed here.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/term.h"
#include "config/config.h"
#include "logs/logs.h"
#include "loki/loki.h"

namespace quillmar {
namespace {

using Args = std::vector<std::string>;

Status NotInThisBuild(const char* command) {
  return Fail(std::string(command) + " is not available in this build");
}

Status RunInit(const Args&) { return NotInThisBuild("init"); }

Status RunPostRun(const Args&) {
  auto [cfg, err] = config::Load();
  if (err) return Fail(*err);
  logs::Clean(cfg.LogDir, cfg.RetentionDays);
  if (cfg.LokiEndpoint.empty()) return {};
  return loki::PushLatest(cfg);
}

Status RunList(const Args&) {
  auto [cfg, err] = config::Load();
  if (err) return Fail(*err);
  return logs::List(cfg.LogDir);
}

Status RunShow(const Args& args) {
  auto [cfg, err] = config::Load();
  if (err) return Fail(*err);
  return logs::Show(cfg.LogDir, args.at(0));
}

Status RunClean(const Args&) {
  auto [cfg, err] = config::Load();
  if (err) return Fail(*err);
  logs::Clean(cfg.LogDir, cfg.RetentionDays);
  return {};
}

Status RunPush(const Args&) {
  auto [cfg, err] = config::Load();
  if (err) return Fail(*err);
  return loki::PushAll(cfg);
}

Status RunLokiSetup(const Args&) {
  auto [cfg, err] = config::Load();
  if (err) return Fail(*err);
  return NotInThisBuild("loki-setup");
}

Status RunStatus(const Args&) { return NotInThisBuild("status"); }
Status RunResetCallback(const Args&) { return NotInThisBuild("reset-callback"); }
Status RunUninstall(const Args&) { return NotInThisBuild("uninstall"); }
Status RunUpgrade(const Args&) { return NotInThisBuild("upgrade"); }

Status RunVersion(const Args&) {
  std::fputs("quillmar " QUILLMAR_VERSION "\n", stdout);
  return {};
}

}  // namespace
}  // namespace quillmar

// Interim dispatch by the first argument, until the command-line parser lands.
int main(int argc, char** argv) {
  using namespace quillmar;
  const std::map<std::string, Status (*)(const Args&)> handlers = {
      {"init", RunInit},       {"post-run", RunPostRun}, {"list", RunList},
      {"show", RunShow},       {"clean", RunClean},      {"push", RunPush},
      {"loki-setup", RunLokiSetup}, {"status", RunStatus}, {"reset-callback", RunResetCallback},
      {"uninstall", RunUninstall}, {"upgrade", RunUpgrade}, {"version", RunVersion},
  };
  if (argc < 2 || handlers.count(argv[1]) == 0) {
    std::fputs("usage: quillmar <command>\n", stderr);
    return 1;
  }
  Args args(argv + 2, argv + argc);
  if (std::string(argv[1]) == "show" && args.size() != 1) {
    std::fprintf(stderr, "Error: accepts 1 arg(s), received %zu\n", args.size());
    return 1;
  }
  const Status result = handlers.at(argv[1])(args);
  if (!result) {
    const std::string line = "\nError: " + result.error().message + "\n";
    std::fputs(term::Styled(line, term::kRed).c_str(), stdout);
    return 1;
  }
  return 0;
}
