// A generic, mutable JSON value for documents the tool reads, changes and writes back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quillmar::json {

// Objects are std::maps: a key appears once and the keys come out in ascending byte order,
// which is the order the writer (json_write.h) must use for generic objects anyway.
struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;
struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> v;
};

// Parses one JSON document. Integers that fit into 64 signed bits stay integers, every other
// number becomes a double; of duplicate keys in one object the last one wins. Fails with
// "invalid JSON: " and the parser's reason for text that is not exactly one JSON value.
[[nodiscard]] Result<Value> Parse(std::string_view text);

// The value as an object, array or text, or nullptr when it holds another kind.
Object* AsObject(Value& value);
const Object* AsObject(const Value& value);
Array* AsArray(Value& value);
const Array* AsArray(const Value& value);
const std::string* AsString(const Value& value);

}  // namespace quillmar::json
