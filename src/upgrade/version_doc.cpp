// Reading the release server's version document.
#include <simdjson.h>

#include <string>

#include "base/json_read.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {

namespace dom = simdjson::dom;

Result<versionInfo> ReadVersionInfo(std::string_view body) {
  // Only the text of the first JSON value goes on to the parser; an empty result means the body
  // held no value at all.
  const std::string_view value = json::FirstValue(body);
  if (value.empty()) return Fail("invalid JSON: empty document");
  dom::parser parser;
  const auto doc = json::ParseDom(parser, value);
  if (!doc) return Fail(doc.error());
  versionInfo info;
  // A top-level null gives both fields empty; fetchLatestVersion then rejects the empty Version.
  if (doc->is_null()) return info;
  dom::object obj;
  if (doc->get(obj) != simdjson::SUCCESS) {
    return Fail(Wrap("top level", json::TypeError("an object", *doc)));
  }
  // Members apply in document order, so a repeated key acts like a second assignment.
  for (const dom::key_value_pair field : obj) {
    if (json::KeyIs(field.key, "version")) {
      if (auto read = json::ReadText(field.value, info.Version); !read) {
        // The error is prefixed with the key as it was spelt in the document, which need not match
        // "version" in letter case.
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
