// The byte counts of the download's progress line.
#include <cstdio>

#include "upgrade/internal.h"

namespace quillmar::upgrade {

std::string formatBytes(std::int64_t count) {
  char buf[64];
  if (count >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(count) / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld KB", static_cast<long long>(count / 1024));
  }
  return buf;
}

}  // namespace quillmar::upgrade
