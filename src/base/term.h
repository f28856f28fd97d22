// Terminal colour: the one decision whether to colour, and the two ways a style is applied.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::term {

// Select-graphic-rendition codes, joined by ";" for combined styles.
inline constexpr std::string_view kBold = "1";
inline constexpr std::string_view kRed = "31";
inline constexpr std::string_view kGreen = "32";
inline constexpr std::string_view kYellow = "33";
inline constexpr std::string_view kCyan = "36";
inline constexpr std::string_view kGreenBold = "32;1";
inline constexpr std::string_view kRedBold = "31;1";

// Colour is off when NO_COLOR is non-empty, TERM is "dumb" or standard output is not a
// terminal. Decided once per process.
bool ColorEnabled();

// A finished coloured text: the start sequence, the text, then one reset code per style
// code (22 after bold, 0 after a colour). The text alone when colour is off.
std::string Colorize(std::string_view text, std::string_view codes);

// A coloured print of a whole formatted text: the start sequence, the text with its own
// line end, then ESC[0m. The text alone when colour is off.
std::string Styled(std::string_view text, std::string_view codes);

}  // namespace quillmar::term
