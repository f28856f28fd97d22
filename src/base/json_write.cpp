#include "base/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace quillmar::json {

namespace {

// The escape of a byte below 0x80, or an empty view when it is written as itself.
std::string_view AsciiEscape(unsigned char b) {
  static const auto table = [] {
    static char storage[128][7];
    std::array<std::string_view, 128> t{};
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned c = 0; c < 128; ++c) {
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        std::snprintf(storage[c], sizeof storage[c], "\\u00%c%c", kHex[c >> 4], kHex[c & 0xF]);
        t[c] = storage[c];
      }
    }
    t['"'] = "\\\"";
    t['\\'] = "\\\\";
    t['\b'] = "\\b";
    t['\t'] = "\\t";
    t['\n'] = "\\n";
    t['\f'] = "\\f";
    t['\r'] = "\\r";
    return t;
  }();
  return table[b];
}

// Writes `s` as a JSON text in double quotes through `put` (a string view at a time) and
// `put_escape` (the quotes and escape sequences, which a caller may escape once more).
template <class Put, class PutEscape>
void EscapeText(std::string_view s, Put&& put, PutEscape&& put_escape) {
  put_escape("\"");
  std::size_t run = 0;  // start of the bytes written as they are
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::string_view escape;
    std::size_t len = 1;
    if (b < 0x80) {
      escape = AsciiEscape(b);
    } else {
      const text::Rune r = text::DecodeRune(s, i);
      len = r.len;
      if (!r.valid) {
        escape = "\\ufffd";
      } else if (r.cp == 0x2028) {
        escape = "\\u2028";
      } else if (r.cp == 0x2029) {
        escape = "\\u2029";
      }
    }
    if (!escape.empty()) {
      if (i > run) put(s.substr(run, i - run));
      put_escape(escape);
      run = i + len;
    }
    i += len;
  }
  if (s.size() > run) put(s.substr(run));
  put_escape("\"");
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto put = [&out](std::string_view piece) { out.append(piece); };
  EscapeText(s, put, put);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

void Writer::Put(std::string_view s) {
  if (count_ != nullptr) {
    *count_ += s.size();
  } else {
    (out_ != nullptr ? *out_ : own_).append(s);
  }
}

void Writer::PutEncoded(std::string_view s) {
  if (!in_text_) return Put(s);
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"' && s[i] != '\\') continue;
    Put(s.substr(run, i - run));
    Put(s[i] == '"' ? "\\\"" : "\\\\");
    run = i + 1;
  }
  Put(s.substr(run));
}

void Writer::PutString(std::string_view s) {
  // Plain runs hold neither " nor \, so only the quotes and escapes need the second escape.
  EscapeText(
      s, [this](std::string_view piece) { Put(piece); },
      [this](std::string_view escape) { PutEncoded(escape); });
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) Put(",");
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  Put("{");
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  Put("}");
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  Put("[");
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  Put("]");
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  PutString(key);
  Put(":");
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  PutString(value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  Put(std::to_string(value));
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  Put(value ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  Put("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  PutEncoded(json);
  return *this;
}

Writer& Writer::BeginText() {
  BeforeValue();
  PutEncoded("\"");
  return *this;
}

Writer Writer::InText() {
  Writer inner;
  inner.out_ = count_ != nullptr ? nullptr : (out_ != nullptr ? out_ : &own_);
  inner.count_ = count_;
  inner.in_text_ = true;
  return inner;
}

Writer& Writer::EndText() {
  PutEncoded("\"");
  return *this;
}

namespace {

// Writes the shortest digits that read back as `d`. In plain notation the digits are placed
// around the point and padded with zeros (1.2345678901234567e19 → "12345678901234567000", not
// the exact "…7168" that fixed-format conversion gives); exponent form below 1e-6 and from
// 1e21 on, with at least two exponent digits only when needed (1e-7, 1e+21).
Status AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return Fail("json: unsupported number value");
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);  // "-1.25e+02"
  const std::size_t e_pos = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp);
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string text(sci);
    // A one-digit negative exponent is written without its leading zero: 1e-07 → 1e-7.
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    out += text;
    return {};
  }
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
  return {};
}

Status AppendValue(std::string& out, const Value& value) {
  switch (value.v.index()) {
    case 0:
      out += "null";
      return {};
    case 1:
      out += std::get<bool>(value.v) ? "true" : "false";
      return {};
    case 2:
      out += std::to_string(std::get<std::int64_t>(value.v));
      return {};
    case 3:
      return AppendDouble(out, std::get<double>(value.v));
    case 4:
      AppendString(out, std::get<std::string>(value.v));
      return {};
    case 5: {
      out += '[';
      bool first = true;
      for (const Value& item : std::get<Array>(value.v)) {
        if (!first) out += ',';
        first = false;
        if (auto st = AppendValue(out, item); !st) return st;
      }
      out += ']';
      return {};
    }
    default: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : std::get<Object>(value.v)) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        if (auto st = AppendValue(out, item); !st) return st;
      }
      out += '}';
      return {};
    }
  }
}

}  // namespace

Result<std::string> Encode(const Value& value) {
  std::string out;
  if (auto st = AppendValue(out, value); !st) return Fail(st.error());
  return out;
}

}  // namespace quillmar::json
