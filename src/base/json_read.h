// Reading JSON (a simdjson DOM) into records by the tool's rules: a member's key is matched
// exactly or ASCII-case-insensitively against the field's lower-case JSON key, null leaves a
// field as it is, and a value of the wrong JSON type fails with "want X, got Y".
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::json {

// True when `key` spells `field` (a lower-case JSON key) in any ASCII letter case. Keys are
// short and nearly always spelt exactly, so each byte is compared as it is first; the run-log
// listing calls this for every member of thousands of documents, hence inline.
inline bool KeyIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == field[i]) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != field[i]) return false;
  }
  return true;
}

// What a value is, in the words of an error message: "an array", "an integer", "a number
// with a fraction or an exponent", "null", ...
std::string_view Describe(simdjson::dom::element v);

// "want <want>, got <what v is>".
Error TypeError(std::string_view want, simdjson::dom::element v);

// A text member: a string sets `out` (a std::string copies it; a std::string_view points into
// the parsed document), null leaves `out` as it is, any other type fails.
template <class Text>
[[nodiscard]] inline Status ReadText(simdjson::dom::element v, Text& out) {
  std::string_view s;
  if (v.get(s) == simdjson::SUCCESS) {
    out = s;
    return {};
  }
  if (v.is_null()) return {};
  return Fail(TypeError("a string", v));
}

// An integer member: an integer in the signed 64-bit range, written without fraction or
// exponent, sets `out`; null leaves `out` as it is; anything else fails.
[[nodiscard]] inline Status ReadInt(simdjson::dom::element v, std::int64_t& out) {
  if (v.type() == simdjson::dom::element_type::INT64 && v.get(out) == simdjson::SUCCESS) {
    return {};
  }
  if (v.is_null()) return {};
  return Fail(TypeError("an integer without fraction or exponent", v));
}

}  // namespace quillmar::json
