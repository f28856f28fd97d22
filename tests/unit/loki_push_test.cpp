#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "loki/internal.h"

namespace quillmar::loki {
namespace {

constexpr std::int64_t kMay1 = 1714558830LL * 1000000000;  // 2024-05-01T10:20:30Z

TEST(LokiRunID, LastElementWithoutItsLastExtension) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/var/log/quillmar/site.yml_2024-05-01_10-20-30.json", "site.yml_2024-05-01_10-20-30"},
      {"site.json", "site"},
      {"logs/a.tar.gz", "a.tar"},
      {"logs.d/noext", "noext"},
      {"logs/.json", ""},
      {"logs/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runID(c.path), c.want) << c.path;
}

TEST(LokiParseTime, AcceptedForms) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"2024-05-01T10:20:30.123456", kMay1 + 123456000},  // the plugin's own form
      {"2024-05-01T10:20:30", kMay1},
      {"2024-05-01T10:20:30Z", kMay1},
      {"2024-05-01T12:20:30+02:00", kMay1},
      {"2024-05-01T08:50:30-01:30", kMay1},
      {"2024-05-01T10:20:30,5", kMay1 + 500000000},
      {"2024-05-01T10:20:30.5Z", kMay1 + 500000000},
      {"2024-05-01T10:20:30.1234567891234Z", kMay1 + 123456789},  // cut after nine digits
      {"2024-05-01T9:05:03Z", 1714554303LL * 1000000000},         // one-digit hour
      {"2024-02-29T00:00:00", 1709164800LL * 1000000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5", -500000000},
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"1677-09-21T00:12:43.145224192Z", kMin},
  };
  for (const auto& c : cases) {
    const auto got = ParseTimeText(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(parseTimeNS(c.text), c.want) << c.text;
  }
}

TEST(LokiParseTime, AnythingElseIsTheCurrentTime) {
  const std::string cases[] = {
      "",
      "2024-05-01 10:20:30",   // blank instead of "T"
      "2024-05-01T10:20:30 ",  // text after the time
      "2024-05-01T10:20:30Zx",
      "2024-05-01T10:20:30.123456 UTC",
      "2024-05-01t10:20:30",
      "2024-05-01T10:20:30z",
      "2024-05-01T10:20:30.",  // fraction without digits
      "2024-05-01T10:20:30+0200",
      "2024-05-01T10:20:30+02",
      "2024-05-01T10:20:30+24:00",
      "24-05-01T10:20:30",
      "2024-5-01T10:20:30",
      "2024-05-01T10:2:30",
      "2024-05-01T010:20:30",
      "2024-13-01T10:20:30",  // month 13
      "2024-00-01T10:20:30",
      "2024-05-00T10:20:30",
      "2024-05-01T24:00:00",  // hour 24
      "2024-05-01T10:60:00",
      "2024-05-01T10:20:60",
      "2023-02-29T00:00:00",  // not a leap year
      "2024-02-30T00:00:00",
      "2024-04-31T00:00:00",
      "2262-04-11T23:47:16.854775808Z",  // one nanosecond beyond the range
      "1677-09-21T00:12:43.145224191Z",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseTimeText(text).has_value()) << text;
    const auto now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    const std::int64_t before = now();
    const std::int64_t got = parseTimeNS(text);
    const std::int64_t after = now();
    EXPECT_GE(got, before) << text;
    EXPECT_LE(got, after) << text;
  }
}

logs::PlaybookRun SampleRun() {
  logs::PlaybookRun run;
  run.Playbook = "site.yml";
  run.StartTime = "2024-05-01T10:20:30.123456";
  run.EndTime = "2024-05-01T10:21:00";
  run.TotalHosts = 2;
  return run;
}

TEST(LokiLogLine, KeysInByteOrderWithAndWithoutErrorOutput) {
  const std::string path = "/var/log/quillmar/site.yml_2024-05-01_10-20-31.json";
  logs::HostResult ok{"success", std::nullopt, {5, 0, 0, 2, 1}};
  logs::HostResult failed{"failed",
                          logs::ErrorDetail{"bad \"thing\"\n<here>", "out", "err & more", -1,
                                            "ansible.builtin.command"},
                          {1, 1, 0, 0, 0}};
  logs::HostResult empty_error{"unreachable", logs::ErrorDetail{}, {0, 0, 1, 0, 0}};
  logs::PlaybookRun no_playbook = SampleRun();
  no_playbook.Playbook = "";
  no_playbook.StartTime = "";
  struct Case {
    const char* name;
    logs::PlaybookRun run;
    std::string host;
    logs::HostResult result;
    std::string want;
  } cases[] = {
      {"success", SampleRun(), "web1", ok,
       R"({"changed":2,"end_time":"2024-05-01T10:21:00","failed":0,"host":"web1","ok":5,)"
       R"("playbook":"site.yml","run_id":"site.yml_2024-05-01_10-20-31","skipped":1,)"
       R"("start_time":"2024-05-01T10:20:30.123456","status":"success","unreachable":0})"},
      {"failed", SampleRun(), "db<1>", failed,
       R"({"changed":0,"end_time":"2024-05-01T10:21:00","error_module":"ansible.builtin.command",)"
       R"("error_msg":"bad \"thing\"\n\u003chere\u003e","error_rc":-1,"error_stderr":"err \u0026 more",)"
       R"("error_stdout":"out","failed":1,"host":"db\u003c1\u003e","ok":1,"playbook":"site.yml",)"
       R"("run_id":"site.yml_2024-05-01_10-20-31","skipped":0,)"
       R"("start_time":"2024-05-01T10:20:30.123456","status":"failed","unreachable":0})"},
      {"empty error output still gives 16 keys", no_playbook, "", empty_error,
       R"({"changed":0,"end_time":"2024-05-01T10:21:00","error_module":"","error_msg":"",)"
       R"("error_rc":0,"error_stderr":"","error_stdout":"","failed":0,"host":"","ok":0,)"
       R"("playbook":"","run_id":"site.yml_2024-05-01_10-20-31","skipped":0,"start_time":"",)"
       R"("status":"unreachable","unreachable":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildLogLine(c.run, c.host, c.result, path), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmar::loki
