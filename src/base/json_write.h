// Compact JSON output with the tool's own escape rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace quillmar::json {

// Appends `s` as a JSON string in double quotes. Escapes \" \\ \b \t \n \f \r, every other
// character below U+0020 as \u00xx, <, > and & as \u003c, \u003e and \u0026 (so the output is
// safe inside HTML), U+2028 and U+2029, and each byte that is not part of valid UTF-8 as
// \ufffd; everything else, DEL and non-ASCII included, is copied as it is.
void AppendString(std::string& out, std::string_view s);

// The same, returned as a new string.
std::string Quote(std::string_view s);

// Writes one compact document token by token; commas and colons are placed for the caller.
// Record fields come out in the order in which they are written.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // Pastes an already encoded JSON value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Encodes a generic value compactly. Fails only for a number that JSON cannot hold (NaN,
// infinities). Fractional numbers are written in their shortest round-trip form, in
// exponent form below 1e-6 and from 1e21 on.
[[nodiscard]] Result<std::string> Encode(const Value& value);

}  // namespace quillmar::json
