#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "../peers/peer_process.h"
#include "loki/internal.h"
#include "test_support.h"

namespace quillmar::loki {
namespace {

using test_support::NoProxyEnv;
using testpeer::PeerProcess;

class PushFile : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quillmar-pushfile-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static config::Config Cfg(std::string endpoint) {
    config::Config cfg;
    cfg.LokiEndpoint = std::move(endpoint);
    return cfg;
  }

  std::string dir_;
};

TEST_F(PushFile, ReadAndParseFailuresNameThePath) {
  const std::string missing = dir_ + "/missing.json";
  auto read = pushFile(Cfg("http://127.0.0.1:1"), missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message.rfind("reading " + missing + ": ", 0), 0u) << read.error().message;

  for (const std::string text :
       {"", "{not json", R"({"hosts":{"h":{"summary":{"ok":"1"}}}})", "{} {}"}) {
    const std::string path = Write("bad.json", text);
    auto parsed = pushFile(Cfg("http://127.0.0.1:1"), path);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message.rfind("parsing " + path + ": ", 0), 0u)
        << text << ": " << parsed.error().message;
  }
}

TEST_F(PushFile, ALinkIsAnUnreadableRunLog) {
  Write("target.json", R"({"hosts":{"h":{"status":"success"}}})");
  const std::string link = dir_ + "/link.json";
  ASSERT_EQ(::symlink("target.json", link.c_str()), 0);
  auto pushed = pushFile(Cfg("http://127.0.0.1:1"), link);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message,
            "reading " + link + ": open " + link + ": not a regular file (a symbolic link)");
}

// post-run names the user whose run log it pushes: a file that is not that user's as opened
// (another user's, renamed over the entry after the listing chose it) is not sent.
TEST_F(PushFile, ARunLogThatIsNotTheOwnersAsOpenedIsNotPushed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string path =
      Write("site.yml_2024-05-01_10-20-30.json", R"({"hosts":{"h":{"status":"success"}}})");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto env = NoProxyEnv();
  PeerProcess peer({});
  auto refused = pushFile(Cfg(peer.url()), path, kPushLimit, kMaxPushBodyBytes, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "reading " + path + ": open " + path + ": owned by uid 65534, not by uid 0");
  EXPECT_TRUE(peer.Requests().empty());

  auto pushed = pushFile(Cfg(peer.url()), path, kPushLimit, kMaxPushBodyBytes, 65534);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  EXPECT_EQ(peer.Requests().size(), 1u);
}

// The body's exact size is known before it is allocated: a body over the bound is refused with
// the run log and the size named, nothing sent; one of exactly the bound is sent whole.
TEST_F(PushFile, ABodyLargerThanTheBoundIsRefusedBeforeItIsBuilt) {
  const std::string path = Write("markup.json", R"({"start_time":"2024-05-01T10:20:30",
      "hosts":{"h":{"status":"failed",
      "error_output":{"stdout":")" + std::string(1000, '<') +
                                                    R"("}}}})");
  logs::RunReader reader;
  ASSERT_TRUE(reader.Load(path));
  auto run = reader.ViewLoaded();
  ASSERT_TRUE(run.has_value()) << run.error().message;
  std::size_t size = 0;
  json::Writer counter(size);
  WritePushBody(counter, *run, runID(path), std::to_string(parseTimeNS("2024-05-01T10:20:30")));
  ASSERT_GT(size, 7000u);  // each "<" is 7 bytes in the body: \u003c

  // Nothing listens on port 1: a request would fail with "POST ...", not with the bound.
  auto refused = pushFile(Cfg("http://127.0.0.1:1"), path, kPushLimit, size - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "pushing " + path + ": the push body would be " +
                                         std::to_string(size) + " bytes, larger than " +
                                         std::to_string(size - 1) + " bytes");

  auto env = NoProxyEnv();
  PeerProcess peer({});
  auto pushed = pushFile(Cfg(peer.url()), path, kPushLimit, size);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  const auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.size(), size);
}

