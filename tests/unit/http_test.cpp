#include "base/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../peers/peer_process.h"
#include "test_support.h"

// Requests are spelled with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillmar::http {
namespace {

using namespace std::chrono_literals;
using test_support::NoProxyEnv;
using test_support::ScopedEnv;
using testpeer::PeerProcess;

constexpr auto kShort = 2s;  // test-only limit for replies that never come

Result<Response> Post(const std::string& url, std::string body, Client client = {}) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return Do(client, req);
}

TEST(Http, PostSendsWholeBodyWithContentLengthAndNoExpect) {
  auto env = NoProxyEnv();
  PeerProcess peer({});
  // Large enough that libcurl would otherwise ask "Expect: 100-continue" first.
  std::string body = R"({"streams":[{"stream":{"k":"v"},"values":[["1",")";
  body += std::string(2 << 20, 'x');
  body += "\"]]}]}";
  auto got = Post(peer.url() + "/loki/api/v1/push", body);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 204);
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/loki/api/v1/push");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_FALSE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(reqs[0].HasHeader("Transfer-Encoding"));
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST(Http, AuthenticationHeaders) {
  auto env = NoProxyEnv();
  PeerProcess peer({});
  struct Case {
    const char* name;
    Request req;
    const char* want;  // nullptr: no Authorization header
  } cases[] = {
      {"basic", {.basic_auth = true, .username = "user", .password = "pass"}, "Basic dXNlcjpwYXNz"},
      {"basic with colon and padding",
       {.basic_auth = true, .username = "a:b", .password = "ü"},
       "Basic YTpiOsO8"},
      {"bearer", {.bearer_token = "glsa_token"}, "Bearer glsa_token"},
      {"bearer empty", {.bearer_token = ""}, "Bearer "},
      {"none", {}, nullptr},
  };
  for (auto& c : cases) {
    c.req.url = peer.url() + "/ready";
    auto got = Do({}, c.req);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    const auto reqs = peer.Requests();
    bool found = false;
    const std::string value = reqs.back().Header("Authorization", &found);
    if (c.want) {
      EXPECT_EQ(value, c.want) << c.name;
    } else {
      EXPECT_FALSE(found) << c.name << ": " << value;
    }
  }
}

TEST(Http, StatusAndWholeBodyOfAnyReply) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--status", "400", "--body", "line one\nline two\n\nline four"});
  auto got = Post(peer.url() + "/loki/api/v1/push", R"({"streams":[]})");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 400);
  EXPECT_EQ(got->body, "line one\nline two\n\nline four");
}

TEST(Http, ReplyThatStallsAfterItsHeadersStillArrives) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--status", "200", "--body", "partial", "--stall", "body"});
  auto got = Post(peer.url() + "/loki/api/v1/push", R"({"streams":[]})", Client{kShort});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "partial");
}

TEST(Http, ReplyThatNeverComesIsAnErrorAfterTheLimit) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--stall", "before"});
  auto got = Post(peer.url() + "/loki/api/v1/push", R"({"streams":[]})", Client{kShort});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("Timeout was reached"), std::string::npos)
      << got.error().message;
}

TEST(Http, BodyNotReadWhenNotWanted) {
  auto env = NoProxyEnv();
  PeerProcess peer({});
  auto got = Do({}, Request{.url = peer.url() + "/ready", .read_body = false});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
  auto read = Do({}, Request{.url = peer.url() + "/ready"});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body, "ready\n");
}

TEST(Http, RedirectsFollowedWithABound) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  auto got = Do({}, Request{.url = peer.url() + "/redirect/10"});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");
  auto too_many = Do({}, Request{.url = peer.url() + "/redirect/11"});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().message.find("redirects"), std::string::npos)
      << too_many.error().message;
  EXPECT_FALSE(Do({}, Request{.url = peer.url() + "/loop"}).has_value());
}

// The first `size` bytes of the http peer's download pattern: byte i is i % 251.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

