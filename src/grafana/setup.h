// The loki-setup flow: check Loki, install it over SSH when it does not answer, wait for it,
// then bind Grafana to it and import the dashboard.
#pragma once

#include <chrono>

#include "base/error.h"
#include "config/config.h"

namespace quillmar::grafana {

// How the readiness wait after a remote installation polls Loki.
struct WaitPlan {
  int attempts = 30;
  std::chrono::milliseconds pause{1000};  // after every failed attempt, the last one included
};

// Limit of one readiness request of the wait.
inline constexpr std::chrono::milliseconds kReadyLimit{3000};

// The body of `loki-setup` for a loaded configuration (its load error is the caller's to
// report): prints the banner and the numbered steps to standard output and returns an error
// when an endpoint is missing, Loki cannot be reached or installed, or does not become ready.
// With a Grafana endpoint and a secrets file that this user may not read, it fails before any
// request: without the token every Grafana request would be refused. A failed dashboard
// import only warns.
[[nodiscard]] Status Setup(const config::Loaded& loaded);
// The same with another readiness wait (for tests).
[[nodiscard]] Status Setup(const config::Loaded& loaded, const WaitPlan& plan);

// Polls the endpoint's "/ready" path without authentication, 3 seconds per request, until it
// answers 200; prints "  → waiting... (<k>s)" after each failed attempt k and pauses a second.
// Fails with "timed out after <attempts>s" when no attempt succeeded.
[[nodiscard]] Status waitForLoki(const config::Config& cfg, int attempts);
// The same with another pause after a failed attempt (for tests).
[[nodiscard]] Status waitForLoki(const config::Config& cfg, int attempts,
                                 std::chrono::milliseconds pause);

}  // namespace quillmar::grafana
