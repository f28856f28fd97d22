/*
 * Writes raw text to standard output for the setup component.
 */
#include "setup/internal.h"

#include <cstdio>

namespace quillmar::setup {

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace quillmar::setup
