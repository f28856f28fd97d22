#include "loki/loki.h"

namespace quillmar::loki {

Status PushLatest(config::Config) { return Fail("pushing to Loki is not available in this build"); }
Status PushAll(config::Config) { return Fail("pushing to Loki is not available in this build"); }
Status Ping(const config::Config&) { return Fail("the Loki check is not available in this build"); }

}  // namespace quillmar::loki
