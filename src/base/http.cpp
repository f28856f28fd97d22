#include "base/http.h"

#include <curl/curl.h>

#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

#include "base/build_info.h"
#include "base/env.h"
#include "base/text.h"

namespace quillmar::http {
namespace {

constexpr long kMaxRedirects = 10;

// libcurl's global set-up, done once, before the first request.
CURLcode InitOnce() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  return init;
}

// The first of the two variables that is set to a non-empty value.
std::string EnvEither(const char* upper, const char* lower) {
  std::string value = env::Get(upper);
  return value.empty() ? env::Get(lower) : value;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ToLowerAscii(s.substr(0, prefix.size())) == prefix;
}

// A header's value with the white space around it removed.
std::string_view HeaderValue(std::string_view line, std::size_t name_size) {
  return text::TrimSpace(line.substr(name_size));
}

// Tracks the header blocks of one exchange so that the final reply can be told apart from
// interim (1xx) replies and from redirects that libcurl follows, and takes its body.
struct Exchange {
  const Request* request = nullptr;
  long status = 0;           // status of the header block being read or last read
  bool location = false;     // that block carries a Location header
  std::int64_t length = -1;  // that block's Content-Length, -1 when none or encoded
  bool encoded = false;      // that block carries a Content-Encoding
  bool arrived = false;      // the final reply's header block is complete
  bool skipped = false;      // its body, or the rest of it, is deliberately left unread
  std::uint64_t received = 0;
  std::string body;
  std::optional<Error> failure;  // why the body could not be taken (sink error, memory)
};

// Reads a Content-Length value; -1 for anything but plain digits that fit.
std::int64_t ParseLength(std::string_view v) {
  if (v.empty()) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (StartsWithNoCase(line, "http/")) {
    ex->status = 0;
    ex->location = false;
    ex->length = -1;
    ex->encoded = false;
    ex->arrived = false;
    ex->received = 0;
    ex->body.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      ex->status = code;
    }
    return n;
  }
  if (StartsWithNoCase(line, "location:")) {
    ex->location = true;
    return n;
  }
  if (StartsWithNoCase(line, "content-length:")) {
    ex->length = ParseLength(HeaderValue(line, 15));
    return n;
  }
  if (StartsWithNoCase(line, "content-encoding:")) {
    const std::string coding = text::ToLowerAscii(HeaderValue(line, 17));
    ex->encoded = !coding.empty() && coding != "identity";
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    const bool interim = ex->status >= 100 && ex->status < 200;
    const bool redirect = ex->status >= 300 && ex->status < 400 && ex->location;
    if (!interim && !redirect) {
      ex->arrived = true;
      if (!ex->request->read_body || (ex->request->body_sink && ex->status != 200)) {
        ex->skipped = true;
        return 0;  // stops the transfer here; the reply has arrived
      }
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Bytes before the final reply's header block (a redirect's body) are not the reply's.
  if (!ex->arrived) return n;
  const Request& req = *ex->request;
  try {
    Flow flow = Flow::kMore;
    if (req.body_sink) {
      Result<Flow> taken = req.body_sink(std::string_view(data, n));
      if (!taken) {
        ex->failure = taken.error();
        return 0;  // libcurl stops the transfer
      }
      flow = *taken;
    } else {
      ex->body.append(data, n);
    }
    ex->received += n;
    if (req.progress) req.progress(ex->received, ex->encoded ? -1 : ex->length);
    if (flow == Flow::kDone) {
      ex->skipped = true;
      return 0;  // stops the transfer here; the reply is complete as far as the sink goes
    }
  } catch (const std::bad_alloc&) {
    ex->failure = MakeError("out of memory reading the reply body");
    return 0;
  } catch (const std::exception& e) {
    ex->failure = MakeError(std::string("reading the reply body: ") + e.what());
    return 0;
  }
  return n;
}

// libcurl's reason for the failure, with its own more detailed text when it has one; that
// text usually ends in the reason already, which is then not repeated.
Error CurlError(CURLcode code, const char* detail) {
  const std::string reason = curl_easy_strerror(code);
  std::string more(detail);
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.pop_back();
  if (more.empty() || more == reason) return MakeError(reason);
  if (more.find(reason) != std::string::npos) return MakeError(std::move(more));
  return MakeError(reason + ": " + more);
}

Error NotBuilt(Error e) {
  e.kind = kNotBuilt;
  return e;
}

// The URL's scheme in lower case. An address that libcurl's parser refuses (a bad host
// name, port or path) cannot be built into a request. One without scheme or host can, but
// cannot be sent: libcurl itself would guess "http" for a URL without a scheme and take
// "http:/path" or "http:///path" as naming the host "path"; the tool sends none of these.
Result<std::string> SchemeOf(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return Fail(NotBuilt(MakeError("out of memory")));
  const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc == CURLUE_BAD_SCHEME || uc == CURLUE_NO_HOST || uc == CURLUE_BAD_SLASHES) {
    return Fail(CurlError(CURLE_URL_MALFORMAT, curl_url_strerror(uc)));
  }
  if (uc != CURLUE_OK) return Fail(NotBuilt(CurlError(CURLE_URL_MALFORMAT, curl_url_strerror(uc))));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return Fail(CurlError(CURLE_URL_MALFORMAT, "no scheme"));
  }
  std::string out = text::ToLowerAscii(scheme);
  curl_free(scheme);
  // libcurl reads "http:/host/path" as if it had both slashes; such a URL names no host.
  char* host = nullptr;
  const bool has_host = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                        host != nullptr && *host != '\0';
  curl_free(host);
  const std::size_t authority = out.size() + 3;
  if (!has_host || url.compare(out.size(), 3, "://") != 0 || authority >= url.size() ||
      url[authority] == '/') {
    return Fail(CurlError(CURLE_URL_MALFORMAT, curl_url_strerror(CURLUE_NO_HOST)));
  }
  return out;
}

