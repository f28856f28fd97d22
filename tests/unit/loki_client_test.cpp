#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../peers/peer_process.h"
#include "loki/internal.h"
#include "loki/loki.h"
#include "test_support.h"

namespace quillmar::loki {
namespace {

using namespace std::chrono_literals;
using test_support::NoProxyEnv;
using testpeer::PeerProcess;

constexpr auto kShort = 2s;  // test-only limit for replies that never come

config::Config Cfg(std::string endpoint, std::string user = "", std::string password = "") {
  config::Config cfg;
  cfg.LokiEndpoint = std::move(endpoint);
  cfg.LokiUsername = std::move(user);
  cfg.LokiPassword = std::move(password);
  return cfg;
}

std::vector<lokiStream> OneStream() {
  lokiStream s;
  s.Stream = {{"job", "quillmar"}, {"host", "web<1>"}};
  s.Values.push_back({"1714558830000000000", "{\"a\":\"x&y\"}\nnext"});
  return {s};
}

TEST(LokiClient, NewClientTrimsEveryTrailingSlash) {
  struct Case {
    std::string endpoint, want;
  } cases[] = {
      {"http://loki:3100", "http://loki:3100/loki/api/v1/push"},
      {"http://loki:3100/", "http://loki:3100/loki/api/v1/push"},
      {"http://loki:3100/base///", "http://loki:3100/base/loki/api/v1/push"},
      {"", "/loki/api/v1/push"},
      {"///", "/loki/api/v1/push"},
  };
  for (const auto& c : cases) {
    const client cl = newClient(Cfg(c.endpoint, "u", "p"));
    EXPECT_EQ(cl.pushURL, c.want) << c.endpoint;
    EXPECT_EQ(cl.username, "u");
    EXPECT_EQ(cl.password, "p");
    EXPECT_EQ(cl.http.timeout, kPushLimit);
  }
}

TEST(LokiClient, PushSendsTheDocumentExactly) {
  auto env = NoProxyEnv();
  PeerProcess peer({});
  auto pushed = newClient(Cfg(peer.url() + "//")).push(OneStream());
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/loki/api/v1/push");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].body.size()));
  EXPECT_FALSE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].body, R"({"streams":[{"stream":{"host":"web\u003c1\u003e","job":"quillmar"},)"
                          R"("values":[["1714558830000000000","{\"a\":\"x\u0026y\"}\nnext"]]}]})");
}

TEST(LokiClient, BasicAuthOnlyWithUserAndPassword) {
  auto env = NoProxyEnv();
  PeerProcess peer({});
  struct Case {
    std::string user, password;
    const char* want;  // nullptr: no Authorization header
  } cases[] = {
      {"loki", "s3cret", "Basic bG9raTpzM2NyZXQ="},
      {"loki", "", nullptr},
      {"", "s3cret", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto cfg = Cfg(peer.url(), c.user, c.password);
    ASSERT_TRUE(newClient(cfg).push(OneStream()).has_value());
    ASSERT_TRUE(Ping(cfg).has_value());
    const auto reqs = peer.Requests();
    ASSERT_GE(reqs.size(), 2u);
    for (const auto& r : {reqs[reqs.size() - 2], reqs.back()}) {
      bool found = false;
      const std::string value = r.Header("Authorization", &found);
      if (c.want) {
        EXPECT_EQ(value, c.want) << r.method << " " << c.user << "/" << c.password;
      } else {
        EXPECT_FALSE(found) << r.method << " " << c.user << "/" << c.password << ": " << value;
      }
    }
  }
}

TEST(LokiClient, PushAcceptsOnly200And204) {
  auto env = NoProxyEnv();
  struct Case {
    std::string status, body;
    std::string want_error;  // "" for success
  } cases[] = {
      {"204", "", ""},
      {"200", "ok", ""},
      {"201", "created", "loki returned HTTP 201: created"},
      {"202", "", "loki returned HTTP 202: "},
      {"400", "entry out of order\nfor stream {job=\"quillmar\"}\n",
       "loki returned HTTP 400: entry out of order\nfor stream {job=\"quillmar\"}\n"},
  };
  for (const auto& c : cases) {
    PeerProcess peer({"--status", c.status, "--body", c.body});
    auto pushed = newClient(Cfg(peer.url())).push(OneStream());
    if (c.want_error.empty()) {
      EXPECT_TRUE(pushed.has_value()) << c.status << ": " << pushed.error().message;
    } else {
      ASSERT_FALSE(pushed.has_value()) << c.status;
      EXPECT_EQ(pushed.error().message, c.want_error);
    }
  }
}

TEST(LokiClient, PushFailuresWithoutAReply) {
  auto env = NoProxyEnv();
  auto empty = newClient(Cfg("")).push(OneStream());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message.rfind("POST /loki/api/v1/push: URL using bad/illegal format", 0),
            0u)
      << empty.error().message;

  auto refused = newClient(Cfg("http://127.0.0.1:1/")).push(OneStream());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("POST http://127.0.0.1:1/loki/api/v1/push: ", 0), 0u)
      << refused.error().message;

  PeerProcess stalled({"--stall", "before"});
  auto late = newClient(Cfg(stalled.url()), kShort).push(OneStream());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message.rfind("POST " + stalled.url() + "/loki/api/v1/push: Timeout", 0),
            0u)
      << late.error().message;
}

