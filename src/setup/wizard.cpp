// The init wizard: a banner, eight numbered steps and a closing text on standard output.
// A step that cannot go on ends the wizard with its error; the schedule and the Loki test
// only warn.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/fs.h"
#include "base/http.h"
#include "base/term.h"
#include "base/text.h"
#include "config/config.h"
#include "loki/loki.h"
#include "setup/console.h"
#include "setup/detect.h"
#include "setup/log_dir.h"
#include "setup/plugin.h"
#include "setup/schedule.h"
#include "setup/setup.h"
#include "upgrade/release.h"

namespace quillmar::setup {
namespace {

constexpr std::int64_t kDefaultRetentionDays = 3;

std::string initSystemName(const SystemInfo& info) {
  if (info.HasSystemd) return "systemd";
  if (info.HasCron) return "cron";
  return "none (cleanup runs per-playbook)";
}

// A retention answer that is no integer, lies out of range or is not positive gives the
// default.
std::int64_t RetentionDaysFrom(const std::string& answer) {
  const auto days = text::ParseInt(answer);
  if (!days || *days <= 0) return kDefaultRetentionDays;
  return *days;
}

void ShowDetected(const SystemInfo& info, bool color) {
  // Everything here was read from the node (os-release, Ansible's own output): defused
  // before it reaches a terminal, each a one-line field.
  auto shown = [](const std::string& value) { return term::ForStdout(value, term::kOneLine); };
  printOK("Distro            : " + shown(info.Distro) + " " + shown(info.DistroVersion), color);
  printOK("Architecture      : " + std::string(upgrade::Architecture()), color);
  printOK("Ansible binary    : " + shown(info.AnsibleBin), color);
  printOK("Ansible version   : " + shown(info.AnsibleVersion), color);
  printOK("Install method    : " + shown(info.InstallMethod), color);
  printOK("Callback dir      : " + shown(info.CallbackDir), color);
  printOK("ansible.cfg       : " + shown(info.AnsibleCfgPath), color);
  printOK("Init system       : " + initSystemName(info), color);
}

quillmar::Status CreateDirectories(bool color) {
  if (auto made = fs::MkdirAll(config::kConfigDir, 0755); !made) {
    return Fail(Wrap(std::string("creating ") + config::kConfigDir, made.error()));
  }
  printOK(std::string("Created ") + config::kConfigDir, color);
  // Every user's playbook runs write here, so the directory is open to all; like /tmp it has
  // the sticky bit, so that none of them can remove or rename over another's run log before
  // it is pushed (root's cleanup still removes everyone's). Its parents, when missing, are
  // ordinary system directories.
  const std::string log_dir = config::kDefaultLogDir;
  auto made = fs::MkdirAll(fs::ParentPath(log_dir), 0755);
  if (made) made = fs::MkdirAll(log_dir, kLogDirMode);
  if (!made) return Fail(Wrap("creating " + log_dir, made.error()));
  // An existing directory is set so too; a failure leaves it as it is.
  (void)ShareLogDir(log_dir);
  printOK(std::string("Created ") + config::kDefaultLogDir, color);
  return {};
}

// Step 3: the answers, straight into the record. A question that is not asked leaves its
// field empty, not at the prompt's default.
void AskSettings(LineReader& reader, config::Config& cfg) {
  cfg.RetentionDays = RetentionDaysFrom(prompt(reader, "  Log retention (days)", "3"));
  cfg.LokiEndpoint = prompt(reader, "  Loki endpoint (leave blank to skip)", "");
  if (cfg.LokiEndpoint.empty()) return;

  term::Out(
      "\n  Basic auth — leave blank if Loki has no auth (bare EC2/VM).\n"
      "  Required for: Grafana Cloud, k8s with auth, nginx-protected Loki.\n");
  cfg.LokiUsername = prompt(reader, "  Loki username (or blank)", "");
  if (!cfg.LokiUsername.empty()) {
    cfg.LokiPassword = PromptSecret(reader, "  Loki password / API key", "");
  }

  term::Out("\n  Grafana — needed for auto dashboard import via: quillmar loki-setup\n");
  cfg.GrafanaEndpoint = prompt(reader, "  Grafana endpoint (leave blank to skip)", "");
  if (!cfg.GrafanaEndpoint.empty()) {
    cfg.GrafanaAPIKey = PromptSecret(reader, "  Grafana service account token (Admin role)", "");
  }

  term::Out(
      "\n  SSH install — quillmar can install Loki automatically on your Grafana EC2/VM.\n"
      "  Leave blank if Loki is already running (k8s, Grafana Cloud, manual install).\n");
  cfg.LokiSSHHost = prompt(reader, "  Grafana/Loki node IP or hostname (or blank)", "");
  if (!cfg.LokiSSHHost.empty()) {
    cfg.LokiSSHUser = prompt(reader, "  SSH user", "ec2-user");
    cfg.LokiSSHKey = prompt(reader, "  SSH private key path", "~/.ssh/id_rsa");
    cfg.LokiSSHPort = prompt(reader, "  SSH port", "22");
  }
}

void InstallSchedule(const SystemInfo& info, bool color) {
  if (auto installed = InstallCleanupSchedule(info); !installed) {
    printWarn("Could not install scheduler: " + term::ForStdout(installed.error().message), color);
    printWarn("Log cleanup will run after each playbook execution instead", color);
  } else if (info.HasSystemd || info.HasCron) {
    printOK("Cleanup scheduler installed (runs every 12 hours)", color);
  } else {
    printWarn(
        "Neither systemd nor cron found — log cleanup will run after each playbook "
        "execution instead",
        color);
  }
}

void TestLoki(const config::Config& cfg, bool color) {
  if (auto ready = loki::Ping(cfg); !ready) {
    printWarn("Cannot reach Loki: " + term::ForStdout(ready.error().message), color);
    printWarn("Check endpoint and auth. Retry anytime with: quillmar loki-setup", color);
    return;
  }
  printOK("Loki reachable at " + term::ForStdout(http::Redacted(cfg.LokiEndpoint), term::kOneLine),
          color);
  printOK("Logs will push automatically after each playbook run", color);
}

void PrintClosing(bool with_loki, bool color) {
  std::string out = "\n";
  out += term::Colorize("  ✅  Quillmar setup complete!", term::kGreenBold, color);
  out += "\n\n" + term::Colorize("  What happens next:", term::kCyan, color) + "\n";
  out +=
      "  • Run any ansible-playbook command as normal\n"
      "  • Logs appear in /var/log/quillmar/ automatically\n"
      "  • View runs  :  quillmar list\n"
      "  • Inspect run:  quillmar show <filename>\n"
      "  • Health     :  quillmar status\n";
  if (with_loki) out += "  • Push manual:  quillmar push\n";
  out += "\n";
  term::Out(out);
}

}  // namespace

quillmar::Status Run() {
  const bool color = term::ColorEnabled();
  printBanner(color);
  if (::getuid() != 0) return Fail("quillmar init must be run as root — try: sudo quillmar init");
  LineReader reader = NewLineReader();

  stepHeader(1, "Detecting environment", color);
  const SystemInfo info = DetectSystem();
  if (info.AnsibleBin.empty()) {
    return Fail("Ansible not found in PATH — please install Ansible first");
  }
  ShowDetected(info, color);

  stepHeader(2, "Creating directories", color);
  if (auto made = CreateDirectories(color); !made) return made;

  stepHeader(3, "Configuration", color);
  config::Config cfg;
  cfg.LogDir = config::kDefaultLogDir;
  cfg.CallbackDir = info.CallbackDir;
  cfg.AnsibleCfgPath = info.AnsibleCfgPath;
  AskSettings(reader, cfg);

  stepHeader(4, "Writing config → /etc/quillmar/quillmar.conf", color);
  if (auto saved = config::Save(cfg); !saved) return Fail(Wrap("saving config", saved.error()));
  printOK("Config written", color);

  stepHeader(5, "Installing Ansible callback plugin", color);
  auto written = installCallbackPlugin(info.CallbackDir, reader, color);
  if (!written) return Fail(Wrap("installing callback plugin", written.error()));
  if (*written) {
    printOK("quillmar_callback.py → " + term::ForStdout(info.CallbackDir, term::kOneLine), color);
  } else {
    printWarn("Keeping existing (user-modified) callback plugin", color);
  }

  stepHeader(6, "Patching ansible.cfg", color);
  if (auto patched = patchAnsibleCfg(info.AnsibleCfgPath, info.CallbackDir); !patched) {
    return Fail(Wrap("patching ansible.cfg", patched.error()));
  }
  // The enabling line names the plugin by its file name, the name Ansible loads it by.
  printOK("callbacks_enabled = " + std::string(kPluginCallbackName) + " added to " +
              term::ForStdout(info.AnsibleCfgPath, term::kOneLine),
          color);

  stepHeader(7, "Installing log cleanup scheduler", color);
  InstallSchedule(info, color);

  if (!cfg.LokiEndpoint.empty()) {
    stepHeader(8, "Testing Loki connection", color);
    TestLoki(cfg, color);
  }

  PrintClosing(!cfg.LokiEndpoint.empty(), color);
  return {};
}

}  // namespace quillmar::setup
