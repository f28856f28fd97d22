// Entry point: the command tree and its handlers. Each handler loads the configuration
// where it needs it and calls one operation; errors go back to the parser and to the red
// line printed here.
#include <unistd.h>

#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/build_info.h"
#include "base/error.h"
#include "base/term.h"
#include "cli/cli.h"
#include "config/config.h"
#include "grafana/setup.h"
#include "logs/logs.h"
#include "loki/loki.h"
#include "setup/log_dir.h"
#include "setup/setup.h"
#include "upgrade/upgrade.h"

namespace quillmar {
namespace {

using Args = cli::Args;

Status RunInit(const Args&) { return setup::Run(); }

// Root's commands bring an install made by an earlier release up to today's layout before
// they read the configuration: its Grafana token moves from quillmar.conf, which every user
// reads, into root's secrets file, and its log directory gets the sticky bit. Here, once, so
// that the scheduled clean does it as well as any command root types; only when both the real
// and the effective user are root, so that no other user's command changes anything (not
// even through a set-user-ID copy). Silent when there is nothing to do. A token that cannot
// be moved is said on standard error at every such command, which goes on (the scheduled
// clean still cleans): it stays readable by every user until the cause is mended. The log
// directory is left as it is when it is not root's alone, as init leaves it.
config::Loaded LoadConfig() {
  const bool root = ::getuid() == 0 && ::geteuid() == 0;
  if (root) {
    auto moved = config::MoveTokenToSecrets();
    if (!moved) {
      term::Err(term::ForStderr("Warning: could not move grafana_api_key from " +
                                std::string(config::kConfigPath) + " to " + config::kSecretsPath +
                                ": " + moved.error().message + "\n"));
    }
  }
  config::Loaded loaded = config::Load();
  if (root && !loaded.error) (void)setup::ShareLogDir(loaded.record.LogDir);
  return loaded;
}

Status RunPostRun(const Args&) {
  auto [cfg, err, _] = LoadConfig();
  if (err) return Fail(*err);
  logs::Clean(cfg.LogDir, cfg.RetentionDays);
  if (cfg.LokiEndpoint.empty()) return {};
  return loki::PushLatest(cfg);
}

Status RunList(const Args&) {
  auto [cfg, err, _] = LoadConfig();
  if (err) return Fail(*err);
  return logs::List(cfg.LogDir);
}

Status RunShow(const Args& args) {
  auto [cfg, err, _] = LoadConfig();
  if (err) return Fail(*err);
  return logs::Show(cfg.LogDir, args.at(0));
}

Status RunClean(const Args&) {
  auto [cfg, err, _] = LoadConfig();
  if (err) return Fail(*err);
  logs::Clean(cfg.LogDir, cfg.RetentionDays);
  return {};
}

Status RunPush(const Args&) {
  auto [cfg, err, _] = LoadConfig();
  if (err) return Fail(*err);
  return loki::PushAll(cfg);
}

Status RunLokiSetup(const Args&) {
  const config::Loaded loaded = LoadConfig();
  if (loaded.error) return Fail(*loaded.error);
  return grafana::Setup(loaded);
}

// status reads the configuration too (its own load shows what it finds).
Status RunStatus(const Args&) {
  (void)LoadConfig();
  return setup::Status();
}
Status RunResetCallback(const Args&) { return setup::ResetCallback(); }
Status RunUninstall(const Args&) { return setup::Uninstall(); }
Status RunUpgrade(const Args&) { return upgrade::Run(std::string(build_info::Version())); }

Status RunVersion(const Args&) {
  term::Out("quillmar " + std::string(build_info::Version()) + "\n");
  return {};
}

// The root's long text: the banner, an empty line and the subtitle.
std::string LongText() {
  std::string text = "\n";
  for (std::string_view row : cli::BannerRows()) text.append(row).append("\n");
  return text + "\nAnsible Execution Monitor";
}

cli::Command Leaf(const char* use, const char* short_text, cli::Handler run) {
  cli::Command cmd;
  cmd.use = use;
  cmd.short_text = short_text;
  cmd.run = std::move(run);
  return cmd;
}

cli::Command BuildTree() {
  cli::Command root;
  root.use = "quillmar";
  root.short_text = "Ansible Execution Monitor";
  root.long_text = LongText();

  root.children.push_back(
      Leaf("init", "Setup quillmar on this Ansible controller (run once as root)", RunInit));
  cli::Command post_run = Leaf("post-run", "", RunPostRun);
  post_run.hidden = true;
  root.children.push_back(std::move(post_run));
  root.children.push_back(Leaf("list", "List all recorded playbook runs (newest first)", RunList));
  cli::Command show =
      Leaf("show [filename]", "Show the detailed result of a specific playbook run", RunShow);
  show.args = cli::ArgRule::kExact;
  show.arg_count = 1;
  root.children.push_back(std::move(show));
  root.children.push_back(
      Leaf("clean", "Delete logs older than the configured retention period", RunClean));
  root.children.push_back(Leaf("push", "Push all logs to Loki", RunPush));
  root.children.push_back(Leaf("loki-setup",
                               "Install Loki, create datasource and import dashboard into Grafana",
                               RunLokiSetup));
  root.children.push_back(Leaf("status", "Show current configuration and health", RunStatus));
  root.children.push_back(
      Leaf("reset-callback", "Restore the default callback plugin (overwrites any custom changes)",
           RunResetCallback));
  root.children.push_back(
      Leaf("uninstall", "Remove quillmar completely from this system", RunUninstall));
  root.children.push_back(Leaf("upgrade", "Upgrade quillmar to the latest version", RunUpgrade));
  root.children.push_back(Leaf("version", "Print version", RunVersion));
  return root;
}

}  // namespace
}  // namespace quillmar

int main(int argc, char** argv) {
  using namespace quillmar;
  const cli::Args args(argv + 1, argv + argc);
  Status result;
  // The parser's pages and reports are gathered here and written after it returns: it
  // writes them only when no handler runs or once the handler has ended.
  std::ostringstream out;
  std::ostringstream err;
  try {
    result = cli::Execute(BuildTree(), args, out, err);
  } catch (const std::bad_alloc&) {
    // Readers turn this into an error of their own; anywhere else it is the command's error.
    result = Fail("not enough memory");
  }
  term::Out(out.view());
  term::Err(err.view());
  if (!result) {
    // The message may carry outside text: names typed or found, a peer's reply.
    const std::string line = "\nError: " + term::ForStdout(result.error().message) + "\n";
    term::Out(term::Styled(line, term::kRed, term::ColorEnabled()));
    return 1;
  }
  return 0;
}
