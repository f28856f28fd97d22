// The process environment, read in one place.
#pragma once

#include <string>

namespace quillmar::env {

// The value of the environment variable `name`; "" when it is not set.
std::string Get(const char* name);

}  // namespace quillmar::env
