#include "setup/internal.h"

#include <cstdio>

namespace quillmar::setup {

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string shownAddress(std::string_view url) { return std::string(url); }

}  // namespace quillmar::setup
