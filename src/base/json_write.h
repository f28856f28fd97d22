// Compact JSON output with the tool's own escape rules.
#pragma once

#include <cstddef>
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
  // Collects the output itself: str(), Take().
  Writer() = default;
  // Appends the output to `out`.
  explicit Writer(std::string& out) : out_(&out) {}
  // Writes nothing and adds the number of bytes it would write to `counter`, so that a
  // buffer can be sized exactly before the same calls write into it.
  explicit Writer(std::size_t& counter) : count_(&counter) {}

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

  // A text value whose content is a JSON document of its own, written through the writer
  // that InText() returns between BeginText() and EndText(): the result is the same as
  // String() of that document, without a copy of it. Nests one level only.
  Writer& BeginText();
  Writer InText();
  Writer& EndText();

  const std::string& str() const { return out_ != nullptr ? *out_ : own_; }
  std::string Take() { return std::move(own_); }

 private:
  void BeforeValue();
  void Put(std::string_view s);
  // Writes a piece of encoded JSON; inside a text its " and \ are escaped once more.
  void PutEncoded(std::string_view s);
  void PutString(std::string_view s);

  std::string own_;
  std::string* out_ = nullptr;    // when set, output goes here instead of own_
  std::size_t* count_ = nullptr;  // when set, output is only counted here
  bool in_text_ = false;          // the output is the content of an enclosing text
  std::vector<bool> first_;       // per open container: no member written yet
  bool after_key_ = false;
};

// Encodes a generic value compactly. Fails only for a number that JSON cannot hold (NaN,
// infinities). Fractional numbers are written in their shortest round-trip form, in
// exponent form below 1e-6 and from 1e21 on.
[[nodiscard]] Result<std::string> Encode(const Value& value);

}  // namespace quillmar::json
