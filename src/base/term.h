// Terminal output: the one decision whether to colour, the two ways a style is applied, the
// writers through which every line the tool prints goes out, the console lines that the
// set-up commands share, and the defusing of outside text written to a terminal.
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

// Write the whole text to standard output (Out) or standard error (Err) with its length, a
// NUL byte like any other, straight to the descriptor: nothing waits in a buffer, so the
// text is out before a question is read, a child writes to the same stream or the process
// ends. An interrupted write is resumed; a failed one is ignored (output is best effort).
void Out(std::string_view text);
void Err(std::string_view text);

// A step header: an empty line, then "  [<number>] <title>" and a newline, the header
// bold with its newline inside the span when `color` is true.
void StepLine(int number, std::string_view title, bool color);

// A status line: the indent, the mark (such as "✓ ") in the style `codes` with ESC[0m right
// after it when `color` is true, the message as it is, and a newline.
void MarkLine(std::string_view indent, std::string_view mark, std::string_view codes,
              std::string_view message, bool color);

// Whether the descriptor (standard output or standard error) is a terminal. Decided once per
// descriptor and process.
bool IsTerminal(int fd);

// The shape of an outside text: a text of many lines (task output, an error message) keeps
// its line feeds on a terminal; a field that is one line by nature (a file, playbook or host
// name, a label, an address) shows them escaped too, so that it cannot add rows of its own.
enum Shape { kLines, kOneLine };

// Outside text (run-log contents, file names, a peer's reply, another program's output) made
// harmless for a terminal: when `terminal` is true, every control character other than tab
// and, for kLines, line feed (C0, DEL, and U+0080 to U+009F) is written as "\x" and two
// lower-case hex digits of its code, and every byte that is not part of valid UTF-8 as "\x"
// and the byte's two digits. When `terminal` is false the text is returned byte for byte.
std::string Defuse(std::string_view text, bool terminal, Shape shape = kLines);

// Defuse for the stream the text is printed on: outside text is defused once, where it is
// printed, and travels raw until then (inside error messages too).
std::string ForStdout(std::string_view text, Shape shape = kLines);
std::string ForStderr(std::string_view text, Shape shape = kLines);

}  // namespace quillmar::term
