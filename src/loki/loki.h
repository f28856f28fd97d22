// Shipping runs to Loki: the push of the newest or of every run log, and the readiness check.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace quillmar::loki {

// Pushes the newest run log of the configured log directory; prints nothing.
[[nodiscard]] Status PushLatest(config::Config cfg);
// Pushes every run log, newest first, printing one line per run log.
[[nodiscard]] Status PushAll(config::Config cfg);
// Asks Loki's readiness endpoint; success only for HTTP 200.
[[nodiscard]] Status Ping(const config::Config& cfg);

}  // namespace quillmar::loki