TEST(Http, OnlyTheFinalReplyCounts) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  struct Case {
    const char* name;
    std::string path;
    long want_status;
    std::string want_body;  // when kept whole
  } cases[] = {
      {"followed redirects that carry bodies", "/redirect/2?body=1", 200, "done"},
      // An empty Location names no target: the redirect cannot be followed and is the reply,
      // but its body is still a redirect's, neither the reply's nor a download's.
      {"a redirect with a body that cannot be followed", "/redirect/1?body=1&nowhere=1", 302, ""},
      {"a 103 interim reply before the 200", "/bytes/3000?early=1", 200, Pattern(3000)},
      {"a 301 without Location is the reply", "/bytes/3000?status=301", 301, Pattern(3000)},
  };
  enum Mode { kWhole, kUnread, kStreamed };
  for (const auto& c : cases) {
    for (const Mode mode : {kWhole, kUnread, kStreamed}) {
      const std::string name = std::string(c.name) + (mode == kWhole    ? ", kept whole"
                                                      : mode == kUnread ? ", unread"
                                                                        : ", streamed");
      std::string sunk;
      std::vector<std::pair<std::uint64_t, std::int64_t>> progress;
      Request req{.url = peer.url() + c.path, .read_body = mode != kUnread};
      if (mode == kStreamed) {
        req.body_sink = [&sunk](std::string_view chunk) -> Result<Flow> {
          sunk.append(chunk);
          return Flow::kMore;
        };
      }
      req.progress = [&progress](std::uint64_t received, std::int64_t total) {
        progress.emplace_back(received, total);
      };
      auto got = Do(Client{kShort}, req);
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message;
      EXPECT_EQ(got->status, c.want_status) << name;
      // Only a 200 reply's body is streamed.
      const bool success = c.want_status == 200;
      const std::string want = mode == kWhole || (mode == kStreamed && success) ? c.want_body : "";
      const std::string& body = mode == kStreamed ? sunk : got->body;
      EXPECT_TRUE(body == want) << name << ": " << body.size() << " bytes, not " << want.size();
      if (mode == kStreamed) {
        EXPECT_EQ(got->body, "") << name;
      }
      // Progress counts the final reply's body alone, against that reply's own length.
      for (const auto& [received, total] : progress) {
        EXPECT_EQ(total, static_cast<std::int64_t>(want.size())) << name;
        EXPECT_LE(received, want.size()) << name;
      }
      EXPECT_EQ(progress.empty() ? 0 : progress.back().first, want.size()) << name;
    }
  }
  // A streamed reply other than 200 ends with its header block: a 301 without Location whose
  // body never comes returns at once, without waiting for that body.
  Request stalled{.url = peer.url() + "/bytes/3000?status=301&stall=100"};
  stalled.body_sink = [](std::string_view) -> Result<Flow> {
    return Fail(MakeError("not wanted"));
  };
  auto got = Do(Client{kShort}, stalled);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 301);
}

