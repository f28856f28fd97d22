/*
 * Wraps getenv, so an unset variable and an empty one both give "".
 */
#include "base/env.h"

#include <cstdlib>

namespace quillmar::env {

std::string Get(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace quillmar::env
