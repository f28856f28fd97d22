// Text helpers shared by every component: trimming, integer text, UTF-8 and padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::text {

// One decoded UTF-8 sequence: its code point and its length in bytes. An invalid or
// truncated sequence (overlong forms, surrogates, beyond U+10FFFF) decodes as U+FFFD of
// length 1, so every byte of the input is consumed exactly once.
struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s, std::size_t pos);

// Whether the code point is in Unicode's White_Space property (a byte-order mark is not).
bool IsSpace(char32_t cp);

// Removes White_Space code points from both ends.
std::string_view TrimSpace(std::string_view s);

// An optional "+" or "-" then one or more ASCII digits and nothing else, within the signed
// 64-bit range; anything else is no integer.
std::optional<std::int64_t> ParseInt(std::string_view s);

// Number of code points, counting each invalid byte as one.
std::size_t CodePoints(std::string_view s);

// The text followed by blanks up to `width` code points; a longer text is left whole.
std::string PadRight(std::string_view s, std::size_t width);

// A horizontal rule: `width` box-drawing dashes (U+2500).
std::string Rule(std::size_t width);

// ASCII-only lower-casing; other bytes are kept as they are.
std::string ToLowerAscii(std::string_view s);

}  // namespace quillmar::text
