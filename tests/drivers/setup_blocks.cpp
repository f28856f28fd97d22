// Test-only driver of the set-up blocks for the end-to-end suite (not a command of the tool):
// each subcommand calls one block the way the set-up commands do and reports its result on
// standard error, so that standard output holds exactly what the block printed.
//
//   setup_blocks console                 banner, lines and four questions on one reader
//   setup_blocks install-plugin DIR      installCallbackPlugin (its question on our stdin)
//   setup_blocks patch CFG DIR | unpatch CFG
//   setup_blocks schedule SYSTEMD CRON   InstallCleanupSchedule with the two flags (0 or 1)
//   setup_blocks install-systemd | install-cron | remove-systemd | remove-cron
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/term.h"
#include "setup/console.h"
#include "setup/detect.h"
#include "setup/plugin.h"
#include "setup/schedule.h"

using namespace quillmar;

namespace {

int Report(const Status& status) {
  if (status) {
    std::fputs("ok\n", stderr);
    return 0;
  }
  std::fprintf(stderr, "error: %s\n", status.error().message.c_str());
  return 1;
}

int Console(bool color) {
  setup::printBanner(color);
  setup::stepHeader(3, "Configuration", color);
  setup::printOK("Config written", color);
  setup::printWarn("Cannot reach Loki: 50% of nothing", color);
  setup::LineReader reader = setup::NewLineReader();
  const std::string retention = setup::prompt(reader, "  Log retention (days)", "3");
  const std::string password = setup::PromptSecret(reader, "  Loki password / API key", "");
  const std::string port = setup::prompt(reader, "  SSH port", "22");
  const bool yes = setup::AskYesNo(reader, "  Continue? [y/N]: ");
  std::fflush(stdout);
  std::fprintf(stderr, "retention=%s\npassword=%s\nport=%s\nyes=%d\n", retention.c_str(),
               password.c_str(), port.c_str(), yes ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool color = term::ColorEnabled();
  const std::string cmd = args.empty() ? "" : args[0];
  if (cmd == "console") return Console(color);
  if (cmd == "install-plugin" && args.size() == 2) {
    setup::LineReader reader = setup::NewLineReader();
    auto written = setup::installCallbackPlugin(args[1], reader, color);
    std::fflush(stdout);
    if (!written) return Report(Fail(written.error()));
    std::fprintf(stderr, "written=%s\n", *written ? "true" : "false");
    return 0;
  }
  if (cmd == "patch" && args.size() == 3) return Report(setup::patchAnsibleCfg(args[1], args[2]));
  if (cmd == "unpatch" && args.size() == 2) return Report(setup::unpatchAnsibleCfg(args[1]));
  if (cmd == "schedule" && args.size() == 3) {
    setup::SystemInfo info;
    info.HasSystemd = args[1] == "1";
    info.HasCron = args[2] == "1";
    return Report(setup::InstallCleanupSchedule(info));
  }
  if (cmd == "install-systemd") return Report(setup::installSystemdTimer());
  if (cmd == "install-cron") return Report(setup::installCronJob());
  if (cmd == "remove-systemd") return Report(setup::removeSystemdUnits());
  if (cmd == "remove-cron") {
    setup::removeCronJob();
    return Report({});
  }
  std::fputs("usage: setup_blocks console|install-plugin|patch|unpatch|schedule|...\n", stderr);
  return 2;
}
