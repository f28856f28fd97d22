#include "base/json_write.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace quillmar::json {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028) {
      out += "\\u2028";
    } else if (r.cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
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
