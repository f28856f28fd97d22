// Helpers shared by the set-up commands.
#pragma once

#include <string_view>

namespace quillmar::setup {

// Writes the text to standard output as it is.
void print(std::string_view text);

}  // namespace quillmar::setup
