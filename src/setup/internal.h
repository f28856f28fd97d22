// Helpers shared by the set-up commands.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::setup {

// The fixed directories that init creates and uninstall removes.
inline constexpr const char* kConfigDir = "/etc/quillmar";
inline constexpr const char* kLogDir = "/var/log/quillmar";

// Writes the text to standard output as it is.
void print(std::string_view text);

}  // namespace quillmar::setup
