// The callback plugin in Ansible's callback directory, and the lines in ansible.cfg that
// enable it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "setup/console.h"

namespace quillmar::setup {

// The plugin's file name; Ansible also knows the callback by it ("quillmar_callback").
inline constexpr std::string_view kPluginFileName = "quillmar_callback.py";
inline constexpr std::string_view kPluginCallbackName = "quillmar_callback";

// The directory that detection falls back to when Ansible has none; only for it does the
// patch name the directory in ansible.cfg.
inline constexpr std::string_view kFallbackCallbackDir = "/etc/quillmar/callback_plugins";

// callback_dir joined with the plugin's file name.
std::string PluginPath(std::string_view callback_dir);

// Writes the carried plugin into callback_dir, replacing the file atomically (an existing
// file keeps its mode, owner and group; a new one gets 0644). The directory is not created.
// Where another user controls the plugin file's path, the write is that user's, and where
// several do, or a shared group or every user may write on the way, nothing is written (see
// AsOwnerOf). The error is the writer's own or the refusal, without context.
[[nodiscard]] Status WritePluginFile(std::string_view callback_dir);

// Removes the plugin file (not a link's target), with the same identity as WritePluginFile.
// A missing file is no error.
[[nodiscard]] Status RemovePluginFile(std::string_view callback_dir);

// Whether the plugin file exists (any kind of file; content not compared).
bool PluginInstalled(std::string_view callback_dir);

// Writes the carried plugin into callback_dir. A copy there that differs from it is kept
// unless the operator answers yes to the overwrite question (read from `reader`). Returns
// whether the file was written; the error is "writing plugin to <path>: <cause>".
[[nodiscard]] Result<bool> installCallbackPlugin(std::string_view callback_dir, LineReader& reader,
                                                 bool color);

// Enables the plugin in cfg_path's [defaults] section. A file that already mentions the
// product word counts as patched and is left alone. Where another user controls the file's
// place, it is read and written with that user's identity (see AsOwnerOf). Read and write
// errors come back as they are.
[[nodiscard]] Status patchAnsibleCfg(const std::string& cfg_path, std::string_view callback_dir);

// Takes the tool's lines out of cfg_path again, and the plugin's name out of a list that
// holds other names too, with the same identity as patchAnsibleCfg. An empty path or an
// unreadable file is success; a write error comes back as it is.
[[nodiscard]] Status unpatchAnsibleCfg(const std::string& cfg_path);

}  // namespace quillmar::setup
