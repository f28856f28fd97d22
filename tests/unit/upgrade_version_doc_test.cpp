#include <gtest/gtest.h>

#include <string>

#include "upgrade/internal.h"

namespace quillmar::upgrade {
namespace {

TEST(UpgradeVersionDocTest, ReadsTheFirstValueByTheReadingRules) {
  struct Case {
    std::string body;
    std::string version, released_at;
  } cases[] = {
      {R"({"version":"v0.4.0","released_at":"2026-12-01"})", "v0.4.0", "2026-12-01"},
      {R"({"VERSION":"v1","Released_At":"x","other":[1,{"a":null}]})", "v1", "x"},
      {R"({"version":"v1","Version":"v2"})", "v2", ""},  // later key wins
      {R"({"version":"v1","version":null})", "v1", ""},  // null leaves the field
      {R"({"version":null})", "", ""},
      {R"({"versión":"v9","version_":"v8"})", "", ""},  // not the key in any case
      {"null", "", ""},                                 // a body that is just null
      {" \n\t{\"version\":\"v1\"}", "v1", ""},
      {R"({"version":"v1"} and then anything {)", "v1", ""},
      {R"({"version":"v1"}{"version":"v2"})", "v1", ""},
      {"nullx", "", ""},
      {R"({"x":"}{","version":"a\"}b"})", "a\"}b", ""},  // brackets inside strings
      {R"({"version":"v\u00e9"})", "v\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    auto info = readVersionInfo(c.body);
    ASSERT_TRUE(info) << c.body << ": " << info.error().message;
    EXPECT_EQ(info->Version, c.version) << c.body;
    EXPECT_EQ(info->ReleasedAt, c.released_at) << c.body;
  }
}

TEST(UpgradeVersionDocTest, RefusesOtherShapesAndTypes) {
  struct Case {
    std::string body;
    std::string want;  // the error's text
  } cases[] = {
      {"", "invalid JSON: empty document"},
      {" \r\n", "invalid JSON: empty document"},
      {R"({"version":1})", "version: want a string, got an integer"},
      {R"({"Version":true})", "Version: want a string, got a boolean"},
      {R"({"version":"v1","released_at":5})", "released_at: want a string, got an integer"},
      {R"({"released_at":{}})", "released_at: want a string, got an object"},
      {R"(["v1"])", "top level: want an object, got an array"},
      {R"("v1")", "top level: want an object, got a string"},
      {"12 garbage", "top level: want an object, got an integer"},
      {"true", "top level: want an object, got a boolean"},
  };
  for (const auto& c : cases) {
    auto info = readVersionInfo(c.body);
    ASSERT_FALSE(info) << c.body;
    EXPECT_EQ(info.error().message, c.want) << c.body;
  }
  // Broken JSON: the parser's reason.
  for (std::string body : {R"({"version":"v1")", R"({"version" "v1"})", "<html>", "{,}", "nul",
                           R"({"version":"v1\x"})"}) {
    auto info = readVersionInfo(body);
    ASSERT_FALSE(info) << body;
    EXPECT_TRUE(info.error().message.starts_with("invalid JSON: ")) << info.error().message;
  }
}

}  // namespace
}  // namespace quillmar::upgrade
