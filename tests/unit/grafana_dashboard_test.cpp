/*
 * Checks how a dashboard is bound to a Loki datasource and imported into Grafana. patchDatasource
 * is tested on parsed JSON through Patched. importDashboard and ImportDashboardDocument are run
 * against grafana_peer.py, a peer process that records every request it receives. Each import test
 * starts a peer and runs the import with stdout captured. It then compares the printed lines, the
 * returned Status and the recorded requests. Those requests come in a fixed order: datasource
 * lookup, an optional create, then the dashboard import.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../peers/peer_process.h"
#include "assets/assets.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "grafana/grafana.h"
#include "grafana/internal.h"
#include "test_support.h"

namespace quillmar::grafana {
namespace {

using test_support::CaptureStdout;
using test_support::NoProxyEnv;
using testpeer::PeerProcess;

// Parses, patches and re-encodes a document, so expected strings must be written in the encoder's
// sorted-key form. A parse failure returns "" after a failed expectation that shows the input. An
// encode failure returns "encode failed", which matches no wanted output.
std::string Patched(const std::string& doc, const std::string& uid) {
  auto value = json::Parse(doc);
  EXPECT_TRUE(value.has_value()) << doc;
  if (!value) return "";
  patchDatasource(*value, uid);
  return json::Encode(*value).value_or("encode failed");
}

// Only datasource values that are objects gain the uid; their other members are kept. Text
// references, nulls, non-object entries, nested panels and the top-level datasource are untouched.
// Without a panels array, nothing is patched, not even the variables. A templating list that is
// not an array skips only the variables.
TEST(GrafanaPatchDatasource, SetsTheUidOfExactlyTheDatasourceObjectsOfPanelsTargetsAndVariables) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"panel, target and variable objects; type and other members kept",
       R"({"panels":[{"datasource":{"type":"loki","uid":"${DS_LOKI}","x":1},)"
       R"("targets":[{"datasource":{"type":"loki"}},{"expr":"e"}]}],)"
       R"("templating":{"list":[{"datasource":{"uid":"old"}},{"name":"v"}]}})",
       R"({"panels":[{"datasource":{"type":"loki","uid":"U","x":1},)"
       R"("targets":[{"datasource":{"type":"loki","uid":"U"}},{"expr":"e"}]}],)"
       R"("templating":{"list":[{"datasource":{"uid":"U"}},{"name":"v"}]}})"},
      {"references given as text, non-objects and nested panels are left alone",
       R"({"panels":[{"datasource":"Loki","targets":[{"datasource":"Loki"},3,null],)"
       R"("panels":[{"datasource":{"uid":"inner"}}]},7,"p",{"targets":{"datasource":{}}}],)"
       R"("templating":{"list":["x",{"datasource":null}]},"datasource":{"uid":"top"}})",
       R"({"datasource":{"uid":"top"},"panels":[{"datasource":"Loki",)"
       R"("panels":[{"datasource":{"uid":"inner"}}],"targets":[{"datasource":"Loki"},3,null]},)"
       R"(7,"p",{"targets":{"datasource":{}}}],"templating":{"list":["x",{"datasource":null}]}})"},
      {"no panels: the variables are not patched either",
       R"({"templating":{"list":[{"datasource":{"uid":"old"}}]}})",
       R"({"templating":{"list":[{"datasource":{"uid":"old"}}]}})"},
      {"panels that are not an array: nothing is patched",
       R"({"panels":{"a":{"datasource":{}}},"templating":{"list":[{"datasource":{}}]}})",
       R"({"panels":{"a":{"datasource":{}}},"templating":{"list":[{"datasource":{}}]}})"},
      {"templating without a list array: the panels are still patched",
       R"({"panels":[{"datasource":{}}],"templating":{"list":{"datasource":{}}}})",
       R"({"panels":[{"datasource":{"uid":"U"}}],"templating":{"list":{"datasource":{}}}})"},
      {"not an object at all", R"([{"panels":[]}])", R"([{"panels":[]}])"},
  };
  // Every case binds uid "U", so any "U" in a wanted string marks a patched object.
  for (const auto& c : cases) {
    EXPECT_EQ(Patched(c.in, "U"), c.want) << c.name;
  }
}

// The dashboard in assets must keep no "${DS_LOKI}" placeholder and end up with exactly 13 patched
// objects. The count changes if datasource objects are added to or removed from that asset.
TEST(GrafanaPatchDatasource, BindsAllThirteenReferencesOfTheCarriedDashboard) {
  const std::string out = Patched(std::string(assets::DashboardJSON()), "the-uid");
  EXPECT_EQ(out.find("${DS_LOKI}"), std::string::npos);
  std::size_t n = 0;
  // Counts occurrences by restarting the search one character past each hit; the pattern cannot
  // overlap itself, so each object is counted once.
  for (std::size_t i = out.find(R"("uid":"the-uid")"); i != std::string::npos;
       i = out.find(R"("uid":"the-uid")", i + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 13u);
}

// Reads the expected import body from the source tree. A missing file gives "" after a failed
// expectation, and the caller's ASSERT_FALSE on empty stops the test there.
std::string ImportBodyFixture() {
  auto data =
      fs::ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/tests/unit/data/grafana_import_body.json");
  EXPECT_TRUE(data.has_value());
  return data.value_or("");
}

// The token "tok" matches the peer's --token argument, and the fixed Loki address keeps the create
// body the same on every run.
config::Config Cfg(const std::string& grafana) {
  config::Config cfg;
  cfg.GrafanaEndpoint = grafana;
  cfg.GrafanaAPIKey = "tok";
  cfg.LokiEndpoint = "http://loki:3100";
  return cfg;
}

// The importedUrl the peer replies with by default; the printed dashboard line is the Grafana
// address followed by this path.
constexpr char kImportedUrl[] = "/d/quillmar-runs/quillmar-ansible-execution-monitor";

// The whole exchange with a Grafana that has no Loki datasource yet. The import body is the
// carried dashboard without id, __inputs and __requires, bound to the new datasource, keys
// sorted, "&" escaped and the \u2014 escapes as the characters themselves.
TEST(GrafanaImportDashboard, ImportsTheCarriedDashboardWithTheExactBody) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--token", "tok"}, "grafana_peer.py");
  Status st;
  // The endpoint ends in "//", yet the printed URL is peer.url() plus the path with no doubled
  // slash, so trailing slashes are trimmed before joining.
  const std::string out = CaptureStdout([&] { st = importDashboard(Cfg(peer.url() + "//")); });
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(out, "  \u2192 Loki datasource UID: created-loki-uid\n  \u2192 Dashboard URL: " +
                     peer.url() + kImportedUrl + "\n");

  const auto reqs = peer.Requests();
  // Lookup (not found), create, then import; only the third request is examined. chunked false
  // means the body went out with a fixed length.
  ASSERT_EQ(reqs.size(), 3u);
  const auto& imp = reqs[2];
  EXPECT_EQ(imp.method, "POST");
  EXPECT_EQ(imp.path, "/api/dashboards/import");
  EXPECT_EQ(imp.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(imp.Header("Content-Type"), "application/json");
  EXPECT_FALSE(imp.chunked);
  const std::string want = ImportBodyFixture();
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(imp.body, want);
  EXPECT_EQ(imp.body.find("${DS_LOKI}"), std::string::npos);
  EXPECT_EQ(imp.body.find("__inputs"), std::string::npos);
  EXPECT_EQ(imp.body.find("__requires"), std::string::npos);
}

// want_requests is 2 when an existing uid makes the create unnecessary or when a failed create
// stops the run, and 3 when the import is reached.
struct ImportCase {
  const char* name;
  std::vector<std::string> peer;  // besides --token tok
  std::string want_error;         // empty: success; "…" first: the error ends with the rest
  std::string want_out;           // "@" stands for the peer's address
  std::size_t want_requests;
};

// Only 200 counts as a successful import; 201 is an error. The UID line is printed before the
// import, so it appears even when the import fails. A reply with no usable importedUrl is still
// success but prints no URL line.
TEST(GrafanaImportDashboard, EveryOutcomeOfTheRequests) {
  auto env = NoProxyEnv();
  const ImportCase cases[] = {
      {"an existing datasource is used",
       {"--existing-uid", "old-uid"},
       "",
       "  \u2192 Loki datasource UID: old-uid\n  \u2192 Dashboard URL: @" +
           std::string(kImportedUrl) + "\n",
       2},
      {"a refused create stops before the import",
       {"--create-status", "403", "--create-body", "permission denied"},
       "creating Loki datasource: HTTP 403: permission denied",
       "",
       2},
      {"a create that hangs up",
       {"--create-status", "0"},
       "creating Loki datasource: …Empty reply from server",
       "",
       2},
      {"an empty uid is printed and imported",
       {"--create-status", "201", "--create-body", "{}"},
       "",
       "  \u2192 Loki datasource UID: \n  \u2192 Dashboard URL: @" + std::string(kImportedUrl) +
           "\n",
       3},
      {"import 201 is no success",
       {"--import-status", "201", "--import-body", R"({"importedUrl":"/d/x"})"},
       R"(Grafana returned HTTP 201: {"importedUrl":"/d/x"})",
       "  \u2192 Loki datasource UID: created-loki-uid\n",
       3},
      {"import refused",
       {"--import-status", "500", "--import-body", "boom\n"},
       "Grafana returned HTTP 500: boom\n",
       "  \u2192 Loki datasource UID: created-loki-uid\n",
       3},
      {"import hangs up: the transport error unchanged",
       {"--import-status", "0"},
       "…Empty reply from server",
       "  \u2192 Loki datasource UID: created-loki-uid\n",
       3},
      {"import reply without importedUrl",
       {"--import-status", "200", "--import-body", R"({"imported":true})"},
       "",
       "  \u2192 Loki datasource UID: created-loki-uid\n",
       3},
      {"import reply whose importedUrl is no text",
       {"--import-status", "200", "--import-body", R"({"importedUrl":["/d/x"]})"},
       "",
       "  \u2192 Loki datasource UID: created-loki-uid\n",
       3},
      {"import reply that is not JSON",
       {"--import-status", "200", "--import-body", "ok"},
       "",
       "  \u2192 Loki datasource UID: created-loki-uid\n",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--token", "tok"};
    args.insert(args.end(), c.peer.begin(), c.peer.end());
    PeerProcess peer(args, "grafana_peer.py");
    Status st;
    const std::string out = CaptureStdout([&] { st = importDashboard(Cfg(peer.url())); });
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else if (c.want_error.find("…") != std::string::npos) {
      ASSERT_FALSE(st.has_value());
      const std::size_t cut = c.want_error.find("…");
      const std::string head = c.want_error.substr(0, cut);
      // "…" takes several bytes in UTF-8, so its std::string size is skipped rather than one
      // character.
      const std::string tail = c.want_error.substr(cut + std::string("…").size());
      EXPECT_TRUE(st.error().message.starts_with(head)) << st.error().message;
      EXPECT_TRUE(st.error().message.ends_with(tail)) << st.error().message;
      EXPECT_EQ(st.error().message.find("HTTP "), std::string::npos) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, c.want_error);
    }
    std::string want_out = c.want_out;
    // Only the first '@' is replaced; each wanted output holds at most one.
    if (auto at = want_out.find('@'); at != std::string::npos) want_out.replace(at, 1, peer.url());
    EXPECT_EQ(out, want_out);
    EXPECT_EQ(peer.Requests().size(), c.want_requests);
  }
}

// A single peer serves all four documents, so the final empty request list covers every one of
// them. "[]" and "\"text\"" are valid JSON but not objects, and they fail with the same prefix as
// the unreadable ones, before anything is printed or sent.
TEST(GrafanaImportDashboard, ADocumentThatDoesNotParseSendsNothing) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--token", "tok"}, "grafana_peer.py");
  for (const std::string doc : {"{\"panels\": [", "", "[]", "\"text\""}) {
    Status st;
    const std::string out =
        CaptureStdout([&] { st = ImportDashboardDocument(Cfg(peer.url()), doc); });
    ASSERT_FALSE(st.has_value()) << doc;
    EXPECT_TRUE(st.error().message.starts_with("parsing dashboard JSON: ")) << st.error().message;
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(peer.Requests().empty());
}

// Without panels, the variable keeps "${DS_LOKI}", but id and __inputs are still dropped. The
// import body wraps the dashboard with folderId 0 and overwrite true, keys sorted.
TEST(GrafanaImportDashboard, ADashboardWithoutPanelsIsImportedUnpatched) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--token", "tok"}, "grafana_peer.py");
  const std::string doc =
      R"({"id":null,"__inputs":[],"title":"T","templating":{"list":[{"datasource":{"uid":"${DS_LOKI}"}}]}})";
  Status st;
  CaptureStdout([&] { st = ImportDashboardDocument(Cfg(peer.url()), doc); });
  ASSERT_TRUE(st.has_value()) << st.error().message;
  const auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body,
            R"({"dashboard":{"templating":{"list":[{"datasource":{"uid":"${DS_LOKI}"}}]},)"
            R"("title":"T"},"folderId":0,"overwrite":true})");
}

// The dashboard address line hides the password of an endpoint that carries one.
TEST(GrafanaImportDashboard, TheDashboardAddressHidesThePassword) {
  auto env = NoProxyEnv();
  PeerProcess peer({"--token", "tok"}, "grafana_peer.py");
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  Status st;
  const std::string out =
      CaptureStdout([&] { st = importDashboard(Cfg("http://admin:hunter2@" + host + "/")); });
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // The user name stays and only the password becomes "xxxxx"; the endpoint's trailing "/" does
  // not double the slash before the path.
  EXPECT_EQ(out,
            "  \u2192 Loki datasource UID: created-loki-uid\n  \u2192 Dashboard URL: "
            "http://admin:xxxxx@" +
                host + kImportedUrl + "\n");
  // Checks the whole output, not only the URL line, so the password cannot appear in the UID line
  // either.
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::grafana
