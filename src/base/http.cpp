#include "base/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/text.h"

namespace quillmar::http {
namespace {

constexpr long kMaxRedirects = 10;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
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
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (StartsWithNoCase(line, "http/")) {
    ex->status = 0;
    ex->location = false;
    ex->arrived = false;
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
  ex->body.append(data, size * count);
  return size * count;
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

// The URL's scheme in lower case, or an error for a URL without scheme or host. libcurl
// itself would guess "http" for a URL without a scheme and take "http:/path" or
// "http:///path" as naming the host "path"; the tool sends none of these.
Result<std::string> SchemeOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Fail("out of memory");
  if (const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return Fail(CurlError(CURLE_URL_MALFORMAT, curl_url_strerror(uc)));
  }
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

}  // namespace

Result<Response> Do(const Client& client, const Request& request) {
  GlobalInit();
  auto scheme = SchemeOf(request.url);
  if (!scheme) return Fail(scheme.error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Fail("cannot start an HTTP request: out of memory");
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.read_body = request.read_body;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quillmar/" QUILLMAR_VERSION);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (client.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  }

  // libcurl reads only the lower-case http_proxy by itself, so the proxy is always set here,
  // "" meaning none. Localhost and loopback addresses never go through a proxy.
  std::string proxy = *scheme == "https" ? EnvEither("HTTPS_PROXY", "https_proxy")
                                         : EnvEither("HTTP_PROXY", "http_proxy");
  std::string no_proxy = EnvEither("NO_PROXY", "no_proxy");
  if (BypassesAll(no_proxy)) proxy.clear();
  if (!no_proxy.empty()) no_proxy += ',';
  no_proxy += "localhost,127.0.0.0/8,::1";
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

  const std::string& method = request.method;
  const bool with_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET" && !with_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (with_body) {
      // A body given whole goes out with Content-Length, never chunked.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  bool content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (text::ToLowerAscii(name) == "content-type") content_type = true;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type that we did not ask for.
  headers = curl_slist_append(headers, "Expect:");
  if (!content_type) headers = curl_slist_append(headers, "Content-Type:");
  if (!request.bearer_token.empty()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + request.bearer_token).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !ex.arrived) return Fail(CurlError(code, errbuf));
  Response response;
  response.status = ex.status;
  if (response.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(ex.body);
  return response;
}

}  // namespace quillmar::http
