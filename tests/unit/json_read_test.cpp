#include "base/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::json {
namespace {

namespace dom = simdjson::dom;

TEST(JsonKeyIs, MatchesExactlyOrInAnyAsciiCase) {
  struct Case {
    std::string_view key;
    std::string_view field;
    bool want;
  } cases[] = {
      {"total_hosts", "total_hosts", true},
      {"Total_Hosts", "total_hosts", true},
      {"TOTAL_HOSTS", "total_hosts", true},
      {"total_host", "total_hosts", false},
      {"total_hostss", "total_hosts", false},
      {"total-hosts", "total_hosts", false},
      {"", "", true},
      {"uid", "uid", true},
      {"\xc3\x9cID", "uid", false},  // no folding beyond ASCII
      {"K", "k", true},
      {"k", "K", false},  // the field's key is lower case; only the member's is folded
      {"@", "`", false},  // bytes next to the letters are not folded
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyIs(c.key, c.field), c.want) << c.key << " ~ " << c.field;
  }
}

// Each value type: what it is called, and what the text and integer readers make of it.
TEST(JsonRead, AppliesTheTypeRulesToEachKindOfValue) {
  struct Case {
    std::string json;
    std::string_view describe;
    std::string text_error;  // empty when ReadText accepts it
    std::string int_error;   // empty when ReadInt accepts it
  } cases[] = {
      {R"("x")", "a string", "", "want an integer without fraction or exponent, got a string"},
      {"null", "null", "", ""},
      {"42", "an integer", "want a string, got an integer", ""},
      {"-9223372036854775808", "an integer", "want a string, got an integer", ""},
      {"9223372036854775808", "an integer beyond the signed 64-bit range",
       "want a string, got an integer beyond the signed 64-bit range",
       "want an integer without fraction or exponent, got an integer beyond the signed 64-bit "
       "range"},
      {"1.0", "a number with a fraction or an exponent",
       "want a string, got a number with a fraction or an exponent",
       "want an integer without fraction or exponent, got a number with a fraction or an "
       "exponent"},
      {"1e3", "a number with a fraction or an exponent",
       "want a string, got a number with a fraction or an exponent",
       "want an integer without fraction or exponent, got a number with a fraction or an "
       "exponent"},
      {"true", "a boolean", "want a string, got a boolean",
       "want an integer without fraction or exponent, got a boolean"},
      {"[]", "an array", "want a string, got an array",
       "want an integer without fraction or exponent, got an array"},
      {"{}", "an object", "want a string, got an object",
       "want an integer without fraction or exponent, got an object"},
  };
  dom::parser parser;
  for (const auto& c : cases) {
    dom::element v;
    ASSERT_EQ(parser.parse(simdjson::padded_string(c.json)).get(v), simdjson::SUCCESS) << c.json;
    EXPECT_EQ(Describe(v), c.describe) << c.json;
    EXPECT_EQ(TypeError("a thing", v).message, "want a thing, got " + std::string(c.describe));

    // A failed or null read leaves the field as it was.
    std::string text = "before";
    std::string_view view = "before";
    const auto text_read = ReadText(v, text);
    const auto view_read = ReadText(v, view);
    if (c.text_error.empty()) {
      EXPECT_TRUE(text_read && view_read) << c.json;
      EXPECT_EQ(text, c.json == "null" ? "before" : "x") << c.json;
      EXPECT_EQ(view, c.json == "null" ? "before" : "x") << c.json;
    } else {
      ASSERT_FALSE(text_read) << c.json;
      ASSERT_FALSE(view_read) << c.json;
      EXPECT_EQ(text_read.error().message, c.text_error);
      EXPECT_EQ(view_read.error().message, c.text_error);
      EXPECT_EQ(text, "before") << c.json;
      EXPECT_EQ(view, "before") << c.json;
    }

    std::int64_t n = 7;
    const auto int_read = ReadInt(v, n);
    if (c.int_error.empty()) {
      EXPECT_TRUE(int_read) << c.json;
      const std::int64_t want = c.json == "null" ? 7 : c.json == "42" ? 42 : INT64_MIN;
      EXPECT_EQ(n, want) << c.json;
    } else {
      ASSERT_FALSE(int_read) << c.json;
      EXPECT_EQ(int_read.error().message, c.int_error);
      EXPECT_EQ(n, 7) << c.json;
    }
  }
}

// A string_view target points into the parsed document: no copy is made.
TEST(JsonRead, TextViewPointsIntoTheDocument) {
  dom::parser parser;
  dom::element v;
  ASSERT_EQ(parser.parse(simdjson::padded_string(std::string(R"({"k":"a\"b"})"))).get(v),
            simdjson::SUCCESS);
  std::string_view out;
  ASSERT_TRUE(ReadText(v["k"].value(), out));
  EXPECT_EQ(out, "a\"b");
  std::string_view again;
  ASSERT_TRUE(ReadText(v["k"].value(), again));
  EXPECT_EQ(out.data(), again.data());
}

}  // namespace
}  // namespace quillmar::json