// Whether NO_PROXY names every host ("*" among its entries).
bool BypassesAll(std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    const std::string_view entry = text::TrimSpace(no_proxy.substr(0, comma));
    if (entry == "*") return true;
    if (comma == std::string_view::npos) break;
    no_proxy.remove_prefix(comma + 1);
  }
  return false;
}

// Whether libcurl gave up because of the low-speed limit rather than the overall one.
bool Stalled(const Client& client, CURLcode code, const char* detail) {
  return client.stall_limit.count() > 0 && code == CURLE_OPERATION_TIMEDOUT &&
         std::string_view(detail).starts_with("Operation too slow");
}

// libcurl's own texts may quote an address whole (an unusable proxy setting is shown as
// given); every address of the exchange appears there with its password hidden.
Error WithoutPasswords(Error e, std::initializer_list<std::string_view> addresses) {
  for (const std::string_view address : addresses) {
    if (address.empty()) continue;
    const std::string shown = Redacted(address);
    if (shown == address) continue;
    for (auto at = e.message.find(address); at != std::string::npos;
         at = e.message.find(address, at + shown.size())) {
      e.message.replace(at, address.size(), shown);
    }
  }
  return e;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Appends one line to a header list, keeping the list owned on failure. A line break or NUL
// in the line would end the header early or start another one (a value taken from the
// configuration could add headers of its own), so such a line is refused; the message names
// the header but not its value, which may be a secret.
Status Append(Slist& list, const std::string& line) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    const std::string name = line.substr(0, line.find(':'));
    return Fail(NotBuilt(MakeError("invalid value for header \"" + name + "\"")));
  }
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return Fail(NotBuilt(MakeError("out of memory building the headers")));
  (void)list.release();
  list.reset(grown);
  return {};
}

}  // namespace

