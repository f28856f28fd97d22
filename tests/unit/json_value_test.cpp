#include "base/json_value.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_write.h"

namespace quillmar::json {
namespace {

// A document read into a generic value and written back by the tool's writer.
TEST(JsonValue, ParsedDocumentsComeOutSortedCompactAndEscapedTheToolsWay) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"( { "b" : 1, "a" : [true, false, null], "A": "x", "": {} } )",
       R"({"":{},"A":"x","a":[true,false,null],"b":1})"},
      // Keys in byte order: upper case before lower case, multi-byte UTF-8 last.
      {R"({"é":1,"z":2,"Z":3,"_":4})", "{\"Z\":3,\"_\":4,\"z\":2,\"\xc3\xa9\":1}"},
      // The last of duplicate keys wins.
      {R"({"k":1,"k":{"x":2}})", R"({"k":{"x":2}})"},
      // Integers stay exact; other numbers in their shortest form.
      {"[0,-7,9223372036854775807,-9223372036854775808,1.0,1e2,-0.5,2.50,1e-7,1.5e300]",
       "[0,-7,9223372036854775807,-9223372036854775808,1,100,-0.5,2.5,1e-7,1.5e+300]"},
      {"18446744073709551615", "18446744073709552000"},
      // Escapes are read, then written by the tool's rules: <, > and & escaped, other
      // characters as UTF-8, control characters escaped.
      {R"(["\u003c\u003E\u0026", "\u2014 \u2713", "a\/b", "\u0001\t", "\ud83d\ude00"])",
       "[\"\\u003c\\u003e\\u0026\",\"\xe2\x80\x94 \xe2\x9c\x93\",\"a/b\",\"\\u0001\\t\","
       "\"\xf0\x9f\x98\x80\"]"},
      {R"("\u2028")", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().message;
    auto written = Encode(*parsed);
    ASSERT_TRUE(written.has_value()) << c.in;
    EXPECT_EQ(*written, c.want) << c.in;
  }
}

TEST(JsonValue, TextThatIsNotOneJsonValueFails) {
  for (const std::string in : {"", "   ", "{", "[1,]", "{\"a\":1,}", "{} {}", "nul", "'x'",
                               "\"\xff\"", "1e400", "{\"a\" 1}"}) {
    auto parsed = Parse(in);
    EXPECT_FALSE(parsed.has_value()) << in;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message.empty()) << in;
    }
  }
}

TEST(JsonValue, AccessorsReachIntoTheTreeForChanges) {
  auto doc = Parse(R"({"list":[{"n":"a"},2],"s":"t"})");
  ASSERT_TRUE(doc.has_value());
  Object* top = AsObject(*doc);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(AsArray(*doc), nullptr);
  EXPECT_EQ(AsObject((*top)["s"]), nullptr);
  ASSERT_NE(AsString((*top)["s"]), nullptr);
  EXPECT_EQ(*AsString((*top)["s"]), "t");
  Array* list = AsArray((*top)["list"]);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(AsObject((*list)[1]), nullptr);
  (*AsObject((*list)[0]))["n"] = Value{std::string("b")};
  top->erase("s");
  auto written = Encode(*doc);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, R"({"list":[{"n":"b"},2]})");
}

}  // namespace
}  // namespace quillmar::json
