/*
 * Checks the UTF-8 text helpers with tables of inputs and expected results: trimming of white
 * space, strict integer parsing, padding and rules measured in code points, and decoding of one
 * code point.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace quillmar::text {
namespace {

// TrimSpace removes code points with the Unicode White_Space property from both ends, so U+2000 to
// U+200A go but U+1FFF, U+200B and U+FEFF stay. An invalid byte ends the trim on its side.
TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceButNotByteOrderMark) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\fx\t ", "x"},
      {"\u00a0\u2003a b\u3000\u2028\u2029\u0085", "a b"},
      {"\ufeffx\ufeff", "\ufeffx\ufeff"},
      {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
      // The edges of the range U+2000 to U+200A.
      {"\u1fffx\u1fff", "\u1fffx\u1fff"},
      {"\u2000x\u2000", "x"},
      {"\u200ax\u200a", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xff x \xa0", "\xff x \xa0"},  // invalid bytes stop the trim
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// Only an optional sign and decimal digits covering the whole text parse. A value past the int64
// range gives nullopt: 9223372036854775807 fits and one more does not, while the negative side
// reaches -9223372036854775808.
TEST(TextTest, ParseIntAcceptsOnlySignedDecimalWithin64Bits) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"-4", -4},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"7 days", std::nullopt},
      {"1_000", std::nullopt},
      {"7.0", std::nullopt},
      {"0x10", std::nullopt},
      {" 7", std::nullopt},
      {"--7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(TextTest, PadRightCountsCodePoints) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("\u00e9\u00e9", 4), "\u00e9\u00e9  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
  EXPECT_EQ(PadRight("ab\xff", 4), "ab\xff ");  // an invalid byte counts as one
}

TEST(TextTest, RuleIsWidthBoxDrawingDashes) {
  struct Case {
    std::size_t width;
    std::string want;
  } cases[] = {
      {0, ""},
      {1, "\u2500"},
      {3, "\u2500\u2500\u2500"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rule(c.width), c.want) << c.width;
  EXPECT_EQ(CodePoints(Rule(66)), 66u);
}

// Each malformed start is reported invalid with a length of one byte, whether it is overlong, a
// surrogate, cut short, above U+10FFFF or a lone continuation byte.
TEST(TextTest, DecodeRuneRejectsMalformedSequences) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t len;
  } cases[] = {
      {"a", true, 1},         {"\xc3\xa9", true, 2},          {"\xf0\x9f\x98\x80", true, 4},
      {"\xc0\xaf", false, 1}, {"\xe0\x80\xaf", false, 1},     {"\xed\xa0\x80", false, 1},
      {"\xc3", false, 1},     {"\xf4\x90\x80\x80", false, 1}, {"\x80", false, 1},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.valid, c.valid) << c.in;
    EXPECT_EQ(r.len, c.len) << c.in;
  }
}

}  // namespace
}  // namespace quillmar::text
