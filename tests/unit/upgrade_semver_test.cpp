#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "upgrade/internal.h"

namespace quillmar::upgrade {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(UpgradeSemverTest, ParseSemverWeighsThreeParts) {
  struct Case {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"v0.3.1", 3001},
      {"0.4.0", 4000},
      {"1.2.3-rc1", 1002000},  // a part that is no integer counts 0, the others still count
      {"1.2", 0},
      {"1.2.3.4", 0},
      {"", 0},
      {"v", 0},
      {"dev", 0},
      {"1.1000.0", 2000000},  // the weights assume parts below 1000
      {"V1.2.3", 2003},       // only a lower-case "v" is removed
      {"vv1.2.3", 2003},      // and only one
      {"+1.-2.3", 998003},    // signs are part of the integer text
      {"1..3", 1000003},
      {" 1.2.3", 2003},  // no blanks around a part
      {"1.2.3 ", 1002000},
      {"0x1.0.0", 0},
      // A part beyond 64 bits counts 0.
      {"9223372036854775808.2.3", 2003},
      {"1.99999999999999999999.3", 1000003},
      // The exact sum is held at the ends of the signed 64-bit range, never wrapped.
      {"9223372036854.775.807", kMax},
      {"9223372036854.775.808", kMax},
      {"9223372036854775807.0.0", kMax},
      {"-9223372036854.-775.-808", kMin},
      {"-9223372036854.-775.-809", kMin},
      {"-9223372036854775808.-9223372036854775808.-9223372036854775808", kMin},
      // Only the whole sum is clamped: a later negative part can bring a large first part
      // back into range.
      {"9223372036855.-1000.0", 9223372036854000000},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSemver(c.in), c.want) << c.in;
}

TEST(UpgradeSemverTest, IsNewerComparesValues) {
  struct Case {
    std::string latest, current;
    bool want;
  } cases[] = {
      {"v0.3.2", "v0.3.1", true},
      {"v0.4.0", "v0.3.1", true},
      {"v1.0.0", "v0.999.999", true},
      {"0.3.1", "v0.3.1", false},        // equal values
      {"v0.3.0", "v0.3.1", false},       // older
      {"v0.3.2-beta", "v0.3.1", false},  // 3000 against 3001
      {"v0.4.0", "dev", true},           // "dev" counts 0
      {"dev", "v0.3.1", false},
      {"99999999999999.0.0", "v1.0.0", true},                  // saturated, still greater
      {"99999999999999.0.0", "9223372036854.775.807", false},  // both at the top
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNewer(c.latest, c.current), c.want) << c.latest << " vs " << c.current;
  }
}

}  // namespace
}  // namespace quillmar::upgrade
