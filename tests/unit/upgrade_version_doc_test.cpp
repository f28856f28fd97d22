/*
 * Checks how version documents are read. ReadVersionInfo turns a body into Version and ReleasedAt,
 * or into an error whose message names the key as spelled and the JSON type it found. The table
 * cases cover keys in any letter case, a later key replacing an earlier one, null leaving a field
 * as it was, text after the first value, and escapes. fetchLatestVersion runs against a peer
 * process that serves files from a temporary directory and can trickle bytes or change the status.
 * Those cases check that it stops at the end of the first value or at the 1 MiB bound, in under
 * five seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../peers/peer_process.h"
#include "test_support.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {
namespace {

using namespace std::chrono_literals;

// Only the first JSON value counts, so {"version":"v1"}{"version":"v2"} reads v1. An absent key or
// one that is only null gives an empty string.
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
    auto info = ReadVersionInfo(c.body);
    // ASSERT ends the loop at the first unreadable body, because the lines below dereference info.
    ASSERT_TRUE(info) << c.body << ": " << info.error().message;
    EXPECT_EQ(info->Version, c.version) << c.body;
    EXPECT_EQ(info->ReleasedAt, c.released_at) << c.body;
  }
}

// Type errors use the key as it appears in the body. The top-level error reports the type of the
// first value even when garbage follows, as in "12 garbage".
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
    auto info = ReadVersionInfo(c.body);
    ASSERT_FALSE(info) << c.body;
    EXPECT_EQ(info.error().message, c.want) << c.body;
  }
  // Broken JSON: the parser's reason.
  for (std::string body : {R"({"version":"v1")", R"({"version" "v1"})", "<html>", "{,}", "nul",
                           R"({"version":"v1\x"})"}) {
    // For broken JSON only the "invalid JSON: " prefix is checked, so the parser can give its own
    // reason after it.
    auto info = ReadVersionInfo(body);
    ASSERT_FALSE(info) << body;
    EXPECT_TRUE(info.error().message.starts_with("invalid JSON: ")) << info.error().message;
  }
}

// The request reads the body up to the end of its first value and no further, within a bound
// of 1 MiB, and only from a 200 reply.
TEST(UpgradeVersionDocTest, FetchReadsOnlyTheFirstValueOfA200Reply) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string path = "/quillmar/releases/version.json";
  // A document of exactly `size` bytes: the version, then padding inside a text.
  auto sized = [](std::size_t size) {
    const std::string head = R"({"version":"v0.4.0","pad":")";
    // The head is 27 bytes, so sized(100) gives 27 + 71 padding + 2 closing bytes = 100. size must
    // be at least 29, or the subtraction wraps around.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> peer_args;
    // The substr case drops the closing "} so the document never ends, and only the 1 MiB bound
    // can stop the read.
    std::string want_error;  // empty: v0.4.0 is read
  } cases[] = {
      {"followed by a trickle", R"({"version":"v0.4.0"})", {"--trickle", path}, ""},
      {"exactly 1 MiB, then a trickle", sized(kMiB), {"--trickle", path}, ""},
      {"1 MiB of white space before it",
       std::string(kMiB - 20, ' ') + R"({"version":"v0.4.0"})",
       {},
       ""},
      {"one byte over 1 MiB",
       sized(kMiB + 1),
       {},
       "failed to parse version.json: the document is larger than 1 MiB"},
      {"still open after 1 MiB, trickling",
       sized(2 * kMiB).substr(0, 2 * kMiB - 2),
       {"--trickle", path},
       "failed to parse version.json: the document is larger than 1 MiB"},
      {"a partial reply",
       R"({"version":"v0.4.0"})",
       {"--status", path + "=206"},
       "version check returned HTTP 206"},
  };
  auto no_proxy = test_support::NoProxyEnv();
  for (const auto& c : cases) {
    test_support::TempDir root;
    // The directories mirror path so the peer, serving root, finds version.json at that URL.
    std::filesystem::create_directories(root.path() + "/quillmar/releases");
    test_support::WriteText(root.path() + path, c.document);
    std::vector<std::string> args = {"--root", root.path()};
    args.insert(args.end(), c.peer_args.begin(), c.peer_args.end());
    // The peer gets the root plus each case's flags, such as trickling after the document or
    // replying 206 for path.
    testpeer::PeerProcess peer(args, "release_peer.py");
    Settings settings;
    settings.base_url = peer.url() + "/quillmar/releases";
    // Under a trickle, returning before the 5s check shows the fetch stopped after the first value
    // or the bound, not when the peer finished.
    settings.stall_limit = 2s;
    const auto start = std::chrono::steady_clock::now();
    auto info = fetchLatestVersion(settings);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s) << c.name;  // a trickling peer goes on for minutes
    if (c.want_error.empty()) {
      ASSERT_TRUE(info) << c.name << ": " << info.error().message;
      EXPECT_EQ(info->Version, "v0.4.0") << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().message, c.want_error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmar::upgrade
