#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/text.h"
#include "cli/cli.h"

namespace quillmar::cli {
namespace {

TEST(CliBannerTest, SixRowsOfBlocksAndDoubleLineShadowWithoutTrailingBlanks) {
  const std::set<char32_t> allowed = {U' ', U'█', U'╗', U'╔', U'╝', U'╚', U'═', U'║'};
  std::size_t widest = 0;
  for (std::string_view row : BannerRows()) {
    ASSERT_FALSE(row.empty());
    EXPECT_FALSE(row.ends_with(" ")) << row;
    EXPECT_EQ(row.find('\n'), std::string_view::npos) << row;
    for (std::size_t pos = 0; pos < row.size();) {
      const text::Rune rune = text::DecodeRune(row, pos);
      ASSERT_TRUE(rune.valid) << row;
      EXPECT_TRUE(allowed.count(rune.cp)) << row << " at byte " << pos;
      pos += rune.len;
    }
    widest = std::max(widest, text::CodePoints(row));
  }
  // Eight letters side by side: far wider than any one letter.
  EXPECT_GT(widest, 60u);
  // The last row is the shadow under the letters: no strokes.
  EXPECT_EQ(BannerRows()[5].find("█"), std::string_view::npos);
}

}  // namespace
}  // namespace quillmar::cli
