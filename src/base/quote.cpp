/*
 * Renders text quoted for messages. Quote walks a string one code point at a time with
 * text::DecodeRune and hands each to AppendEscaped, which copies printable code points as their
 * original bytes and escapes the rest by IsPrintable's ranges. QuoteByte feeds a single byte
 * through the same path as a code point, QuoteBackOrDouble chooses between back quotes and Quote,
 * and QuoteList joins such words.
 */
#include "base/quote.h"

#include "base/text.h"

namespace quillmar::quote {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes a backslash, the prefix and exactly `digits` lower-case hex digits, most significant
// first, dropping higher nibbles: ('x', 0x1b, 2) gives "\x1b".
void AppendHex(std::string& out, char prefix, unsigned long value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Whether a code point is shown as itself: graphic characters and the ASCII blank. Other
// blanks, controls, format characters, private-use code points and noncharacters are escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // Covers the C1 controls U+0080 to U+009F and the no-break space U+00A0; U+00AD is the soft
  // hyphen.
  if (r <= 0xa0 || r == 0xad) return false;
  if (text::IsSpace(r)) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e)
    return false;
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f))
    return false;
  if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  // The mask matches the last two code points of each plane (U+FFFE, U+FFFF, U+1FFFE, ...), which
  // together with U+FDD0 to U+FDEF are the noncharacters.
  if ((r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef)) return false;
  // Private use: U+E000 to U+F8FF and everything from U+F0000, planes 15 and 16.
  if ((r >= 0xe000 && r <= 0xf8ff) || r >= 0xf0000) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  return true;
}

// Appends one code point, escaped where needed; `quote` is the surrounding quote character.
void AppendEscaped(std::string& out, char32_t r, std::string_view raw, char quote) {
  // The quote character and backslash are printable, so they must be caught before IsPrintable
  // would copy them bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintable(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7f) {
    AppendHex(out, 'x', r, 2);
  } else if (r < 0x10000) {
    AppendHex(out, 'u', r, 4);
  } else {
    AppendHex(out, 'U', r, 8);
  }
}

// UTF-8 bytes of one code point below U+0100.
std::string Latin1ToUtf8(unsigned char c) {
  // AppendEscaped copies `raw` for printable code points, so it must be UTF-8: byte 0xE9 becomes
  // C3 A9 and QuoteByte(0xE9) shows 'é' rather than a lone invalid byte.
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  std::string s;
  s += static_cast<char>(0xc0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3f));
  return s;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Rune rune = text::DecodeRune(s, pos);
    if (!rune.valid) {
      // An undecodable byte is shown by its own value, not as a code point.
      AppendHex(out, 'x', static_cast<unsigned char>(s[pos]), 2);
    } else {
      AppendEscaped(out, rune.cp, s.substr(pos, rune.len), '"');
    }
    pos += rune.len;
  }
  out += '"';
  return out;
}

std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  AppendEscaped(out, c, Latin1ToUtf8(c), '\'');
  out += '\'';
  return out;
}

std::string QuoteBackOrDouble(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Rune rune = text::DecodeRune(s, pos);
    pos += rune.len;
    // Back quotes cannot contain a back quote or escape anything, so any such code point sends the
    // whole text to Quote; tab is the one control left as it is.
    if (!rune.valid || rune.cp == 0xfeff || rune.cp == '`' || rune.cp == 0x7f ||
        (rune.cp < 0x20 && rune.cp != '\t'))
      return Quote(s);
  }
  std::string out = "`";
  out.append(s).append("`");
  return out;
}

// An empty list gives "[]".
std::string QuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteBackOrDouble(words[i]);
  }
  out += ']';
  return out;
}

}  // namespace quillmar::quote
