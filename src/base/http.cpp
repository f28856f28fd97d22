#include "base/http.h"

// The calls below go through function pointers, so the header's type-checking macros that
// share the functions' names must stay out of the way.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace quillmar::http {
namespace {

constexpr long kMaxRedirects = 10;

// libcurl and the many libraries it brings (TLS, Kerberos, LDAP, ...) cost a few milliseconds
// at every start of the process. Most commands never make a request (post-run runs after
// every playbook and usually only cleans up), so the library is loaded when the first
// request is made rather than when the executable starts.
struct CurlApi {
  std::string error;  // why the library could not be loaded; empty when it was
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

template <class F>
bool Bind(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (fn == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
  return fn != nullptr;
}

CurlApi LoadCurl() {
  CurlApi api{};
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    api.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
    return api;
  }
  std::string& e = api.error;
  Bind(lib, "curl_global_init", api.global_init, e);
  Bind(lib, "curl_easy_init", api.easy_init, e);
  Bind(lib, "curl_easy_cleanup", api.easy_cleanup, e);
  Bind(lib, "curl_easy_setopt", api.easy_setopt, e);
  Bind(lib, "curl_easy_perform", api.easy_perform, e);
  Bind(lib, "curl_easy_getinfo", api.easy_getinfo, e);
  Bind(lib, "curl_easy_strerror", api.easy_strerror, e);
  Bind(lib, "curl_slist_append", api.slist_append, e);
  Bind(lib, "curl_slist_free_all", api.slist_free_all, e);
  Bind(lib, "curl_url", api.url, e);
  Bind(lib, "curl_url_cleanup", api.url_cleanup, e);
  Bind(lib, "curl_url_set", api.url_set, e);
  Bind(lib, "curl_url_get", api.url_get, e);
  Bind(lib, "curl_url_strerror", api.url_strerror, e);
  Bind(lib, "curl_free", api.free, e);
  if (e.empty()) api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

// The loaded library, once per process.
const CurlApi& Curl() {
  static const CurlApi api = LoadCurl();
  return api;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The first of the two variables that is set to a non-empty value.
std::string EnvEither(const char* upper, const char* lower) {
  std::string value = Env(upper);
  return value.empty() ? Env(lower) : value;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ToLowerAscii(s.substr(0, prefix.size())) == prefix;
}

// Tracks the header blocks of one exchange so that the final reply can be told apart from
// interim (1xx) replies and from redirects that libcurl follows.
struct Exchange {
  bool read_body = true;
  long status = 0;        // status of the header block being read or last read
  bool location = false;  // that block carries a Location header
  bool arrived = false;   // the final reply's header block is complete
  std::string body;
  const Request* req = nullptr;
  std::int64_t total = -1;
  std::uint64_t received = 0;
  std::optional<Error> sink_error;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (StartsWithNoCase(line, "http/")) {
    ex->status = 0;
    ex->location = false;
    ex->arrived = false;
    ex->total = -1;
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
  if (StartsWithNoCase(line, "content-length:")) {
    ex->total = std::atoll(std::string(line.substr(15)).c_str());
    return n;
  }
  if (StartsWithNoCase(line, "location:")) {
    ex->location = true;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    const bool interim = ex->status >= 100 && ex->status < 200;
    const bool redirect = ex->status >= 300 && ex->status < 400 && ex->location;
    if (!interim && !redirect) {
      ex->arrived = true;
      if (!ex->read_body) return 0;  // stops the transfer here; the reply has arrived
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->req->body_sink && ex->status >= 200 && ex->status < 300) {
    ex->received += size * count;
    if (ex->req->progress) ex->req->progress(ex->received, ex->total);
    auto st = ex->req->body_sink(std::string_view(data, size * count));
    if (!st) {
      ex->sink_error = st.error();
      return 0;
    }
    return size * count;
  }
  ex->body.append(data, size * count);
  return size * count;
}

// libcurl's reason for the failure, with its own more detailed text when it has one; that
// text usually ends in the reason already, which is then not repeated.
Error CurlError(CURLcode code, const char* detail) {
  const std::string reason = Curl().easy_strerror(code);
  std::string more(detail);
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.pop_back();
  if (more.empty() || more == reason) return MakeError(reason);
  if (more.find(reason) != std::string::npos) return MakeError(std::move(more));
  return MakeError(reason + ": " + more);
}

// The URL's scheme in lower case, or an error for a URL without scheme or host. libcurl
// itself would guess "http" for a URL without a scheme and take "http:/path" or
// "http:///path" as naming the host "path"; the tool sends none of these.
Result<std::string> SchemeOf(const std::string& url) {
  const CurlApi& c = Curl();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(c.url(), c.url_cleanup);
  if (!u) return Fail("out of memory");
  if (const CURLUcode uc = c.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return Fail(CurlError(CURLE_URL_MALFORMAT, c.url_strerror(uc)));
  }
  char* scheme = nullptr;
  if (c.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return Fail(CurlError(CURLE_URL_MALFORMAT, "no scheme"));
  }
  std::string out = text::ToLowerAscii(scheme);
  c.free(scheme);
  // libcurl reads "http:/host/path" as if it had both slashes; such a URL names no host.
  char* host = nullptr;
  const bool has_host =
      c.url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0';
  c.free(host);
  const std::size_t authority = out.size() + 3;
  if (!has_host || url.compare(out.size(), 3, "://") != 0 || authority >= url.size() ||
      url[authority] == '/') {
    return Fail(CurlError(CURLE_URL_MALFORMAT, c.url_strerror(CURLUE_NO_HOST)));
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

}  // namespace

Result<Response> Do(const Client& client, const Request& request) {
  const CurlApi& c = Curl();
  if (!c.error.empty()) return Fail(c.error);
  auto scheme = SchemeOf(request.url);
  if (!scheme) return Fail(scheme.error());

  std::unique_ptr<CURL, void (*)(CURL*)> handle(c.easy_init(), c.easy_cleanup);
  if (!handle) return Fail("cannot start an HTTP request: out of memory");
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.read_body = request.read_body;
  ex.req = &request;

  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  c.easy_setopt(h, CURLOPT_USERAGENT, "quillmar/" QUILLMAR_VERSION);
  c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (client.timeout.count() > 0) {
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  }

  // libcurl reads only the lower-case http_proxy by itself, so the proxy is always set here,
  // "" meaning none. Localhost and loopback addresses never go through a proxy.
  std::string proxy = *scheme == "https" ? EnvEither("HTTPS_PROXY", "https_proxy")
                                         : EnvEither("HTTP_PROXY", "http_proxy");
  std::string no_proxy = EnvEither("NO_PROXY", "no_proxy");
  if (BypassesAll(no_proxy)) proxy.clear();
  if (!no_proxy.empty()) no_proxy += ',';
  no_proxy += "localhost,127.0.0.0/8,::1";
  c.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  c.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

  const std::string& method = request.method;
  const bool with_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET" && !with_body) {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (with_body) {
      // A body given whole goes out with Content-Length, never chunked.
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  bool content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (text::ToLowerAscii(name) == "content-type") content_type = true;
    headers = c.slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type that we did not ask for.
  headers = c.slist_append(headers, "Expect:");
  if (!content_type) headers = c.slist_append(headers, "Content-Type:");
  if (!request.bearer_token.empty()) {
    headers = c.slist_append(headers, ("Authorization: Bearer " + request.bearer_token).c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, c.slist_free_all);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.basic_auth) {
    c.easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    c.easy_setopt(h, CURLOPT_USERNAME, request.username.c_str());
    c.easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  }

  if (client.stall_limit.count() > 0) {
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.stall_limit.count()));
  }
  const CURLcode code = c.easy_perform(h);
  if (ex.sink_error) return Fail(*ex.sink_error);
  if (code != CURLE_OK && request.body_sink) return Fail(CurlError(code, errbuf));
  if (code != CURLE_OK && !ex.arrived) return Fail(CurlError(code, errbuf));
  Response response;
  response.status = ex.status;
  if (response.status == 0) c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(ex.body);
  return response;
}

}  // namespace quillmar::http
