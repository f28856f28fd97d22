#include "base/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace quillmar::json {
namespace {

using namespace std::string_literals;

TEST(JsonQuote, EscapesExactlyTheToolsSet) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x00\x01\x07\x0b\x0e\x1b\x1f"s, R"("\u0000\u0001\u0007\u000b\u000e\u001b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"\x20~", R"(" ~")"},
      {"déjà vu — ✓", "\"déjà vu — ✓\""},
      {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
      {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},  // 4-byte
      {"a\xffz", R"("a\ufffdz")"},                            // byte never valid in UTF-8
      {"\x80\xbf", R"("\ufffd\ufffd")"},                      // stray continuation bytes
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, 4 bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate U+D800
      {"\xed\xbf\xbf!", R"("\ufffd\ufffd\ufffd!")"},          // encoded surrogate U+DFFF
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x9c", R"("\ufffd\ufffd")"},                      // truncated at the end
      {"\xe2\x9c<", R"("\ufffd\ufffd\u003c")"},               // truncated before an escaped byte
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\ufffd\""},                // valid then truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(JsonQuote, EveryControlCharacter) {
  const char* short_forms[32] = {};
  short_forms['\b'] = "\\b";
  short_forms['\t'] = "\\t";
  short_forms['\n'] = "\\n";
  short_forms['\f'] = "\\f";
  short_forms['\r'] = "\\r";
  for (int c = 0; c < 0x20; ++c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", c);
    const std::string want = "\"" + std::string(short_forms[c] ? short_forms[c] : hex) + "\"";
    EXPECT_EQ(Quote(std::string(1, static_cast<char>(c))), want) << "character " << c;
  }
}

// Unlike Encode, the Writer keeps keys in call order ("z" before "a"), still escapes < inside
// strings, and copies Raw text unchanged.
TEST(JsonWriter, RecordFieldsInTheOrderWritten) {
  Writer w;
  w.BeginObject()
      .Key("streams")
      .BeginArray()
      .BeginObject()
      .Key("z")
      .Int(-1)
      .Key("a")
      .String("x<y")
      .Key("n")
      .Null()
      .EndObject()
      .BeginObject()
      .Key("b")
      .Bool(true)
      .Key("e")
      .BeginArray()
      .EndArray()
      .Key("o")
      .BeginObject()
      .EndObject()
      .EndObject()
      .EndArray()
      .Key("raw")
      .Raw(R"({"k":1})")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"streams":[{"z":-1,"a":"x\u003cy","n":null},{"b":true,"e":[],"o":{}}],)"
                     R"("raw":{"k":1}})");
}

// Byte order puts "&" (0x26) before "list", "B" before "a" and "b", and the two-byte "é" last. The
// "&" key is escaped like any string.
TEST(JsonEncode, GenericObjectsSortKeysByByte) {
  Object inner;
  inner["b"] = Value{std::int64_t{9223372036854775807}};
  inner["B"] = Value{false};
  inner["\xc3\xa9"] = Value{std::string("é")};
  inner["a"] = Value{nullptr};
  Object top;
  top["list"] = Value{Array{Value{std::int64_t{1}}, Value{std::string("&")}, Value{inner}}};
  top["&"] = Value{std::string("amp")};
  auto got = Encode(Value{top});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got,
            "{\"\\u0026\":\"amp\",\"list\":[1,\"\\u0026\",{\"B\":false,\"a\":null,"
            "\"b\":9223372036854775807,\"\xc3\xa9\":\"\xc3\xa9\"}]}");
}

// Plain decimals are expected up to 1e20, an exponent from 1e21 up and below 1e-6, and the
// shortest digits that round-trip. Negative zero keeps its sign.
TEST(JsonEncode, FractionalNumbers) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {123456.789, "123456.789"},
      {-0.0, "-0"},
      {12345678901234567890.0, "12345678901234567000"},  // shortest digits, not the exact value
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.000123, "0.000123"},
      {1234567890000000.0, "1234567890000000"},
  };
  for (const auto& c : cases) {
    auto got = Encode(Value{c.in});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // NaN, even nested in an array, and infinity make Encode fail instead of producing text.
  EXPECT_FALSE(Encode(Value{Array{Value{std::nan("")}}}).has_value());
  EXPECT_FALSE(Encode(Value{1.0 / 0.0}).has_value());
}

// The same document written into its own buffer, into a given string, and counted.
TEST(JsonWriter, TextWrittenInPlaceEqualsTheQuotedDocumentAndCountsExactly) {
  // Each text exercises a different escaping rule, so the in-place path must escape exactly as
  // String does.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\t\n\f\r \x01\x1f\x7f",
      "<a href=\"x\">&</a>",
      "d\xc3\xa9j\xc3\xa0 \u2028\u2029 \xf0\x9f\x98\x80",
      "bad \xff \xe2\x9c",
  };
  for (const std::string& text : texts) {
    const auto document = [&](Writer& w) {
      w.BeginObject().Key("k\"<\\").String(text).Key("n").Int(-12).Key("b").Bool(true);
      w.Key("z").Null().Key("r").Raw(R"(["x\"\\y"])").EndObject();
    };
    Writer alone;
    document(alone);
    // The reference: the document written alone, then quoted as one array element and followed by
    // 1.
    Writer quoted;
    quoted.BeginArray().String(alone.str()).Int(1).EndArray();

    const auto in_place = [&](Writer& w) {
      w.BeginArray().BeginText();
      // Whatever this writer emits lands inside the string opened by BeginText, escaped as string
      // content.
      Writer inner = w.InText();
      document(inner);
      w.EndText().Int(1).EndArray();
    };
    // A Writer given a string appends to it, so the existing prefix must survive.
    std::string out = "prefix:";
    Writer into(out);
    in_place(into);
    EXPECT_EQ(out, "prefix:" + quoted.str()) << testing::PrintToString(text);
    Writer own;
    in_place(own);
    EXPECT_EQ(own.str(), quoted.str());
    // Given a size_t, the Writer only counts bytes, and the count must equal the reference text's
    // length.
    std::size_t counted = 0;
    Writer counter(counted);
    in_place(counter);
    EXPECT_EQ(counted, quoted.str().size()) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace quillmar::json
