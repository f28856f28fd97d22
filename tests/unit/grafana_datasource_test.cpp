/*
 * Checks ensureLokiDatasource against grafana_peer.py. The function looks up the datasource named
 * Loki and creates it with a POST when no usable uid comes back. The table test steers the peer's
 * replies through its arguments. It then compares the returned uid or error message with the
 * sequence of requests reduced by Calls. The other tests pin the exact headers and create body,
 * how an empty token is sent, refusal of a token with a line break, and failure on unusable
 * endpoints.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../peers/peer_process.h"
#include "grafana/grafana.h"
#include "test_support.h"

namespace quillmar::grafana {
namespace {

using test_support::NoProxyEnv;
using testpeer::PeerProcess;
using testpeer::RecordedRequest;

// Written in the "METHOD path" form that Calls produces, so the tables can list expected sequences
// directly.
constexpr char kLookup[] = "GET /api/datasources/name/Loki";
constexpr char kCreate[] = "POST /api/datasources";

// The default token "tok" matches the peer's --token argument; only the token tests pass another
// one.
config::Config Cfg(const std::string& grafana, const std::string& token = "tok") {
  config::Config cfg;
  cfg.GrafanaEndpoint = grafana;
  cfg.GrafanaAPIKey = token;
  cfg.LokiEndpoint = "http://loki.example:3100";
  return cfg;
}

// Reduces recorded requests to method and path, so a case checks the order and number of calls but
// not headers or bodies.
std::vector<std::string> Calls(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.method + " " + r.path);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> peer;  // grafana_peer.py arguments besides --token tok
  std::string want_uid;
  std::string want_error;  // empty: success; "…" first: the error ends with the rest
  std::vector<std::string> want_calls;
};

// A lookup uid is used only for status 200 with a JSON object whose uid member, matched in any
// letter case, is a non-empty string. Anything else, including a transport failure, leads to the
// create.
TEST(GrafanaDatasource, LookupThenCreateByGrafanasAnswers) {
  auto env = NoProxyEnv();
  // A create succeeds only with 200 or 201. A non-empty datasource.uid wins, then the top-level
  // uid, and no uid gives "" without an error. A datasource member that is not an object leaves
  // the uid empty even beside a top-level uid.
  const Case cases[] = {
      {"an existing datasource is reused without a create request",
       {"--existing-uid", "existing-uid"},
       "existing-uid",
       "",
       {kLookup}},
      {"lookup 404 leads to the create", {}, "created-loki-uid", "", {kLookup, kCreate}},
      {"lookup 200 with an empty uid",
       {"--lookup-status", "200", "--lookup-body", R"({"uid":"","name":"Loki"})"},
       "created-loki-uid",
       "",
       {kLookup, kCreate}},
      {"lookup 200 without uid",
       {"--lookup-status", "200", "--lookup-body", R"({"name":"Loki","uid":null})"},
       "created-loki-uid",
       "",
       {kLookup, kCreate}},
      {"lookup 200 with a uid of the wrong type",
       {"--lookup-status", "200", "--lookup-body", R"({"uid":17})"},
       "created-loki-uid",
       "",
       {kLookup, kCreate}},
      {"lookup 200 that is not JSON",
       {"--lookup-status", "200", "--lookup-body", "<html>"},
       "created-loki-uid",
       "",
       {kLookup, kCreate}},
      {"lookup 200 with an array",
       {"--lookup-status", "200", "--lookup-body", R"([{"uid":"x"}])"},
       "created-loki-uid",
       "",
       {kLookup, kCreate}},
      {"lookup key in another letter case, other members skipped",
       {"--lookup-status", "200", "--lookup-body", R"({"id":[1],"UID":"upper-uid"})"},
       "upper-uid",
       "",
       {kLookup}},
      {"lookup 200 with a uid but another status is not found",
       {"--lookup-status", "500", "--lookup-body", R"({"uid":"x"})"},
       "created-loki-uid",
       "",
       {kLookup, kCreate}},
      {"lookup hangs up", {"--lookup-status", "0"}, "created-loki-uid", "", {kLookup, kCreate}},
      {"create: the nested uid wins over the top-level one",
       {"--create-status", "200", "--create-body",
        R"({"uid":"top","datasource":{"uid":"nested"}})"},
       "nested",
       "",
       {kLookup, kCreate}},
      {"create 201 with only the top-level uid",
       {"--create-status", "201", "--create-body", R"({"datasource":{"uid":""},"uid":"top"})"},
       "top",
       "",
       {kLookup, kCreate}},
      {"create 200 without any uid is no error",
       {"--create-status", "200", "--create-body", R"({"message":"Datasource added"})"},
       "",
       "",
       {kLookup, kCreate}},
      {"create 200 whose reply does not read leaves the uid empty",
       {"--create-status", "200", "--create-body", R"({"datasource":"text","uid":"top"})"},
       "",
       "",
       {kLookup, kCreate}},
      {"create refused",
       {"--create-status", "409", "--create-body", R"({"message":"data source exists"})"},
       "",
       R"(HTTP 409: {"message":"data source exists"})",
       {kLookup, kCreate}},
      {"create 202 is no success",
       {"--create-status", "202", "--create-body", ""},
       "",
       "HTTP 202: ",
       {kLookup, kCreate}},
      {"create hangs up: the transport error unchanged",
       {"--create-status", "0"},
       "",
       "…Empty reply from server",
       {kLookup, kCreate}},
  };
  // Each case starts its own peer, so the recorded calls belong to that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--token", "tok"};
    args.insert(args.end(), c.peer.begin(), c.peer.end());
    PeerProcess peer(args, "grafana_peer.py");
    auto got = ensureLokiDatasource(Cfg(peer.url()));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want_uid);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      const std::string& msg = got.error().message;
      // A transport error must end with the expected text and must not carry the "HTTP <status>: "
      // prefix used for refused statuses.
      if (c.want_error.starts_with("…")) {
        const std::string tail = c.want_error.substr(std::string("…").size());
        EXPECT_TRUE(msg.ends_with(tail)) << msg;
        EXPECT_FALSE(msg.starts_with("HTTP ")) << msg;
      } else {
        EXPECT_EQ(msg, c.want_error);
      }
    }
    EXPECT_EQ(Calls(peer.Requests()), c.want_calls);
  }
}

TEST(GrafanaDatasource, RequestsCarryTheTokenTheHeadersAndTheCreateBodyExactly) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--token", "s3cret"}, "grafana_peer.py");
  // The "///" endpoint still produces exact paths, so trailing slashes are trimmed before the API
  // path is appended.
  config::Config cfg = Cfg(peer.url() + "///", "s3cret");
  cfg.LokiEndpoint = "http://loki:3100/a?x=1&y=<2>//";
  cfg.LokiUsername = "user";  // never sent to Grafana
  cfg.LokiPassword = "pass";
  auto got = ensureLokiDatasource(cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "created-loki-uid");

  const auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/datasources/name/Loki");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/api/datasources");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body,
            R"({"access":"proxy","isDefault":false,"jsonData":{},"name":"Loki","type":"loki",)"
            R"("url":"http://loki:3100/a?x=1\u0026y=\u003c2\u003e"})");
  // The Loki user name and password are never put in any body sent to Grafana.
  for (const auto& r : reqs) EXPECT_EQ(r.body.find("pass"), std::string::npos);
}

// An empty token still goes out as "Bearer " with nothing after it; a Grafana that refuses it
// makes the lookup fall through to a create whose refusal is the error.
TEST(GrafanaDatasource, AnEmptyTokenIsSentAsABareBearer) {
  auto env = NoProxyEnv();
  {
    PeerProcess peer({"--token", ""}, "grafana_peer.py");
    auto got = ensureLokiDatasource(Cfg(peer.url(), ""));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), "Bearer ");
  }
  {
    // A peer that expects another token answers 401 to both requests. The lookup's 401 just leads
    // to the create, and the create's 401 becomes the error.
    PeerProcess peer({"--token", "needed"}, "grafana_peer.py");
    auto got = ensureLokiDatasource(Cfg(peer.url(), ""));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, R"(HTTP 401: {"message": "Unauthorized"})");
    EXPECT_EQ(Calls(peer.Requests()), (std::vector<std::string>{kLookup, kCreate}));
  }
}

// A token with a line break would add headers of its own: nothing is sent.
TEST(GrafanaDatasource, ATokenWithALineBreakSendsNothing) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--token", "tok"}, "grafana_peer.py");
  auto got = ensureLokiDatasource(Cfg(peer.url(), "tok\r\nX-Grafana-Org-Id: 2"));
  ASSERT_FALSE(got.has_value());
  // The peer recorded nothing, so the header value is rejected before any connection is made.
  EXPECT_EQ(got.error().message, "invalid value for header \"Authorization\"");
  EXPECT_TRUE(peer.Requests().empty());
}

TEST(GrafanaDatasource, AnUnusableAddressFailsWithTheRequestError) {
  auto env = NoProxyEnv();
  // An empty, slash-only, spaced or non-http endpoint fails before any HTTP exchange. rfind with
  // position 0 checks only whether the message begins with "HTTP ".
  for (const std::string endpoint : {"", "///", "not a url", "ftp://grafana:3000"}) {
    auto got = ensureLokiDatasource(Cfg(endpoint));
    ASSERT_FALSE(got.has_value()) << endpoint;
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_EQ(got.error().message.rfind("HTTP ", 0), std::string::npos) << endpoint;
  }
}

}  // namespace
}  // namespace quillmar::grafana
