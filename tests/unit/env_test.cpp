/*
 * Checks that env::Get returns a variable's value unchanged, and an empty string both when it is
 * unset and when it is set to empty.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quillmar::env {
namespace {

TEST(EnvTest, GetGivesTheValueOrEmptyWhenUnset) {
  constexpr const char* kName = "QUILLMAR_ENV_TEST_VALUE";
  struct Case {
    std::optional<std::string> set;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"value with spaces", "value with spaces"},
      {"/usr/bin:/bin", "/usr/bin:/bin"},
  };
  // The unset case comes first, so no outside value can leak in; setenv with overwrite 1 then
  // replaces each earlier case's value.
  for (const auto& c : cases) {
    if (c.set) {
      ASSERT_EQ(::setenv(kName, c.set->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(kName), 0);
    }
    EXPECT_EQ(Get(kName), c.want) << c.set.value_or("(unset)");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace quillmar::env
