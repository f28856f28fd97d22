// Version comparison.
#include <limits>
#include <optional>
#include <vector>

#include "base/text.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {

std::int64_t parseSemver(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const std::size_t dot = version.find('.', pos);
    parts.push_back(version.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() != 3) return 0;
  // The exact weighted sum fits in 128 bits (each part is below 2^63, each weight below
  // 2^20); it is then held at the ends of the signed 64-bit range instead of overflowing.
  __int128 sum = 0;
  const std::int64_t weights[3] = {1000000, 1000, 1};
  for (int i = 0; i < 3; ++i) {
    sum += static_cast<__int128>(text::ParseInt(parts[i]).value_or(0)) * weights[i];
  }
  if (sum > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (sum < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(sum);
}

bool isNewer(std::string_view latest, std::string_view current) {
  return parseSemver(latest) > parseSemver(current);
}

}  // namespace quillmar::upgrade
