// Console output and questions of the set-up commands: the wizard banner, step headers,
// success and warning lines, prompts on one line reader per command, the yes/no rule and a
// secret prompt. Everything goes to standard output; failed writes are ignored.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::setup {

// A buffered reader over standard input, one per command: it reads ahead up to 4096 bytes at
// a time, so answers piped in at once are handed out one line per question and none is lost.
struct LineReader {
  int fd = 0;             // the descriptor read from (standard input)
  std::string pending;    // read ahead and not yet handed out
  bool ended = false;     // a pipe's or file's end, or a read error, was met: no more reads
  bool terminal = false;  // `fd` is a terminal, where an end of input ends one answer only
};

// A reader over `fd` (standard input unless a test says otherwise).
LineReader NewLineReader(int fd = 0);

// The next line with its line feed, or what was read before end of input or a read error
// (possibly empty). Never reports an error. On a terminal an end of input (Ctrl-D) ends
// only the line being read; elsewhere it ends every later read too.
std::string ReadLine(LineReader& reader);

// The wizard's opening block: QUILLMAR in cyan block letters, the bold subtitle and a rule
// of 41 lines.
void printBanner(bool color);

// An empty line, then "  [n] title" in bold, its newline inside the span.
void stepHeader(int number, std::string_view title, bool color);

// Six blanks, a green bold "✓ ", the message, a newline. The message is printed as it is:
// outside text in it (another program's output, a peer's reply) is the caller's to defuse.
void printOK(std::string_view message, bool color);

// Six blanks, a yellow "⚠ ", the message, a newline; printed as printOK prints.
void printWarn(std::string_view message, bool color);

// Prints "  label [default]: " (or "  label: " for an empty default), reads one line, and
// returns it trimmed, or the default for an empty answer.
std::string prompt(LineReader& reader, std::string_view label, std::string_view def);

// As prompt, but when standard input is a terminal the answer is read with the terminal's
// echo off, and the line end the echo would have shown is written to that terminal. The
// terminal's settings come back also when a signal ends the process at the question. Piped
// answers and the printed bytes are those of prompt.
std::string PromptSecret(LineReader& reader, std::string_view label, std::string_view def);

// Reads one line by the yes/no rule: yes only when the trimmed, lower-cased answer is "y".
// End of input and anything else count as no.
bool ReadYes(LineReader& reader);

// Prints the question as it is (plain, no newline added) and reads the answer by ReadYes.
bool AskYesNo(LineReader& reader, std::string_view question);

}  // namespace quillmar::setup
