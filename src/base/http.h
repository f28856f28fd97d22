// The one HTTP client of the tool, on libcurl: one request at a time, the reply body read
// whole or streamed to a sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
  // The request fails when fewer than one byte a second has arrived for this long, however
  // long the whole exchange may take; a slow transfer that keeps receiving goes on. Zero
  // means no such limit.
  std::chrono::seconds stall_limit{0};
};

// What a body sink wants after taking a chunk: more of the body, or nothing further.
enum class Flow { kMore, kDone };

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
  // When set, "Authorization: Bearer <token>" is sent, even for an empty token.
  std::optional<std::string> bearer_token;
  // When false the reply ends with its header block and the body is never read.
  bool read_body = true;
  // When set, the final reply's body is handed over chunk by chunk as it arrives instead of
  // being kept in Response::body, so memory does not grow with its size. Only a 200 reply's
  // body is streamed: any other final reply (a 206 or a 404 alike) ends with its header
  // block, its body unread, and Do returns its status. An error from the sink stops the
  // transfer and becomes the request's error; Flow::kDone stops it too, as a success, so the
  // rest of the body is never read.
  std::function<Result<Flow>(std::string_view chunk)> body_sink;
  // The most bytes read from the connection at a time (1024 at least); 0 leaves libcurl's own
  // size, 16 KiB. libcurl hands the body over in pieces of at most 16 KiB whatever this is.
  long read_buffer = 0;
  // Called whenever bytes of the final reply's body arrive, with the count received so far
  // and the length the reply announced (-1 when it announced none, or only a compressed one).
  std::function<void(std::uint64_t received, std::int64_t total)> progress;
};

struct Response {
  long status = 0;
  std::string body;  // empty when the body went to a sink or was not read
};

// Error::kind of an error that Do returns when the request could not be built: an address
// that cannot be parsed (a bad host name, port or path) or an option that libcurl refused.
// Every other error of Do means that the request was built but no reply arrived.
inline constexpr int kNotBuilt = 1;

// Sends the request and returns the final reply's status and body. Redirects are followed up
// to 10 times; TLS is verified against the system's trusted certificates. Proxies come from
// HTTP_PROXY/http_proxy (http URLs) and HTTPS_PROXY/https_proxy (https URLs), the upper-case
// name first, with NO_PROXY/no_proxy naming hosts to reach directly; localhost and loopback
// addresses are always reached directly. A reply has arrived once its status line and header
// block were received. When the body is kept whole, a failure while reading it after that
// (such as the time limit) still returns the status with the part of the body that was
// read; a body streamed to a sink must arrive whole (unless the sink is done with it), and a
// stall is always an error. Any
// failure before that, an address without scheme or host included, is an error carrying
// libcurl's reason. No error message shows the password of an address.
[[nodiscard]] Result<Response> Do(const Client& client, const Request& request);

// The address with the password of its user information replaced by "xxxxx", the user name
// kept ("https://user:xxxxx@host/"); an address without a password is returned unchanged.
// Every address shown in a message goes through this.
[[nodiscard]] std::string Redacted(std::string_view url);

// A configured base address ready for a path to be appended: every trailing "/" removed.
[[nodiscard]] std::string WithoutTrailingSlashes(std::string_view url);

}  // namespace quillmar::http
