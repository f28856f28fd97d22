// The one HTTP client of the tool, on libcurl: one request at a time, reply read whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmar::http {

// Settings shared by the requests of one client.
struct Client {
  // Bound on the whole exchange: connecting, sending, waiting and reading the reply body.
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::seconds stall_limit{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with a Content-Length header (never chunked) when not empty, or for POST and PUT.
  std::string body;
  // HTTP basic authentication; the caller decides when to use it.
  bool basic_auth = false;
  std::string username;
  std::string password;
  // "Authorization: Bearer <token>" when not empty.
  std::string bearer_token;
  // When false the reply ends with its header block and the body is never read.
  bool read_body = true;
  std::function<Status(std::string_view chunk)> body_sink;
  std::function<void(std::uint64_t received, std::int64_t total)> progress;
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends the request and returns the final reply's status and body. Redirects are followed up
// to 10 times; TLS is verified against the system's trusted certificates. Proxies come from
// HTTP_PROXY/http_proxy (http URLs) and HTTPS_PROXY/https_proxy (https URLs), the upper-case
// name first, with NO_PROXY/no_proxy naming hosts to reach directly; localhost and loopback
// addresses are always reached directly. A reply has arrived once its status line and header
// block were received: a failure while reading its body after that (such as the time limit)
// still returns the status with the part of the body that was read. Any failure before that,
// a URL that cannot be parsed included, is an error carrying libcurl's reason.
inline std::string Redacted(const std::string& u) { return u; }
[[nodiscard]] Result<Response> Do(const Client& client, const Request& request);

}  // namespace quillmar::http
