// Pieces of the setup component shared between its source files and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::setup {

// The two places of a per-user Ansible under /home/<entry>, in the order they are tried.
std::vector<std::string> perUserAnsiblePaths(const std::string& entry);

// The script the interpreter runs to name the callback directory of the Ansible it imports.
extern const std::string_view kCallbackProbeScript;

// `s` without any of `chars` at either end.
inline std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The ansible.cfg that detection creates when none is found (the callback directory it
// creates is kFallbackCallbackDir of setup/plugin.h).
inline constexpr const char* kFallbackAnsibleCfg = "/etc/ansible/ansible.cfg";

}  // namespace quillmar::setup
