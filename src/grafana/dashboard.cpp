// The dashboard import: the carried dashboard bound to the Loki datasource and posted to
// Grafana's import endpoint, replacing an earlier import.
#include <string>
#include <utility>

#include "assets/assets.h"
#include "base/json_write.h"
#include "base/term.h"
#include "grafana/api.h"
#include "grafana/grafana.h"
#include "grafana/internal.h"

namespace quillmar::grafana {
namespace {

// Sets the "uid" of `ref` when it is a datasource object; references given as text and
// other values stay as they are.
void PointAt(json::Value& ref, std::string_view uid) {
  // Assigning through operator[] adds "uid" when the object has none and replaces an existing one;
  // the object's other members, such as "type", are kept.
  if (json::Object* ds = json::AsObject(ref)) (*ds)["uid"] = json::Value{std::string(uid)};
}

// Patches the "datasource" member of `holder` only when holder is an object that already has one;
// a datasource member is never added where none exists.
void PointMemberAt(json::Value& holder, std::string_view uid) {
  json::Object* obj = json::AsObject(holder);
  if (obj == nullptr) return;
  if (auto it = obj->find("datasource"); it != obj->end()) PointAt(it->second, uid);
}

}  // namespace

// Walks the top-level "panels" array, patching each object panel's own datasource and then each
// object in its "targets" array, and afterwards each variable in "templating"."list". Entries that
// are not objects are skipped. A missing or mistyped "templating" part ends the walk quietly after
// the panels.
void patchDatasource(json::Value& dashboard, std::string_view uid) {
  json::Object* doc = json::AsObject(dashboard);
  if (doc == nullptr) return;
  auto panels = doc->find("panels");
  // Returning here also skips the template variables, so a document without a "panels" array is
  // left wholly unpatched.
  if (panels == doc->end() || json::AsArray(panels->second) == nullptr) return;
  for (json::Value& panel : *json::AsArray(panels->second)) {
    json::Object* p = json::AsObject(panel);
    if (p == nullptr) continue;
    PointMemberAt(panel, uid);
    auto targets = p->find("targets");
    if (targets == p->end()) continue;
    if (json::Array* list = json::AsArray(targets->second)) {
      for (json::Value& target : *list) PointMemberAt(target, uid);
    }
  }
  auto templating = doc->find("templating");
  if (templating == doc->end()) return;
  json::Object* t = json::AsObject(templating->second);
  if (t == nullptr) return;
  auto list = t->find("list");
  if (list == t->end()) return;
  if (json::Array* variables = json::AsArray(list->second)) {
    for (json::Value& variable : *variables) PointMemberAt(variable, uid);
  }
}

// The document is parsed and checked before the datasource is ensured, so a malformed document
// makes no request to Grafana.
Status ImportDashboardDocument(const config::Config& cfg, std::string_view document) {
  auto parsed = json::Parse(document);
  if (!parsed) return Fail(Wrap("parsing dashboard JSON", parsed.error()));
  if (json::AsObject(*parsed) == nullptr) {
    return Fail("parsing dashboard JSON: the document is not a JSON object");
  }
  json::Value dashboard = std::move(*parsed);

  // The uid may be empty without an error; patchDatasource then writes "uid": "" into each
  // datasource object.
  auto uid = ensureLokiDatasource(cfg);
  if (!uid) return Fail(Wrap("creating Loki datasource", uid.error()));
  term::Out("  \u2192 Loki datasource UID: " + term::ForStdout(*uid, term::kOneLine) + "\n");

  // The object check made after parsing still holds, so AsObject cannot be null here.
  json::Object& doc = *json::AsObject(dashboard);
  // Erasing an absent key changes nothing, so documents without these members pass unchanged.
  doc.erase("id");
  doc.erase("__inputs");
  doc.erase("__requires");
  patchDatasource(dashboard, *uid);

  json::Object body;
  body["dashboard"] = std::move(dashboard);
  // folderId 0 together with overwrite true asks Grafana to replace a dashboard already imported
  // instead of refusing it.
  body["folderId"] = json::Value{std::int64_t{0}};
  body["overwrite"] = json::Value{true};
  auto encoded = json::Encode(json::Value{std::move(body)});
  if (!encoded) return Fail(encoded.error());

  const std::string base = BaseAddress(cfg);
  http::Request req = AuthorizedRequest("POST", base + "/api/dashboards/import", cfg.GrafanaAPIKey);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(*encoded);
  auto reply = http::Do(http::Client{kRequestLimit}, req);
  if (!reply) return Fail(reply.error());
  // Only 200 counts as success; Grafana's reply body is put into the error text as it came.
  if (reply->status != 200) {
    return Fail("Grafana returned HTTP " + std::to_string(reply->status) + ": " + reply->body);
  }
  // From here on the import has succeeded: a reply that is not a JSON object, or has no text
  // "importedUrl", only skips the address line.
  auto result = json::Parse(reply->body);
  if (!result) return {};
  const json::Object* obj = json::AsObject(*result);
  if (obj == nullptr) return {};
  auto url = obj->find("importedUrl");
  if (url == obj->end() || json::AsString(url->second) == nullptr) return {};
  // The address is the redacted base followed by Grafana's relative "importedUrl", defused as one
  // line.
  term::Out("  \u2192 Dashboard URL: " +
            term::ForStdout(http::Redacted(base) + *json::AsString(url->second), term::kOneLine) +
            "\n");
  return {};
}

Status importDashboard(const config::Config& cfg) {
  return ImportDashboardDocument(cfg, assets::DashboardJSON());
}

}  // namespace quillmar::grafana