TEST(LokiClient, ReplyStallingAfterItsHeadersStillCounts) {
  auto env = NoProxyEnv();
  for (const std::string status : {"204", "200"}) {
    PeerProcess peer({"--status", status, "--body", "partial", "--stall", "body"});
    auto pushed = newClient(Cfg(peer.url()), kShort).push(OneStream());
    EXPECT_TRUE(pushed.has_value()) << status << ": " << pushed.error().message;
  }
  PeerProcess refused({"--status", "500", "--body", "half", "--stall", "body"});
  auto pushed = newClient(Cfg(refused.url()), kShort).push(OneStream());
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message, "loki returned HTTP 500: half");
}

TEST(LokiClient, PasswordOfTheEndpointNeverInAnError) {
  auto env = NoProxyEnv();
  PeerProcess stalled({"--stall", "before"});
  const std::string late = "http://loki:secret@127.0.0.1:" + std::to_string(stalled.port());
  const std::string shown = "http://loki:xxxxx@127.0.0.1:" + std::to_string(stalled.port());
  struct Case {
    std::string endpoint, push_prefix, ping_prefix;
  } cases[] = {
      {"http://loki:secret@127.0.0.1:1/",
       "POST http://loki:xxxxx@127.0.0.1:1/loki/api/v1/push: Failed to connect",
       "cannot reach Loki at http://loki:xxxxx@127.0.0.1:1/: Failed to connect"},
      {late, "POST " + shown + "/loki/api/v1/push: Timeout",
       "cannot reach Loki at " + shown + ": Timeout"},
      {"https://user:secret@", "POST https://user:xxxxx@/loki/api/v1/push: URL using bad",
       "cannot reach Loki at https://user:xxxxx@: URL using bad"},
  };
  for (const auto& c : cases) {
    auto pushed = newClient(Cfg(c.endpoint, "u", "p"), kShort).push(OneStream());
    ASSERT_FALSE(pushed.has_value()) << c.endpoint;
    EXPECT_EQ(pushed.error().message.rfind(c.push_prefix, 0), 0u) << pushed.error().message;
    auto ready = Ping(Cfg(c.endpoint, "u", "p"), kShort);
    ASSERT_FALSE(ready.has_value()) << c.endpoint;
    EXPECT_EQ(ready.error().message.rfind(c.ping_prefix, 0), 0u) << ready.error().message;
    for (const auto& e : {pushed.error(), ready.error()}) {
      EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
    }
  }
}

TEST(LokiClient, RequestThatCannotBeBuiltIsTheHttpLayersError) {
  auto env = NoProxyEnv();
  const std::string huge(9 << 20, 'p');  // longer than libcurl takes for a password
  const std::string bad_port = "http://loki:secret@127.0.0.1:port";
  struct Case {
    const char* name;
    config::Config cfg;
    std::string want;
  } cases[] = {
      {"address that cannot be parsed", Cfg(bad_port, "u", "p"),
       "URL using bad/illegal format or missing URL: Port number was not a decimal number "
       "between 0 and 65535"},
      {"option refused", Cfg("http://127.0.0.1:1", "u", huge),
       "libcurl refused option CURLOPT_PASSWORD: A libcurl function was given a bad argument"},
  };
  for (const auto& c : cases) {
    auto pushed = newClient(c.cfg).push(OneStream());
    ASSERT_FALSE(pushed.has_value()) << c.name;
    EXPECT_EQ(pushed.error().message, c.want) << c.name;
    auto ready = Ping(c.cfg, kShort);
    ASSERT_FALSE(ready.has_value()) << c.name;
    EXPECT_EQ(ready.error().message, c.want) << c.name;
  }
}

TEST(LokiPing, ReadyOnly200) {
  auto env = NoProxyEnv();
  struct Case {
    std::string status;
    std::string want_error;
  } cases[] = {
      {"200", ""},
      {"204", "Loki health check returned HTTP 204"},
      {"503", "Loki health check returned HTTP 503"},
  };
  for (const auto& c : cases) {
    PeerProcess peer({"--ready-status", c.status});
    auto ready = Ping(Cfg(peer.url() + "///"));
    if (c.want_error.empty()) {
      EXPECT_TRUE(ready.has_value()) << ready.error().message;
    } else {
      ASSERT_FALSE(ready.has_value());
      EXPECT_EQ(ready.error().message, c.want_error);
    }
    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/ready");
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  }
}

TEST(LokiPing, UnreachableNamesTheEndpointAsConfigured) {
  auto env = NoProxyEnv();
  auto refused = Ping(Cfg("http://127.0.0.1:1//"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("cannot reach Loki at http://127.0.0.1:1//: ", 0), 0u)
      << refused.error().message;

  auto empty = Ping(Cfg(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message.rfind("cannot reach Loki at : URL using bad/illegal format", 0),
            0u)
      << empty.error().message;

  PeerProcess stalled({"--stall", "before"});
  auto late = Ping(Cfg(stalled.url()), kShort);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message.rfind("cannot reach Loki at " + stalled.url() + ": Timeout", 0),
            0u)
      << late.error().message;
}

}  // namespace
}  // namespace quillmar::loki
