// The Loki push client and the readiness check.
#include <string>

#include "base/json_write.h"
#include "loki/internal.h"
#include "loki/loki.h"

namespace quillmar::loki {
namespace {

// Basic authentication only when both parts are set; either one alone sends none.
void MaybeBasicAuth(http::Request& req, const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return;
  req.basic_auth = true;
  req.username = user;
  req.password = password;
}

}  // namespace

// The labels come out in the map's ascending key order, and an empty Streams still gives
// {"streams":[]}.
Result<std::string> EncodePayload(const lokiPushPayload& payload) {
  json::Writer w;
  w.BeginObject().Key("streams").BeginArray();
  for (const lokiStream& stream : payload.Streams) {
    w.BeginObject().Key("stream").BeginObject();
    for (const auto& [label, value] : stream.Stream) w.Key(label).String(value);
    w.EndObject().Key("values").BeginArray();
    // Element 0 of each entry is written first as the time text, then element 1 as the line.
    for (const auto& entry : stream.Values)
      w.BeginArray().String(entry[0]).String(entry[1]).EndArray();
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

client newClient(const config::Config& cfg, std::chrono::milliseconds limit) {
  // Trailing slashes are dropped before the path is appended, so an endpoint ending in "/" does
  // not produce "//loki/api/v1/push".
  return client{http::WithoutTrailingSlashes(cfg.LokiEndpoint) + "/loki/api/v1/push",
                http::Client{limit}, cfg.LokiUsername, cfg.LokiPassword};
}

Status client::push(const std::vector<lokiStream>& streams) const {
  auto body = EncodePayload(lokiPushPayload{streams});
  // An encoding error gets the step's name as context; nothing is sent.
  if (!body) return Fail(Wrap("marshalling loki payload", body.error()));
  return PushBody(std::move(*body));
}

Status client::PushBody(std::string body) const {
  http::Request req;
  req.method = "POST";
  req.url = pushURL;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  MaybeBasicAuth(req, username, password);
  auto reply = http::Do(http, req);
  if (!reply) {
    // A kNotBuilt error passes on unwrapped; every other transport error is prefixed with the
    // method and the redacted URL.
    if (reply.error().kind == http::kNotBuilt) return Fail(reply.error());
    return Fail(Wrap("POST " + http::Redacted(pushURL), reply.error()));
  }
  // Any other status, for example 400, fails with the code and Loki's reply body in the message.
  if (reply->status == 204 || reply->status == 200) return {};
  return Fail("loki returned HTTP " + std::to_string(reply->status) + ": " + reply->body);
}

Status Ping(const config::Config& cfg, std::chrono::milliseconds limit) {
  http::Request req;
  req.url = http::WithoutTrailingSlashes(cfg.LokiEndpoint) + "/ready";
  // Only the status code is checked, so the reply body is not read.
  req.read_body = false;
  MaybeBasicAuth(req, cfg.LokiUsername, cfg.LokiPassword);
  auto reply = http::Do(http::Client{limit}, req);
  if (!reply) {
    if (reply.error().kind == http::kNotBuilt) return Fail(reply.error());
    return Fail(Wrap("cannot reach Loki at " + http::Redacted(cfg.LokiEndpoint), reply.error()));
  }
  if (reply->status != 200) {
    return Fail("Loki health check returned HTTP " + std::to_string(reply->status));
  }
  return {};
}

// Uses the default limit kPingLimit, 10000 ms.
Status Ping(const config::Config& cfg) { return Ping(cfg, kPingLimit); }

}  // namespace quillmar::loki
