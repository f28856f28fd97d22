/*
 * Every UTF-8 helper here rests on DecodeRune, which validates one sequence at a time and always
 * advances by at least one byte. TrimSpace and CodePoints walk text with it, and PadRight measures
 * with CodePoints. ParseInt, Rule and ToLowerAscii work on bytes alone. None of them allocate
 * except the ones returning std::string.
 */
#include "base/text.h"

#include <limits>

namespace quillmar::text {

// pos must be below s.size(). Example: "é" is C3 A9; C3 gives len 2 and cp 0x03, then A9 passes
// the 80..BF check and cp becomes (0x03 << 6) | 0x29 = 0xE9.
Rune DecodeRune(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size() - pos;
  const unsigned char b0 = byte(pos);
  constexpr Rune kBad{0xFFFD, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  // Only the second byte gets the narrowed range. E0 then 80 would start an overlong form, and ED
  // then A0 would start a surrogate.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are missing because they could only start overlong two-byte forms. Stray
  // continuation bytes and F5..FF fall to the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return kBad;
  }
  // A truncated sequence yields length 1, so the next call starts again at the byte after the
  // lead.
  if (n < len) return kBad;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kBad;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000..U+200A are the typographic spaces of White_Space that the cases above leave out.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Stops at the first byte that is invalid or not a space, on either side. The result is a view
// into `s`.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = DecodeRune(s, start);
    if (!r.valid || !IsSpace(r.cp)) break;
    start += r.len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence: at most 3 continuation bytes.
    std::size_t begin = end - 1;
    // `begin > start` keeps the backward scan out of the front part already trimmed.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    // Cutting at `end` keeps the decode from reading bytes already trimmed off.
    const Rune r = DecodeRune(s.substr(0, end), begin);
    // A sequence that does not end exactly at `end`, such as a lone continuation byte, ends the
    // trimming.
    if (!r.valid || begin + r.len != end || !IsSpace(r.cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checks that value * 10 - digit stays at or above kMin before computing it. Division
    // truncates toward zero, so this gives the exact bound.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" reaches kMin as a negative value, and negating it would overflow, so
    // it is rejected. "-9223372036854775808" is kept.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  // Every DecodeRune length is at least 1, so the loop always advances.
  for (std::size_t i = 0; i < s.size(); ++count) i += DecodeRune(s, i).len;
  return count;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t have = CodePoints(s);
  // Width counts code points, not terminal columns.
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string Rule(std::size_t width) {
  static constexpr std::string_view kDash = "\u2500";
  std::string out;
  // U+2500 takes three bytes in UTF-8, so this reserves width * 3 bytes.
  out.reserve(width * kDash.size());
  for (std::size_t i = 0; i < width; ++i) out.append(kDash);
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quillmar::text
