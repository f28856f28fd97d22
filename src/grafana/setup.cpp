/*
 * Runs the loki-setup flow for a loaded configuration. Setup checks both endpoints and whether the
 * token is missing because the secrets file is unreadable, then pings Loki; when Loki does not
 * answer and an SSH host is set, InstallOverSSH installs it and polls readiness through
 * waitForLoki with the WaitPlan's attempts and pause. After that the dashboard import runs, whose
 * failure only warns, and a closing note is printed. Steps 2 and 3 appear only on the install
 * path, so a reachable Loki goes from step 1 straight to step 4.
 */
#include "grafana/setup.h"

#include <string>
#include <string_view>
#include <thread>

#include "base/http.h"
#include "base/term.h"
#include "grafana/grafana.h"
#include "grafana/print.h"
#include "grafana/ssh.h"
#include "loki/loki.h"
#include "upgrade/release.h"

namespace quillmar::grafana {

namespace {

// A configured endpoint as the messages show it: its password hidden, a one-line field.
std::string Address(const std::string& endpoint) {
  // Redaction comes before defusing, so a password in the endpoint is hidden and a line break in
  // it cannot split the message.
  return term::ForStdout(http::Redacted(endpoint), term::kOneLine);
}

void PrintBanner() {
  term::Out(
      "\n"
      "  ┌─────────────────────────────────────┐\n"
      "  │     quillmar  loki-setup            │\n"
      "  └─────────────────────────────────────┘\n"
      "\n");
}

// Points the operator at the standalone installer on the release server; the tool never
// fetches it itself.
void PrintManualInstall() {
  // The command is only printed for the operator to run on the Grafana node.
  term::Out("\n    curl -L " + std::string(upgrade::releaseBaseURL()) +
            "/loki-node-setup.sh | sudo bash\n\n");
}

void PrintClosing(const config::Config& cfg) {
  term::Out(
      "\n"
      "  ✅  Loki setup complete!\n"
      "\n"
      "  Next steps:\n"
      "  • Run a playbook — logs push automatically\n"
      "  • Backfill existing logs: quillmar push\n"
      "  • Open Grafana: " +
      Address(cfg.GrafanaEndpoint) + "\n\n");
}

// Installs Loki on the configured SSH host and waits for it (steps 2 and 3).
Status InstallOverSSH(const config::Config& cfg, const WaitPlan& plan) {
  // The SSH host is configuration text, so it is defused as one line before printing.
  printStep(2, "Installing Loki via SSH → " + term::ForStdout(cfg.LokiSSHHost, term::kOneLine));
  if (Status installed = sshInstallLoki(cfg); !installed) {
    printWarn("SSH install failed: " + term::ForStdout(installed.error().message));
    printWarn("Try running the standalone script manually on your Grafana node:");
    PrintManualInstall();
    // The warnings and manual command are printed first; the wrapped error is returned for the
    // caller to report.
    return Fail(Wrap("loki install failed", installed.error()));
  }
  printOK("Loki installed and started");
  printStep(3, "Waiting for Loki to be ready");
  // With the default plan this is at most 30 requests, each followed on failure by a one-second
  // pause.
  if (Status ready = waitForLoki(cfg, plan.attempts, plan.pause); !ready) {
    return Fail(Wrap("loki did not become ready in time", ready.error()));
  }
  printOK("Loki is ready at " + Address(cfg.LokiEndpoint));
  return {};
}

}  // namespace

Status waitForLoki(const config::Config& cfg, int attempts) {
  // Takes the pause from a default WaitPlan, 1000 ms.
  return waitForLoki(cfg, attempts, WaitPlan{}.pause);
}

Status waitForLoki(const config::Config& cfg, int attempts, std::chrono::milliseconds pause) {
  const http::Client client{kReadyLimit};
  http::Request request;
  request.url = http::WithoutTrailingSlashes(cfg.LokiEndpoint) + "/ready";
  request.read_body = false;
  // Example: attempts 3 with every request failing prints "(1s)", "(2s)" and "(3s)", pauses three
  // times, the last pause included, then fails; zero or a negative count sends no request and
  // fails at once.
  for (int k = 1; k <= attempts; ++k) {
    Result<http::Response> reply = http::Do(client, request);
    // A transport error and any status other than 200 both count as a failed attempt.
    if (reply && reply->status == 200) return {};
    term::Out("  → waiting... (" + std::to_string(k) + "s)\n");
    std::this_thread::sleep_for(pause);
  }
  // The count of attempts is written as seconds whatever the pause was.
  return Fail("timed out after " + std::to_string(attempts) + "s");
}

Status Setup(const config::Loaded& loaded) { return Setup(loaded, WaitPlan{}); }

Status Setup(const config::Loaded& loaded, const WaitPlan& plan) {
  const config::Config& cfg = loaded.record;
  PrintBanner();
  // Both endpoint checks come before any network request.
  if (cfg.LokiEndpoint.empty()) return Fail("loki_endpoint not set — run: sudo quillmar init");
  if (cfg.GrafanaEndpoint.empty()) {
    return Fail("grafana_endpoint not set — run: sudo quillmar init");
  }
  // The token is root's alone: this user's requests would go out without it, Grafana would
  // refuse every one, and the set-up would look done when it is not.
  if (cfg.GrafanaAPIKey.empty() && loaded.secrets_unreadable) {
    return Fail(std::string("the Grafana token in ") + config::kSecretsPath +
                " is root's alone — run: sudo quillmar loki-setup");
  }

  printStep(1, "Checking Loki reachability");
  // A reachable Loki skips the install and the readiness wait.
  if (loki::Ping(cfg)) {
    printOK("Loki reachable at " + Address(cfg.LokiEndpoint));
  } else if (cfg.LokiSSHHost.empty()) {
    printWarn("Loki is not reachable at " + Address(cfg.LokiEndpoint));
    printWarn("To auto-install Loki, set loki_ssh_host in config");
    printWarn("Or run the standalone script on your Grafana node:");
    PrintManualInstall();
    return Fail("loki not reachable and no ssh host configured");
  } else if (Status installed = InstallOverSSH(cfg, plan); !installed) {
    return installed;
  }

  printStep(4, "Importing Quillmar dashboard into Grafana");
  // A failed import is reported as warnings only, and Setup still goes on to the closing note and
  // returns success.
  if (Status imported = importDashboard(cfg); !imported) {
    printWarn("Dashboard import failed: " + term::ForStdout(imported.error().message));
    printWarn("Import manually: Dashboards → Import → upload assets/loki/dashboard.json");
  } else {
    printOK("Dashboard imported into Grafana");
  }
  PrintClosing(cfg);
  return {};
}

}  // namespace quillmar::grafana
