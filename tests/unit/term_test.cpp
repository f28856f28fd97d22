#include "base/term.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::term {
namespace {

TEST(TermTest, DefuseEscapesControlsAndInvalidBytesOnlyForATerminal) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"\x1b]52;c;ZXZpbA==\x07", "\\x1b]52;c;ZXZpbA==\\x07"},
      {"clear\x1b[2J\r", "clear\\x1b[2J\\x0d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\x80 \xc2\x9f",
       "c1 \\x9b31m \\x80 \\x9f"},
      {"latin \xc2\xa0 \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "latin \xc2\xa0 \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"raw \x9b and \xff and cut \xe2\x9c", "raw \\x9b and \\xff and cut \\xe2\\x9c"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Defuse(c.in, true), c.want) << c.in;
    EXPECT_EQ(Defuse(c.in, false), c.in);
  }
}

TEST(TermTest, StylesFollowThePassedDecision) {
  EXPECT_EQ(Colorize("ok", kGreenBold, true), "\x1b[32;1mok\x1b[0;22m");
  EXPECT_EQ(Colorize("ok", kBold, true), "\x1b[1mok\x1b[22m");
  EXPECT_EQ(Colorize("ok", kGreenBold, false), "ok");
  EXPECT_EQ(Styled("line\n", kRed, true), "\x1b[31mline\n\x1b[0m");
  EXPECT_EQ(Styled("line\n", kRed, false), "line\n");
}

}  // namespace
}  // namespace quillmar::term
