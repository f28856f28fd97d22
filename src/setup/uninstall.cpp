// uninstall: after a confirmation, undoes what init set up, step by step, going on past a
// step that fails.
#include <unistd.h>

#include <functional>
#include <string>

#include "base/fs.h"
#include "base/term.h"
#include "config/config.h"
#include "setup/console.h"
#include "setup/plugin.h"
#include "setup/schedule.h"
#include "setup/setup.h"

namespace quillmar::setup {
namespace {

struct Step {
  const char* label;
  std::function<quillmar::Status()> action;
};

}  // namespace

quillmar::Status Uninstall() {
  if (::getuid() != 0) {
    return Fail("uninstall must be run as root — try: sudo quillmar uninstall");
  }
  // Without a configuration the steps go on with the defaults and whatever was read.
  const config::Config cfg = config::Load().record;
  const bool color = term::ColorEnabled();
  LineReader reader = NewLineReader();

  std::string warning = "\n";
  warning += term::Colorize("  This will remove quillmar, all its config, and all logs.",
                            term::kYellow, color);
  warning += "\n";
  term::Out(warning);
  if (!AskYesNo(reader, "  Continue? [y/N]: ")) {
    term::Out("  Aborted.\n");
    return {};
  }
  term::Out("\n");

  const Step steps[] = {
      {"Remove callback plugin",
       [&]() -> quillmar::Status {
         if (cfg.CallbackDir.empty()) return {};
         return RemovePluginFile(cfg.CallbackDir);
       }},
      {"Revert ansible.cfg", [&] { return unpatchAnsibleCfg(cfg.AnsibleCfgPath); }},
      {"Remove systemd units", [] { return removeSystemdUnits(); }},
      {"Remove cron job",
       []() -> quillmar::Status {
         removeCronJob();
         return {};
       }},
      // The fixed directories, whatever the configuration says: a log directory configured
      // elsewhere may hold more than run logs.
      {"Remove config dir", [] { return fs::RemoveAll(config::kConfigDir); }},
      {"Remove log dir", [] { return fs::RemoveAll(config::kDefaultLogDir); }},
  };
  for (const Step& step : steps) {
    if (auto done = step.action(); done) {
      printOK(step.label, color);
    } else {
      printWarn(std::string(step.label) + ": " + term::ForStdout(done.error().message), color);
    }
  }

  std::string done = "\n";
  done += term::Colorize("  ✅  Quillmar uninstalled.", term::kGreenBold, color);
  done += "\n";
  term::Out(done);
  term::Out("  Remove the binary manually: sudo rm /usr/bin/quillmar\n\n");
  return {};
}

}  // namespace quillmar::setup
