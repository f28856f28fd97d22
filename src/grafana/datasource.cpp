// The Loki datasource in Grafana: reused when one named "Loki" exists, created otherwise.
#include <simdjson.h>

#include <string>
#include <utility>

#include "base/http.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "grafana/api.h"
#include "grafana/grafana.h"

namespace quillmar::grafana {
namespace {

namespace dom = simdjson::dom;

// Reads a uid by the tool's text rules, except that null empties it: a later null "uid"
// takes back an earlier one. False for any other type than a string.
bool ReadUID(dom::element value, std::string& out) {
  if (value.is_null()) {
    out.clear();
    return true;
  }
  return json::ReadText(value, out).has_value();
}

// The "uid" of a reply object (keys matched in any letter case, the last match winning, other
// keys skipped); with `nested`, also the "uid" inside its "datasource" object. False when the
// body is not JSON, not an object (null aside), or one of these members has the wrong type.
struct ReplyUIDs {
  std::string top;
  std::string nested;
};
bool ReadReply(const std::string& body, bool nested, ReplyUIDs& out) {
  dom::parser parser;
  dom::element root;
  if (parser.parse(simdjson::padded_string(body)).get(root) != simdjson::SUCCESS) return false;
  if (root.is_null()) return true;
  dom::object obj;
  if (root.get(obj) != simdjson::SUCCESS) return false;
  for (dom::key_value_pair field : obj) {
    if (json::KeyIs(field.key, "uid")) {
      if (!ReadUID(field.value, out.top)) return false;
    } else if (nested && json::KeyIs(field.key, "datasource")) {
      out.nested.clear();
      if (field.value.is_null()) continue;
      dom::object inner;
      if (field.value.get(inner) != simdjson::SUCCESS) return false;
      for (dom::key_value_pair f : inner) {
        if (json::KeyIs(f.key, "uid") && !ReadUID(f.value, out.nested)) return false;
      }
    }
  }
  return true;
}

std::string CreateBody(const config::Config& cfg) {
  json::Object body;
  body["name"] = json::Value{std::string("Loki")};
  body["type"] = json::Value{std::string("loki")};
  body["url"] = json::Value{http::WithoutTrailingSlashes(cfg.LokiEndpoint)};
  body["access"] = json::Value{std::string("proxy")};
  body["isDefault"] = json::Value{false};
  body["jsonData"] = json::Value{json::Object{}};
  // Texts, booleans and an empty object always encode.
  return json::Encode(json::Value{std::move(body)}).value_or("");
}

}  // namespace

std::string BaseAddress(const config::Config& cfg) {
  return http::WithoutTrailingSlashes(cfg.GrafanaEndpoint);
}

http::Request AuthorizedRequest(std::string method, std::string url, const std::string& token) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.bearer_token = token;
  return req;
}

Result<std::string> ensureLokiDatasource(const config::Config& cfg) {
  const http::Client client{kRequestLimit};
  const std::string base = BaseAddress(cfg);

  // A lookup that went out but found nothing usable leads to the create request.
  const http::Request lookup =
      AuthorizedRequest("GET", base + "/api/datasources/name/Loki", cfg.GrafanaAPIKey);
  auto found_reply = http::Do(client, lookup);
  if (!found_reply && found_reply.error().kind == http::kNotBuilt) {
    return Fail(found_reply.error());
  }
  if (found_reply && found_reply->status == 200) {
    ReplyUIDs found;
    if (ReadReply(found_reply->body, false, found) && !found.top.empty()) return found.top;
  }

  http::Request create = AuthorizedRequest("POST", base + "/api/datasources", cfg.GrafanaAPIKey);
  create.headers.emplace_back("Content-Type", "application/json");
  create.body = CreateBody(cfg);
  auto reply = http::Do(client, create);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200 && reply->status != 201) {
    return Fail("HTTP " + std::to_string(reply->status) + ": " + reply->body);
  }
  // A reply that does not read leaves both uids empty; an empty uid is no error.
  ReplyUIDs created;
  if (!ReadReply(reply->body, true, created)) created = {};
  return created.nested.empty() ? created.top : created.nested;
}

}  // namespace quillmar::grafana
