// Reading the release server's version document.
#include <simdjson.h>

#include <string>

#include "base/json_read.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {

namespace {

namespace dom = simdjson::dom;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The length of the first JSON value of `s` (which starts at a non-space byte), found by
// its brackets and strings alone; whether it is valid JSON is the parser's question. A value
// that never ends takes the whole text, so the parser reports it incomplete.
std::size_t FirstValueLength(std::string_view s) {
  if (s.empty()) return 0;
  const char first = s.front();
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  for (std::string_view literal : {"null", "true", "false"}) {
    if (s.starts_with(literal)) return literal.size();
  }
  std::size_t n = 0;
  while (n < s.size() && IsNumberByte(s[n])) ++n;
  if (n > 0) return n;
  // Not the start of any JSON value: give the parser the run of bytes up to the next
  // separator, which it refuses.
  while (n < s.size() && !IsJsonSpace(s[n]) &&
         std::string_view("{}[],:\"").find(s[n]) == std::string_view::npos) {
    ++n;
  }
  return n == 0 ? 1 : n;
}

}  // namespace

Result<versionInfo> readVersionInfo(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && IsJsonSpace(body[start])) ++start;
  const std::string_view value = body.substr(start, FirstValueLength(body.substr(start)));
  if (value.empty()) return Fail("invalid JSON: empty document");
  dom::parser parser;
  const simdjson::padded_string padded(value);
  dom::element doc;
  if (const auto err = parser.parse(padded).get(doc); err) {
    return Fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  versionInfo info;
  if (doc.is_null()) return info;
  dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) {
    return Fail(Wrap("top level", json::TypeError("an object", doc)));
  }
  // Members apply in document order, so a repeated key acts like a second assignment.
  for (const dom::key_value_pair field : obj) {
    if (json::KeyIs(field.key, "version")) {
      if (auto read = json::ReadText(field.value, info.Version); !read) {
        return Fail(Wrap(field.key, read.error()));
      }
    } else if (json::KeyIs(field.key, "released_at")) {
      if (auto read = json::ReadText(field.value, info.ReleasedAt); !read) {
        return Fail(Wrap(field.key, read.error()));
      }
    }
  }
  return info;
}

}  // namespace quillmar::upgrade