TEST(Http, UnusableUrlsFailToSendWithLibcurlsReason) {
  auto env = NoProxyEnv();
  const std::string cases[] = {
      "",        "/loki/api/v1/push", "localhost:3100/ready", "ftp://127.0.0.1:1/",
      "http://", "http:/ready",       "http:///ready",        "http://127.0.0.1:1/"};
  for (const auto& url : cases) {
    auto got = Do(Client{kShort}, Request{.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(got.has_value()) << "'" << url << "'";
    EXPECT_FALSE(got.error().message.empty());
  }
  auto empty = Do({}, Request{.url = ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message.rfind("URL using bad/illegal format or missing URL", 0), 0u)
      << empty.error().message;
  // No host: refused before any name lookup, however libcurl would read it.
  for (const std::string url : {"http:/ready", "http:///ready", "HTTP:ready"}) {
    auto no_host = Do({}, Request{.url = url});
    ASSERT_FALSE(no_host.has_value()) << url;
    EXPECT_EQ(no_host.error().message.rfind("URL using bad/illegal format or missing URL: ", 0), 0u)
        << url << ": " << no_host.error().message;
  }
  auto refused = Do({}, Request{.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.has_value());
  // libcurl's detailed text, which already ends in its reason: not repeated.
  const std::string& why = refused.error().message;
  EXPECT_EQ(why.rfind("Failed to connect to 127.0.0.1 port 1 after ", 0), 0u) << why;
  EXPECT_TRUE(why.ends_with(" ms: Couldn't connect to server")) << why;
  EXPECT_EQ(why.find("Couldn't connect to server"), why.rfind("Couldn't connect to server")) << why;
}

TEST(Http, RequestsThatCannotBeBuiltAreToldApart) {
  auto env = NoProxyEnv();
  const std::string huge(9 << 20, 'u');  // beyond the length libcurl takes for any text
  struct Case {
    const char* name;
    Request req;
    const char* want_prefix;
    bool not_built;
  } cases[] = {
      {"bad host name", {.url = "http://lo ki:3100/ready"}, "URL using bad/illegal format", true},
      {"bad port", {.url = "http://127.0.0.1:port/ready"}, "URL using bad/illegal format", true},
      {"refused option",
       {.url = "http://127.0.0.1:1/", .basic_auth = true, .username = huge, .password = "p"},
       "libcurl refused option CURLOPT_USERNAME: ",
       true},
      {"line break in a header's value",
       {.url = "http://127.0.0.1:1/", .headers = {{"X-Run", "1\r\nX-Injected: 1"}}},
       "invalid value for header \"X-Run\"",
       true},
      {"line feed in the bearer token",
       {.url = "http://127.0.0.1:1/", .bearer_token = "tok\nX-Injected: 1"},
       "invalid value for header \"Authorization\"",
       true},
      {"NUL in a header's value",
       {.url = "http://127.0.0.1:1/", .headers = {{"X-Run", std::string("a\0b", 3)}}},
       "invalid value for header \"X-Run\"",
       true},
      {"no host", {.url = "http:///ready"}, "URL using bad/illegal format", false},
      {"no scheme", {.url = "/loki/api/v1/push"}, "URL using bad/illegal format", false},
      {"no connection", {.url = "http://127.0.0.1:1/"}, "Failed to connect", false},
  };
  for (const auto& c : cases) {
    auto got = Do(Client{kShort}, c.req);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message.rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << got.error().message;
    EXPECT_EQ(got.error().kind == kNotBuilt, c.not_built) << c.name;
  }
  ScopedEnv proxy{{"HTTP_PROXY", huge.c_str()}};
  auto got = Do(Client{kShort}, Request{.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message.rfind("libcurl refused option CURLOPT_PROXY: ", 0), 0u);
  EXPECT_EQ(got.error().kind, kNotBuilt);
}

TEST(Http, RedactedHidesOnlyThePassword) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:secret@loki.example:3100/x", "https://user:xxxxx@loki.example:3100/x"},
      {"http://user:secret@host", "http://user:xxxxx@host"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"http://:secret@host/", "http://:xxxxx@host/"},
      // The last "@" ends the user information; a ":" in the password stays hidden.
      {"http://user:p@ss:w@host/a", "http://user:xxxxx@host/a"},
      {"user:secret@host:3100", "user:xxxxx@host:3100"},
      {"http://user@host/", "http://user@host/"},
      {"http://host:3100/a@b?c=d:e@f#g@h", "http://host:3100/a@b?c=d:e@f#g@h"},
      {"http://host:3100", "http://host:3100"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.url), c.want) << c.url;
}

TEST(Http, WithoutTrailingSlashes) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://loki:3100", "http://loki:3100"},
      {"http://loki:3100/", "http://loki:3100"},
      {"http://loki:3100/base//", "http://loki:3100/base"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutTrailingSlashes(c.url), c.want) << c.url;
}

TEST(Http, ErrorsNeverShowAPassword) {
  // libcurl quotes an unusable proxy setting whole in its own text.
  for (const char* proxy :
       {"socks9://user:secret@127.0.0.1:1", "http://user:secret@[::1", "http://user:secret@"}) {
    ScopedEnv env{{"HTTP_PROXY", proxy}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}};
    auto got = Do(Client{kShort}, Request{.url = "http://loki.invalid/ready"});
    ASSERT_FALSE(got.has_value()) << proxy;
    EXPECT_EQ(got.error().message.find("secret"), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find("user:xxxxx@"), std::string::npos) << got.error().message;
  }
}

TEST(Http, UpperCaseHttpProxyIsHonoured) {
  PeerProcess peer({});
  PeerProcess proxy({"--proxy-to", std::to_string(peer.port())}, "http_peer.py");
  struct Case {
    const char* name;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"upper only", "URL", nullptr},
      {"lower only", nullptr, "URL"},
      {"upper wins over lower", "URL", "http://127.0.0.1:1"},
  };
  const std::string proxy_url = proxy.url();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto pick = [&](const char* v) -> const char* {
      return v == nullptr ? nullptr : std::string(v) == "URL" ? proxy_url.c_str() : v;
    };
    ScopedEnv env{{"HTTP_PROXY", pick(c.upper)},
                  {"http_proxy", pick(c.lower)},
                  {"NO_PROXY", nullptr},
                  {"no_proxy", nullptr}};
    auto got = Post("http://loki.invalid:3100/loki/api/v1/push",
                    R"({"streams":[{"stream":{},"values":[]}]})", Client{5s});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->status, 204) << c.name;
    auto via = proxy.Requests();
    ASSERT_EQ(via.size(), ++seen) << c.name;
    EXPECT_EQ(via.back().path, "http://loki.invalid:3100/loki/api/v1/push") << c.name;
    EXPECT_EQ(peer.Requests().size(), seen) << c.name;
  }
}

