// Terminal output: the one decision whether to colour, the two ways a style is applied, and
// the defusing of outside text written to a terminal.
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
// terminal. Decided once per process; callers pass the decision down.
bool ColorEnabled();

// A finished coloured text: the start sequence, the text, then one reset code per style
// code (22 after bold, 0 after a colour). The text alone when `color` is false.
std::string Colorize(std::string_view text, std::string_view codes, bool color);

// A coloured print of a whole formatted text: the start sequence, the text with its own
// line end, then ESC[0m. The text alone when `color` is false.
std::string Styled(std::string_view text, std::string_view codes, bool color);

// Whether the descriptor (standard output or standard error) is a terminal. Decided once per
// descriptor and process.
bool IsTerminal(int fd);

// Outside text (run-log contents, file names, a peer's reply, another program's output) made
// harmless for a terminal: when `terminal` is true, every control character other than line
// feed and tab (C0, DEL, and U+0080 to U+009F) is written as "\x" and two lower-case hex
// digits of its code, and every byte that is not part of valid UTF-8 as "\x" and the byte's
// two digits. When `terminal` is false the text is returned byte for byte.
std::string Defuse(std::string_view text, bool terminal);

// Defuse for the stream the text goes to.
std::string ForStdout(std::string_view text);
std::string ForStderr(std::string_view text);
// Defuse for outside text carried inside an error message, which is printed on both
// streams: defused when either of them is a terminal.
std::string ForMessage(std::string_view text);

}  // namespace quillmar::term