TEST_F(PushFile, RunWithoutHostsSendsNothing) {
  // Nothing listens on port 1: any request would fail the push.
  for (const std::string text : {"null", "{}", R"({"hosts":{}})", R"({"hosts":null})",
                                 R"({"playbook":"x.yml","total_hosts":3})"}) {
    const std::string path = Write("run.json", text);
    auto pushed = pushFile(Cfg("http://127.0.0.1:1"), path);
    EXPECT_TRUE(pushed.has_value()) << text << ": " << pushed.error().message;
  }
}

TEST_F(PushFile, OneRequestWithOneStreamPerHostAtTheStartTime) {
  auto env = NoProxyEnv();
  PeerProcess peer({});
  const std::string path = Write("site.yml_2024-05-01_10-21-00.json", R"({
  "playbook": null,
  "start_time": "2024-05-01T10:20:30.000001",
  "end_time": "2024-05-01T10:21:00",
  "total_hosts": 9,
  "hosts": {
    "a": {"status": "success", "error_output": null, "summary": {"ok": 1}},
    "b": {"status": "failed", "error_output": {"msg": "x", "rc": 2}, "summary": null},
    "c": null
  }
})");
  auto pushed = pushFile(Cfg(peer.url()), path);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  const auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(reqs[0].body);
  std::set<std::string> hosts;
  for (simdjson::dom::object stream : simdjson::dom::array(doc["streams"])) {
    simdjson::dom::object labels = stream["stream"];
    const std::string host{std::string_view(labels["host"])};
    hosts.insert(host);
    EXPECT_EQ(labels.size(), 5u);
    EXPECT_EQ(std::string_view(labels["job"]), "quillmar");
    EXPECT_EQ(std::string_view(labels["playbook"]), "");
    EXPECT_EQ(std::string_view(labels["run_id"]), "site.yml_2024-05-01_10-21-00");
    const std::string status{std::string_view(labels["status"])};
    EXPECT_EQ(status, host == "a" ? "success" : host == "b" ? "failed" : "") << host;
    simdjson::dom::array values = stream["values"];
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(std::string_view(values.at(0).at(0)), "1714558830000001000");
    simdjson::dom::parser line_parser;
    simdjson::dom::object line =
        line_parser.parse(std::string(std::string_view(values.at(0).at(1))));
    EXPECT_EQ(line.size(), host == "b" ? 16u : 11u) << host;
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"a", "b", "c"}));
}

// The body written straight from the parsed run holds exactly the bytes that encoding the
// streams built from the run's records gives.
TEST_F(PushFile, BodyWrittenInPlaceEqualsTheEncodedStreams) {
  const std::string path = Write(
      "a&b.json",
      "{\n"
      R"("playbook": "a&b <\"x\">.yml", "start_time": "2024-05-01T10:20:30", "end_time": null,)"
      R"("hosts": {"z": {"status": "success"}, "web<1>": {"status": "failed",)"
      R"("error_output": {"msg": "bad \"x\"\n<y> \u2028 \ud800", "stdout": "\\ \t\u0001",)"
      R"("stderr": "raw )"
      "\xff"
      R"(", "rc": -1, "module": "command"}},)"
      R"("c": null, "z": {"status": "unreachable", "error_output": {}}, "": {"status": ""}}})");
  logs::RunReader records;
  ASSERT_TRUE(records.Load(path));
  auto run = records.ParseLoaded();
  ASSERT_TRUE(run.has_value()) << run.error().message;
  const std::string when = "1714558830000000000";
  lokiPushPayload payload;
  for (const auto& [host, result] : run->Hosts) {
    lokiStream s;
    s.Stream = {{"host", host},
                {"job", "quillmar"},
                {"playbook", run->Playbook},
                {"run_id", runID(path)},
                {"status", result.Status}};
    s.Values.push_back({when, buildLogLine(*run, host, result, path)});
    payload.Streams.push_back(std::move(s));
  }
  auto want = EncodePayload(payload);
  ASSERT_TRUE(want.has_value());

  logs::RunReader views;
  ASSERT_TRUE(views.Load(path));
  auto view = views.ViewLoaded();
  ASSERT_TRUE(view.has_value()) << view.error().message;
  ASSERT_EQ(view->Hosts.size(), 4u);  // "z" once, with its last value
  json::Writer w;
  WritePushBody(w, *view, runID(path), when);
  EXPECT_EQ(w.str(), *want);
}

}  // namespace
}  // namespace quillmar::loki
