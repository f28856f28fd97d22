/*
 * Checks formatBytes: below 1048576 bytes it shows whole kilobytes rounded toward zero, and from
 * there megabytes with one decimal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "upgrade/internal.h"

namespace quillmar::upgrade {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// 104857 / 1024 = 102.4 gives "102 KB". -1 and -2048 stay in kilobytes, as 0 and -2.
TEST(UpgradeFormatBytesTest, SwitchesToMegabytesAtOneMebibyte) {
  struct Case {
    std::int64_t in;
    std::string want;
  } cases[] = {
      {0, "0 KB"},
      {1023, "0 KB"},
      {1024, "1 KB"},
      {104857, "102 KB"},
      {1048575, "1023 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1153434, "1.1 MB"},
      {314572800, "300.0 MB"},
      {kMax, "8796093022208.0 MB"},
      {-1, "0 KB"},
      {-2048, "-2 KB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillmar::upgrade
