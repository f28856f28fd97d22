// Addresses as messages show them.
#include <string>
#include <string_view>

#include "base/http.h"

namespace quillmar::http {

// The user information is what precedes the last "@" of the authority, which runs from
// after "scheme://" (or from the start, for an address written without a scheme) to the
// first "/", "?" or "#"; its password is what follows its first ":".
std::string Redacted(std::string_view url) {
  std::size_t start = 0;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string WithoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace quillmar::http