// Sets one option on `h` and makes the enclosing function return an error naming the option
// when libcurl refuses it. A macro so that libcurl's compile-time type checks of the value
// apply at each use.
#define QUILLMAR_SETOPT(h, option, value)                                                  \
  do {                                                                                     \
    if (const CURLcode rc_ = curl_easy_setopt(h, option, value); rc_ != CURLE_OK) {        \
      return Fail(NotBuilt(MakeError(std::string("libcurl refused option " #option ": ") + \
                                     curl_easy_strerror(rc_))));                           \
    }                                                                                      \
  } while (0)

Result<Response> Do(const Client& client, const Request& request) {
  if (const CURLcode init = InitOnce(); init != CURLE_OK) {
    return Fail(
        NotBuilt(MakeError(std::string("cannot set up libcurl: ") + curl_easy_strerror(init))));
  }
  auto scheme = SchemeOf(request.url);
  if (!scheme) return Fail(scheme.error());

  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Fail(NotBuilt(MakeError("cannot start an HTTP request: out of memory")));
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.request = &request;

  QUILLMAR_SETOPT(h, CURLOPT_ERRORBUFFER, errbuf);
  QUILLMAR_SETOPT(h, CURLOPT_NOSIGNAL, 1L);
  QUILLMAR_SETOPT(h, CURLOPT_URL, request.url.c_str());
  QUILLMAR_SETOPT(h, CURLOPT_PROTOCOLS_STR, "http,https");
  QUILLMAR_SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  QUILLMAR_SETOPT(h, CURLOPT_FOLLOWLOCATION, 1L);
  QUILLMAR_SETOPT(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  QUILLMAR_SETOPT(h, CURLOPT_SSL_VERIFYPEER, 1L);
  QUILLMAR_SETOPT(h, CURLOPT_SSL_VERIFYHOST, 2L);
  QUILLMAR_SETOPT(h, CURLOPT_ACCEPT_ENCODING, "");
  const std::string user_agent = "quillmar/" + std::string(build_info::Version());
  QUILLMAR_SETOPT(h, CURLOPT_USERAGENT, user_agent.c_str());
  QUILLMAR_SETOPT(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  QUILLMAR_SETOPT(h, CURLOPT_HEADERFUNCTION, OnHeader);
  QUILLMAR_SETOPT(h, CURLOPT_HEADERDATA, &ex);
  QUILLMAR_SETOPT(h, CURLOPT_WRITEFUNCTION, OnBody);
  QUILLMAR_SETOPT(h, CURLOPT_WRITEDATA, &ex);
  if (client.timeout.count() > 0) {
    QUILLMAR_SETOPT(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  }
  if (request.read_buffer > 0) QUILLMAR_SETOPT(h, CURLOPT_BUFFERSIZE, request.read_buffer);
  if (client.stall_limit.count() > 0) {
    QUILLMAR_SETOPT(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    QUILLMAR_SETOPT(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.stall_limit.count()));
  }

  // libcurl reads only the lower-case http_proxy by itself, so the proxy is always set here,
  // "" meaning none. Localhost and loopback addresses never go through a proxy.
  std::string proxy = *scheme == "https" ? EnvEither("HTTPS_PROXY", "https_proxy")
                                         : EnvEither("HTTP_PROXY", "http_proxy");
  std::string no_proxy = EnvEither("NO_PROXY", "no_proxy");
  if (BypassesAll(no_proxy)) proxy.clear();
  if (!no_proxy.empty()) no_proxy += ',';
  no_proxy += "localhost,127.0.0.0/8,::1";
  QUILLMAR_SETOPT(h, CURLOPT_PROXY, proxy.c_str());
  QUILLMAR_SETOPT(h, CURLOPT_NOPROXY, no_proxy.c_str());

  const std::string& method = request.method;
  const bool with_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET" && !with_body) {
    QUILLMAR_SETOPT(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    QUILLMAR_SETOPT(h, CURLOPT_NOBODY, 1L);
  } else {
    if (with_body) {
      // A body given whole goes out with Content-Length, never chunked.
      QUILLMAR_SETOPT(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      QUILLMAR_SETOPT(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") QUILLMAR_SETOPT(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist headers;
  bool content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (text::ToLowerAscii(name) == "content-type") content_type = true;
    if (auto added = Append(headers, name + ": " + value); !added) return Fail(added.error());
  }
  // No "Expect: 100-continue" round trip, and no form content type that we did not ask for.
  if (auto added = Append(headers, "Expect:"); !added) return Fail(added.error());
  if (!content_type) {
    if (auto added = Append(headers, "Content-Type:"); !added) return Fail(added.error());
  }
  if (request.bearer_token) {
    if (auto added = Append(headers, "Authorization: Bearer " + *request.bearer_token); !added) {
      return Fail(added.error());
    }
  }
  QUILLMAR_SETOPT(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.basic_auth) {
    QUILLMAR_SETOPT(h, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    QUILLMAR_SETOPT(h, CURLOPT_USERNAME, request.username.c_str());
    QUILLMAR_SETOPT(h, CURLOPT_PASSWORD, request.password.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (ex.failure) return Fail(*ex.failure);
  if (code != CURLE_OK && !ex.skipped) {
    // A body kept whole may be cut short once the reply has arrived; a streamed one may not,
    // and a stall is a failure whatever has arrived.
    const bool partial_ok = ex.arrived && !request.body_sink && !Stalled(client, code, errbuf);
    if (!partial_ok) return Fail(WithoutPasswords(CurlError(code, errbuf), {request.url, proxy}));
  }
  Response response;
  response.status = ex.status;
  if (response.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(ex.body);
  return response;
}

#undef QUILLMAR_SETOPT

}  // namespace quillmar::http
