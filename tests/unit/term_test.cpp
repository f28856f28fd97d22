/*
 * Checks the terminal helpers against exact expected bytes: Defuse's escaping, the escape codes of
 * Colorize and Styled, the Out and Err writers, and the StepLine and MarkLine console lines.
 * Output is caught by pointing a descriptor at a temporary file through test_support, and each
 * printing case runs once plain and once coloured.
 */
#include "base/term.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace quillmar::term {
namespace {

using namespace std::string_literals;

// Defuse rewrites only when its second argument says the output is a terminal. Then each control
// byte except tab and line feed becomes \xNN, and kOneLine escapes line feed as well. So
// "name\r\nforged row\n" keeps its line feeds in one form but shows all three breaks as \x0d or
// \x0a in the other.
TEST(TermTest, DefuseEscapesControlsAndInvalidBytesOnlyForATerminal) {
  struct Case {
    std::string in;
    std::string lines;     // a text of many lines on a terminal
    std::string one_line;  // a one-line field on a terminal
  };
  // A C1 control written as two UTF-8 bytes, such as \xc2\x9b for U+009B, is shown by its code
  // point's single byte, \x9b. Valid printable UTF-8 passes untouched, while a lone high byte, a
  // cut sequence and an encoded surrogate are escaped byte by byte.
  const Case cases[] = {
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed",
       "plain text, tab\tand\\x0aline feed"},
      {"name\r\nforged row\n", "name\\x0d\nforged row\n", "name\\x0d\\x0aforged row\\x0a"},
      {"\x1b]52;c;ZXZpbA==\x07", "\\x1b]52;c;ZXZpbA==\\x07", "\\x1b]52;c;ZXZpbA==\\x07"},
      {"clear\x1b[2J\r", "clear\\x1b[2J\\x0d", "clear\\x1b[2J\\x0d"},
      {"nul\0end"s, "nul\\x00end", "nul\\x00end"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\x80 \xc2\x9f",
       "c1 \\x9b31m \\x80 \\x9f", "c1 \\x9b31m \\x80 \\x9f"},
      {"latin \xc2\xa0 \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "latin \xc2\xa0 \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "latin \xc2\xa0 \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"raw \x9b and \xff and cut \xe2\x9c", "raw \\x9b and \\xff and cut \\xe2\\x9c",
       "raw \\x9b and \\xff and cut \\xe2\\x9c"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Defuse(c.in, true), c.lines) << c.in;
    EXPECT_EQ(Defuse(c.in, true, kOneLine), c.one_line) << c.in;
    // When the output is no terminal, every input comes back byte for byte, NUL and escape bytes
    // included, with or without kOneLine.
    EXPECT_EQ(Defuse(c.in, false), c.in);
    EXPECT_EQ(Defuse(c.in, false, kOneLine), c.in);
  }
}

TEST(TermTest, StylesFollowThePassedDecision) {
  // Each style has its own closing code: kGreenBold ends with 0;22 and kBold with 22 alone. Styled
  // puts its reset after the text's trailing newline.
  EXPECT_EQ(Colorize("ok", kGreenBold, true), "\x1b[32;1mok\x1b[0;22m");
  EXPECT_EQ(Colorize("ok", kBold, true), "\x1b[1mok\x1b[22m");
  EXPECT_EQ(Colorize("ok", kGreenBold, false), "ok");
  EXPECT_EQ(Styled("line\n", kRed, true), "\x1b[31mline\n\x1b[0m");
  EXPECT_EQ(Styled("line\n", kRed, false), "line\n");
}

// The size of what the descriptor's file holds now, before any buffer is flushed.
off_t WrittenSoFar(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_size;
}

TEST(TermTest, WritersSendTheWholeTextAtOnce) {
  // A NUL byte goes out like any other, and so does what follows it; a text far larger
  // than a pipe or stdio buffer goes out whole.
  const std::string nul = "Error: loki returned HTTP 400: bad\0hidden\n"s;
  const std::string big(3 << 20, 'x');
  struct Case {
    const char* name;
    int fd;
    void (*write)(std::string_view);
  };
  for (const Case& c : {Case{"Out", STDOUT_FILENO, Out}, Case{"Err", STDERR_FILENO, Err}}) {
    off_t after_nul = -1;
    const std::string got = test_support::CaptureFd(c.fd, [&] {
      c.write(nul);
      // fstat sees only bytes already handed to the kernel, so any buffering in Out or Err would
      // leave the size below nul.size(), a count that includes the bytes after the NUL.
      after_nul = WrittenSoFar(c.fd);  // out already: nothing waits in a buffer
      c.write(big);
      c.write("");
    });
    EXPECT_EQ(after_nul, static_cast<off_t>(nul.size())) << c.name;
    EXPECT_EQ(got, nul + big) << c.name;
  }
}

TEST(TermTest, ConsoleLines) {
  struct Case {
    void (*print)(bool color);
    std::string plain;
    std::string coloured;
  };
  const Case cases[] = {
      {[](bool c) { StepLine(4, "Importing", c); }, "\n  [4] Importing\n",
       "\n\x1b[1m  [4] Importing\n\x1b[0m"},
      {[](bool c) { MarkLine("      ", "✓ ", kGreenBold, "done 100%", c); }, "      ✓ done 100%\n",
       "      \x1b[32;1m✓ \x1b[0mdone 100%\n"},
      {[](bool c) { MarkLine("[quillmar] ", "⚠ ", kYellow, "a NUL \0 kept"s, c); },
       "[quillmar] ⚠ a NUL \0 kept\n"s, "[quillmar] \x1b[33m⚠ \x1b[0ma NUL \0 kept\n"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_support::CaptureStdout([&] { c.print(false); }), c.plain);
    EXPECT_EQ(test_support::CaptureStdout([&] { c.print(true); }), c.coloured);
  }
}

}  // namespace
}  // namespace quillmar::term
