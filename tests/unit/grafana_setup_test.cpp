#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "../peers/peer_process.h"
#include "grafana/api.h"
#include "grafana/setup.h"
#include "test_support.h"
#include "upgrade/release.h"

namespace quillmar::grafana {
namespace {

using namespace std::chrono_literals;
using test_support::CaptureStdout;
using test_support::NoProxyEnv;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteText;
using testpeer::PeerProcess;

const std::string kBanner =
    "\n"
    "  ┌─────────────────────────────────────┐\n"
    "  │     quillmar  loki-setup            │\n"
    "  └─────────────────────────────────────┘\n"
    "\n";

std::string ManualLine() {
  return "    curl -L " + std::string(upgrade::releaseBaseURL()) +
         "/loki-node-setup.sh | sudo bash\n";
}

// An address where nothing listens: the port of a peer that has been stopped.
std::string DeadURL() {
  PeerProcess peer({});
  return peer.url();
}

std::string Waits(int n) {
  std::string out;
  for (int k = 1; k <= n; ++k) out += "  → waiting... (" + std::to_string(k) + "s)\n";
  return out;
}

// The values production runs with; every other test brings a plan of its own.
TEST(LokiSetupDefaults, ProductionValues) {
  using std::chrono::milliseconds;
  const WaitPlan plan;
  struct Case {
    const char* what;
    long long got, want;
  } cases[] = {
      {"readiness attempts after an installation", plan.attempts, 30},
      {"pause after a failed attempt, ms", milliseconds(plan.pause).count(), 1000},
      {"limit of one readiness request, ms", milliseconds(kReadyLimit).count(), 3000},
      {"limit of one Grafana request, ms", milliseconds(kRequestLimit).count(), 15000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(WaitForLoki, ReadyAtOnceWithoutAuthentication) {
  auto env = NoProxyEnv();
  PeerProcess peer({});
  config::Config cfg;
  cfg.LokiEndpoint = peer.url() + "//";
  cfg.LokiUsername = "admin";
  cfg.LokiPassword = "secret";
  Status ready;
  EXPECT_EQ(CaptureStdout([&] { ready = waitForLoki(cfg, 30, 1ms); }), "");
  ASSERT_TRUE(ready.has_value()) << ready.error().message;
  const auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/ready");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST(WaitForLoki, EveryAttemptFailedCountsAttempts) {
  auto env = NoProxyEnv();
  for (const char* status : {"401", "404", "503"}) {
    PeerProcess peer({"--ready-status", status});
    config::Config cfg;
    cfg.LokiEndpoint = peer.url();
    Status ready;
    EXPECT_EQ(CaptureStdout([&] { ready = waitForLoki(cfg, 3, 1ms); }), Waits(3)) << status;
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().message, "timed out after 3s");
    EXPECT_EQ(peer.Requests().size(), 3u) << status;
  }
  config::Config down;
  down.LokiEndpoint = DeadURL();
  Status ready;
  EXPECT_EQ(CaptureStdout([&] { ready = waitForLoki(down, 2, 1ms); }), Waits(2));
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().message, "timed out after 2s");
}

TEST(WaitForLoki, PausesAfterEveryFailedAttempt) {
  config::Config down;
  down.LokiEndpoint = DeadURL();
  const auto start = std::chrono::steady_clock::now();
  Status ready;
  CaptureStdout([&] { ready = waitForLoki(down, 3, 100ms); });
  EXPECT_FALSE(ready.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

struct Outcome {
  std::string printed;
  Status result;
};

// Runs the flow for a configuration loaded without an error; `secrets_unreadable` as a load
// by a user other than root finds the secrets file.
Outcome RunSetup(const config::Config& cfg, const WaitPlan& plan = {30, 1ms},
                 bool secrets_unreadable = false) {
  Outcome o;
  const config::Loaded loaded{cfg, std::nullopt, secrets_unreadable};
  o.printed = CaptureStdout([&] { o.result = Setup(loaded, plan); });
  return o;
}

TEST(SetupFlow, EndpointsAreRequiredFirst) {
  struct Case {
    std::string loki, grafana, want;
  } cases[] = {
      {"", "", "loki_endpoint not set — run: sudo quillmar init"},
      {"", "http://g", "loki_endpoint not set — run: sudo quillmar init"},
      {"http://l", "", "grafana_endpoint not set — run: sudo quillmar init"},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.LokiEndpoint = c.loki;
    cfg.GrafanaEndpoint = c.grafana;
    cfg.LokiSSHHost = "h";
    const Outcome o = RunSetup(cfg);
    EXPECT_EQ(o.printed, kBanner);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().message, c.want);
  }
}

// A user who may not read the secrets file has no token: the flow stops before any request
// and says whose the token is. Without a Grafana endpoint the
// endpoint is what is missing; with a token set by hand the flow goes on as for root.
TEST(SetupFlow, ATokenThisUserMayNotReadStopsBeforeAnyRequest) {
  auto env = NoProxyEnv();
  struct Case {
    std::string name;
    bool grafana;
    std::string token;
    std::string want_error;  // empty: the flow goes on to Grafana
  } cases[] = {
      {"no token", true, "",
       "the Grafana token in /etc/quillmar/secrets.conf is root's alone — run: sudo quillmar "
       "loki-setup"},
      {"no Grafana endpoint", false, "", "grafana_endpoint not set — run: sudo quillmar init"},
      {"a token set by hand", true, "tok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess loki({});
    PeerProcess grafana({"--token", "tok"}, "grafana_peer.py");
    config::Config cfg;
    cfg.LokiEndpoint = loki.url();
    cfg.GrafanaEndpoint = c.grafana ? grafana.url() : "";
    cfg.GrafanaAPIKey = c.token;
    const Outcome o = RunSetup(cfg, {30, 1ms}, true);
    if (c.want_error.empty()) {
      ASSERT_TRUE(o.result.has_value()) << o.result.error().message;
      EXPECT_NE(o.printed.find("  ✓ Dashboard imported into Grafana\n"), std::string::npos)
          << o.printed;
      continue;
    }
    EXPECT_EQ(o.printed, kBanner);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().message, c.want_error);
    EXPECT_TRUE(loki.Requests().empty());
    EXPECT_TRUE(grafana.Requests().empty());
  }
}

TEST(SetupFlow, LokiDownWithoutSSHHost) {
  auto env = NoProxyEnv();
  config::Config cfg;
  cfg.LokiEndpoint = DeadURL() + "/";
  cfg.GrafanaEndpoint = "http://127.0.0.1:1";
  const Outcome o = RunSetup(cfg);
  EXPECT_EQ(o.printed, kBanner +
                           "\n  [1] Checking Loki reachability\n"
                           "  ⚠ Loki is not reachable at " +
                           cfg.LokiEndpoint +
                           "\n"
                           "  ⚠ To auto-install Loki, set loki_ssh_host in config\n"
                           "  ⚠ Or run the standalone script on your Grafana node:\n"
                           "\n" +
                           ManualLine() + "\n");
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().message, "loki not reachable and no ssh host configured");
}

// A stand-in `ssh` as the only program on the search path: it ends with `status`, writing
// `err` to standard error and "debian" to standard output.
class SetupWithSSH : public ::testing::Test {
 protected:
  void Install(int status, const std::string& err) {
    WriteText(dir_ / "ssh", "#!/bin/sh\necho debian\nprintf '" + err + "' >&2\nexit " +
                                std::to_string(status) + "\n");
    ::chmod((dir_ / "ssh").c_str(), 0755);
  }
  config::Config Cfg() const {
    config::Config cfg;
    cfg.LokiEndpoint = down_;
    cfg.GrafanaEndpoint = "http://127.0.0.1:1";
    cfg.LokiSSHHost = "loki.internal";
    return cfg;
  }

  ScopedEnv no_proxy_ = NoProxyEnv();
  TempDir dir_;
  ScopedEnv path_{{"PATH", dir_.path().c_str()}};
  std::string down_ = DeadURL();
};

TEST_F(SetupWithSSH, InstallFailureWarnsAndWraps) {
  Install(255, "ssh: Could not resolve hostname loki.internal\\n");
  const Outcome o = RunSetup(Cfg());
  const std::string error =
      "could not detect remote OS: ssh command failed: exit status 255\n"
      "stderr: ssh: Could not resolve hostname loki.internal\n";
  EXPECT_EQ(o.printed, kBanner +
                           "\n  [1] Checking Loki reachability\n"
                           "\n  [2] Installing Loki via SSH → loki.internal\n"
                           "  ⚠ SSH install failed: " +
                           error +
                           "\n"
                           "  ⚠ Try running the standalone script manually on your Grafana "
                           "node:\n\n" +
                           ManualLine() + "\n");
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().message, "loki install failed: " + error);
}

TEST_F(SetupWithSSH, LokiNeverReadyAfterInstall) {
  Install(0, "");
  const Outcome o = RunSetup(Cfg(), {30, 1ms});
  EXPECT_EQ(o.printed, kBanner +
                           "\n  [1] Checking Loki reachability\n"
                           "\n  [2] Installing Loki via SSH → loki.internal\n"
                           "  → Remote OS: debian\n"
                           "  ✓ Loki installed and started\n"
                           "\n  [3] Waiting for Loki to be ready\n" +
                           Waits(30));
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().message, "loki did not become ready in time: timed out after 30s");
}

}  // namespace
}  // namespace quillmar::grafana
