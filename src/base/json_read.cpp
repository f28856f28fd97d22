// Reading JSON by the tool's rules: the words for what a value is, used in type errors.
#include "base/json_read.h"

#include <utility>

namespace quillmar::json {

namespace dom = simdjson::dom;
using dom::element_type;

std::string_view Describe(dom::element v) {
  switch (v.type()) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
      return "an integer";
    case element_type::UINT64:
      return "an integer beyond the signed 64-bit range";
    case element_type::DOUBLE:
      return "a number with a fraction or an exponent";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

Error TypeError(std::string_view want, dom::element v) {
  std::string message = "want ";
  message.append(want).append(", got ").append(Describe(v));
  return MakeError(std::move(message));
}

}  // namespace quillmar::json
