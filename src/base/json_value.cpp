/*
 * Turns text into a generic Value. ParseDom parses the text into a simdjson DOM whose storage
 * belongs to the parser local to Parse, and FromElement copies that tree recursively into owned
 * Values before Parse returns and the parser is destroyed, so the result holds no views into
 * parser storage. The As* accessors return a pointer to the alternative the variant holds, or
 * nullptr for any other.
 */
#include "base/json_value.h"

#include <utility>

#include "base/json_read.h"

namespace quillmar::json {
namespace {

namespace dom = simdjson::dom;

Value FromElement(dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      Object obj;
      for (dom::key_value_pair field : dom::object(e)) {
        // Of duplicate keys the last one wins.
        obj.insert_or_assign(std::string(field.key), FromElement(field.value));
      }
      return Value{std::move(obj)};
    }
    case dom::element_type::ARRAY: {
      Array arr;
      for (dom::element item : dom::array(e)) arr.push_back(FromElement(item));
      return Value{std::move(arr)};
    }
    case dom::element_type::STRING:
      return Value{std::string(std::string_view(e))};
    case dom::element_type::INT64:
      return Value{std::int64_t(e)};
    // simdjson types an integer above the signed 64-bit range as UINT64; it is widened to double
    // and may lose its low digits, so 18446744073709551615 reads back as 18446744073709551616.
    case dom::element_type::UINT64:
      return Value{static_cast<double>(std::uint64_t(e))};
    case dom::element_type::DOUBLE:
      return Value{double(e)};
    case dom::element_type::BOOL:
      return Value{bool(e)};
    // Null leaves the switch and shares the nullptr return below.
    case dom::element_type::NULL_VALUE:
      break;
  }
  return Value{nullptr};
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  dom::parser parser;
  auto root = ParseDom(parser, text);
  if (!root) return Fail(root.error());
  return FromElement(*root);
}

Object* AsObject(Value& value) { return std::get_if<Object>(&value.v); }
const Object* AsObject(const Value& value) { return std::get_if<Object>(&value.v); }
Array* AsArray(Value& value) { return std::get_if<Array>(&value.v); }
const Array* AsArray(const Value& value) { return std::get_if<Array>(&value.v); }
const std::string* AsString(const Value& value) { return std::get_if<std::string>(&value.v); }

}  // namespace quillmar::json
