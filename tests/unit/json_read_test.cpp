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

TEST(JsonParse, FailsWithTheToolsWordingAndMarksBrokenText) {
  struct Case {
    std::string text;
    bool ok;
    bool bad_text;  // the failure lies inside a string
  } cases[] = {
      {R"( {"a":[1,"x"]} )", true, false},
      {"null", true, false},
      {R"(["\\ud800 \\q"])", true, false},  // escaped backslashes, then plain text
      {"", false, false},
      {"{", false, false},
      {"{} {}", false, false},  // exactly one document
      {"<html>", false, false},
      {R"(["\q"])", false, true},      // a bad escape
      {R"(["\ud800"])", false, true},  // a lone surrogate
      {"[\"\xff\"]", false, true},     // not UTF-8
  };
  for (const auto& c : cases) {
    dom::parser parser;
    for (const bool in_place : {false, true}) {
      std::string buf = c.text;
      buf.reserve(buf.size() + simdjson::SIMDJSON_PADDING);
      auto got = in_place ? ParseDomInPlace(parser, buf) : ParseDom(parser, c.text);
      ASSERT_EQ(got.has_value(), c.ok) << c.text;
      if (c.ok) continue;
      EXPECT_TRUE(got.error().message.starts_with("invalid JSON: ")) << got.error().message;
      EXPECT_GT(got.error().message.size(), std::string_view("invalid JSON: ").size());
      EXPECT_EQ(got.error().kind == kBadText, c.bad_text) << c.text;
    }
  }
  dom::parser parser;
  auto got = ParseDom(parser, "[1,]");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            std::string("invalid JSON: ") + simdjson::error_message(simdjson::TAPE_ERROR));
}

// Where the first value of a text ends, whether the text comes whole, byte by byte or in two
// pieces split anywhere.
TEST(JsonFirstValue, EndsAtTheValuesLastByteHoweverTheTextArrives) {
  struct Case {
    std::string text;
    std::string value;  // FirstValue of the whole text
    bool known;         // the end is known before the text ends
  } cases[] = {
      {R"({"version":"v1"} trickled)", R"({"version":"v1"})", true},
      {" \n\t" + std::string(R"({"a":[1,{"b":"]}"}]}{"c":2})"), R"({"a":[1,{"b":"]}"}]})", true},
      {R"(["x\"]",1]]])", R"(["x\"]",1])", true},
      {R"("a\\"b")", R"("a\\")", true},  // an escaped backslash ends no string
      {R"({"open": [1, 2)", R"({"open": [1, 2)", false},
      {"null", "null", true},
      {"nullx", "null", true},
      {"true false", "true", true},
      {"fals", "fals", false},
      {"nul l", "nul", true},
      {"nope,", "nope", true},
      {"12 garbage", "12", true},
      {"-1.5e+3", "-1.5e+3", false},  // a number may go on
      {"<html>moved</html>", "<html>moved</html>", false},
      {"<p>x y", "<p>x", true},
      {"}x", "}", true},
      {":", ":", true},
      {"", "", false},
      {" \r\n", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstValue(c.text), c.value) << c.text;
    const std::size_t begin = c.value.empty() ? c.text.size() : c.text.find(c.value);
    const std::optional<std::size_t> want_end =
        c.known ? std::optional(begin + c.value.size()) : std::nullopt;
    for (std::size_t split = 0; split <= c.text.size(); ++split) {
      FirstValueScan scan;
      FeedScan(scan, std::string_view(c.text).substr(0, split));
      EXPECT_EQ(FeedScan(scan, std::string_view(c.text).substr(split)), want_end)
          << c.text << " split at " << split;
      EXPECT_EQ(scan.fed, c.text.size());
    }
    FirstValueScan bytewise;
    std::optional<std::size_t> end;
    for (std::size_t i = 0; i < c.text.size() && !end; ++i) {
      end = FeedScan(bytewise, std::string_view(c.text).substr(i, 1));
      // Known as soon as the byte that decides it has been fed: the value's last byte, or
      // the first byte after a value that has no closing byte of its own.
      if (end) {
        EXPECT_TRUE(*end == i + 1 || *end == i) << c.text << " at " << i;
      }
    }
    EXPECT_EQ(end, want_end) << c.text;
  }
}

}  // namespace
}  // namespace quillmar::json
