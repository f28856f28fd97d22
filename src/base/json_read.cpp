// Reading JSON by the tool's rules: parsing, the end of a text's first value, and the words
// for what a value is, used in type errors.
#include "base/json_read.h"

#include <cerrno>
#include <utility>

namespace quillmar::json {

namespace dom = simdjson::dom;
using dom::element_type;

namespace {

Result<dom::element> Parsed(simdjson::simdjson_result<dom::element> result) {
  dom::element root;
  if (const auto err = std::move(result).get(root); err != simdjson::SUCCESS) {
    Error e = MakeError(std::string("invalid JSON: ") + simdjson::error_message(err));
    if (err == simdjson::STRING_ERROR || err == simdjson::UTF8_ERROR) e.kind = kBadText;
    if (err == simdjson::MEMALLOC) {
      e.kind = kNoMemory;
      e.sys_errno = ENOMEM;
    }
    return Fail(std::move(e));
  }
  return root;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// JSON's punctuation, which ends a run of bytes that cannot start a value.
bool IsPunctuation(char c) {
  return std::string_view("{}[],:\"").find(c) != std::string_view::npos;
}

std::string_view LiteralFrom(char c) {
  switch (c) {
    case 'n':
      return "null";
    case 't':
      return "true";
    case 'f':
      return "false";
  }
  return {};
}

using Shape = FirstValueScan::Shape;

// One byte inside an object, array or string; the value ends where its outer bracket or
// quote closes.
void StepNested(FirstValueScan& scan, char c, std::size_t at) {
  if (scan.in_string) {
    if (scan.escaped) {
      scan.escaped = false;
    } else if (c == '\\') {
      scan.escaped = true;
    } else if (c == '"') {
      scan.in_string = false;
      if (scan.depth == 0) scan.end = at + 1;
    }
    return;
  }
  if (c == '"') {
    scan.in_string = true;
  } else if (c == '{' || c == '[') {
    ++scan.depth;
  } else if ((c == '}' || c == ']') && --scan.depth == 0) {
    scan.end = at + 1;
  }
}

// The first byte of the value.
void Start(FirstValueScan& scan, char c, std::size_t at) {
  scan.begin = at;
  if (c == '{' || c == '[' || c == '"') {
    scan.shape = Shape::kNested;
    StepNested(scan, c, at);
  } else if (IsNumberByte(c)) {
    scan.shape = Shape::kNumber;
  } else if (!(scan.literal = LiteralFrom(c)).empty()) {
    scan.shape = Shape::kLiteral;
  } else if (IsPunctuation(c)) {
    scan.end = at + 1;
  } else {
    scan.shape = Shape::kWord;
  }
}

}  // namespace

Result<dom::element> ParseDom(dom::parser& parser, std::string_view text) {
  return Parsed(parser.parse(text.data(), text.size(), true));
}

Result<dom::element> ParseDomInPlace(dom::parser& parser, const std::string& buf) {
  return Parsed(parser.parse(buf));  // copies only when the padding does not fit
}

std::optional<std::size_t> FeedScan(FirstValueScan& scan, std::string_view piece) {
  for (std::size_t i = 0; i < piece.size() && !scan.end; ++i) {
    const char c = piece[i];
    const std::size_t at = scan.fed + i;
    switch (scan.shape) {
      case Shape::kNone:
        if (!IsSpace(c)) Start(scan, c, at);
        break;
      case Shape::kNested:
        StepNested(scan, c, at);
        break;
      case Shape::kNumber:
        if (!IsNumberByte(c)) scan.end = at;
        break;
      case Shape::kLiteral:
        if (c == scan.literal[at - scan.begin]) {
          if (at - scan.begin + 1 == scan.literal.size()) scan.end = at + 1;
          break;
        }
        // Not the literal after all: a run of bytes that the parser will refuse.
        scan.shape = Shape::kWord;
        [[fallthrough]];
      case Shape::kWord:
        if (IsSpace(c) || IsPunctuation(c)) scan.end = at;
        break;
    }
  }
  scan.fed += piece.size();
  return scan.end;
}

std::string_view FirstValue(std::string_view text) {
  FirstValueScan scan;
  const auto end = FeedScan(scan, text);
  if (scan.begin == std::string_view::npos) return {};
  return text.substr(scan.begin, end.value_or(text.size()) - scan.begin);
}

std::string_view Describe(dom::element v) {
  switch (v.type()) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
      return "an integer";
    case element_type::UINT64:
      return "an integer beyond the signed 64-bit range";
    case element_type::DOUBLE:
      return "a number with a fraction or an exponent";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

Error TypeError(std::string_view want, dom::element v) {
  std::string message = "want ";
  message.append(want).append(", got ").append(Describe(v));
  return MakeError(std::move(message));
}

}  // namespace quillmar::json
