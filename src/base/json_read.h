// Reading JSON into records by the tool's rules: parsing with simdjson ("invalid JSON: " and
// the parser's reason when it fails), a member's key matched exactly or
// ASCII-case-insensitively against the field's lower-case JSON key, null leaving a field as it
// is, and a value of the wrong JSON type failing with "want X, got Y". Also finds where the
// first value of a text ends, for a reader that must stop there.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::json {

// Error::kind of a parse that failed inside a string (a bad escape, a lone surrogate, bytes
// that are not UTF-8) rather than on the document's structure; a reader may repair such text
// and try again.
inline constexpr int kBadText = 1;
// Error::kind (with errno ENOMEM) of a parse that failed because the parser could not get the
// memory the document needs. Such a parser must not be used again: simdjson may leave it
// claiming capacity whose buffers it never got.
inline constexpr int kNoMemory = 2;

// Parses `text` as exactly one JSON document (white space around it allowed) into `parser`,
// whose storage then holds the document until its next parse; the text is copied into padded
// memory first. Fails with "invalid JSON: " and the parser's reason (kNoMemory when it ran out
// of memory).
[[nodiscard]] Result<simdjson::dom::element> ParseDom(simdjson::dom::parser& parser,
                                                      std::string_view text);

// The same without the copy when the buffer has room for the parser's padding behind its
// content (capacity() at least size() + simdjson::SIMDJSON_PADDING).
[[nodiscard]] Result<simdjson::dom::element> ParseDomInPlace(simdjson::dom::parser& parser,
                                                             const std::string& buf);

// Where the first JSON value of a text ends, found by its brackets, strings and literals
// alone (whether the value is valid is the parser's question), for a text that may arrive in
// pieces: a reader can stop as soon as the value is complete instead of waiting for what may
// follow it. Leading JSON white space is skipped. A text that cannot start a value (such as
// "<html>") counts as one value up to the next white space or JSON punctuation, so that the
// parser refuses it.
struct FirstValueScan {
  std::size_t fed = 0;                         // bytes of the text fed so far
  std::size_t begin = std::string_view::npos;  // offset of the value's first byte, once seen
  std::optional<std::size_t> end;              // one past its last byte, once known
  // What the value looks like so far, and where the scan stands inside it.
  enum class Shape : unsigned char { kNone, kNested, kNumber, kLiteral, kWord };
  Shape shape = Shape::kNone;
  std::size_t depth = 0;  // open brackets
  bool in_string = false;
  bool escaped = false;
  std::string_view literal;  // "null", "true" or "false" while one is being matched
};

// Feeds the text's next piece and returns the value's end (an offset from the start of the
// whole text) once it is known. Pieces after the end change nothing.
std::optional<std::size_t> FeedScan(FirstValueScan& scan, std::string_view piece);

// The first value of a whole text: from its first byte after white space to its end, or to
// the end of the text when the value is still open there (a number, an unfinished object).
// Empty for a text of white space alone.
std::string_view FirstValue(std::string_view text);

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
