#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::quote {
namespace {

TEST(QuoteTest, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"lst", R"("lst")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"é✓█", "\"é✓█\""},
      {"a\xff"
       "b\xc3",
       R"("a\xffb\xc3")"},  // bytes that are not UTF-8
      {"\u0085\u00a0\u00ad\u200b\u2028\u3000\ufeff",
       R"("\u0085\u00a0\u00ad\u200b\u2028\u3000\ufeff")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\x1f", R"("\x1f")"},
      {"<&> \U0001F600", "\"<&> \U0001F600\""},  // printable outside the BMP
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // an encoded surrogate, byte by byte
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, QuoteByteTakesTheByteAsACharacter) {
  struct Case {
    unsigned char in;
    std::string want;
  } cases[] = {
      {'z', "'z'"},          {'\'', R"('\'')"},   {'"', R"('"')"},     {'\\', R"('\\')"},
      {'\n', R"('\n')"},     {0x01, R"('\x01')"}, {0x7f, R"('\x7f')"}, {0x85, R"('\u0085')"},
      {0xa0, R"('\u00a0')"}, {0xe9, "'é'"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteByte(c.in), c.want) << int(c.in);
}

TEST(QuoteTest, BackQuotesUnlessTheTextCannotStandInThem) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"nosuch", "`nosuch`"},
      {"a b\tc", "`a b\tc`"},
      {"é", "`é`"},
      {"", "``"},
      {"a`b", R"("a`b")"},
      {"a\nb", R"("a\nb")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\ufeff", R"("\ufeff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteBackOrDouble(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({"nosuch", "more"}), "[`nosuch` `more`]");
}

}  // namespace
}  // namespace quillmar::quote