TEST(Http, HttpsUsesTheHttpsProxyOnly) {
  PeerProcess proxy({"--proxy-to", "1"}, "http_peer.py");
  ScopedEnv env{{"HTTP_PROXY", "http://127.0.0.1:1"},
                {"HTTPS_PROXY", proxy.url().c_str()},
                {"NO_PROXY", nullptr},
                {"no_proxy", nullptr}};
  auto got = Do(Client{5s}, Request{.url = "https://loki.invalid/ready"});
  ASSERT_FALSE(got.has_value());  // the recording proxy refuses tunnels
  auto via = proxy.Requests();
  ASSERT_EQ(via.size(), 1u);
  EXPECT_EQ(via[0].method, "CONNECT");
  EXPECT_EQ(via[0].path, "loki.invalid:443");
}

TEST(Http, LoopbackNeverGoesThroughAProxy) {
  PeerProcess peer({});
  ScopedEnv env{{"HTTP_PROXY", "http://127.0.0.1:1"},
                {"http_proxy", "http://127.0.0.1:1"},
                {"NO_PROXY", "example.invalid"},
                {"no_proxy", nullptr}};
  const std::string port = std::to_string(peer.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto got = Do(Client{5s}, Request{.url = "http://" + host + ":" + port + "/ready"});
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().message;
    EXPECT_EQ(got->status, 200) << host;
  }
}

TEST(Http, TlsIsVerified) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  auto env = NoProxyEnv();
  char dir[] = "/tmp/quillmar-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string cmd =
      "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    PeerProcess peer({"--tls", d + "/cert.pem", d + "/key.pem"});
    auto got = Do(Client{5s},
                  Request{.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/ready"});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find("certificate"), std::string::npos) << got.error().message;
    EXPECT_TRUE(peer.Requests().empty());
  }
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
}  // namespace quillmar::http
