#include "setup/plugin.h"

#include "base/fs.h"

namespace quillmar::setup {

std::string PluginPath(std::string_view callbackDir) {
  return fs::JoinPath(callbackDir, kPluginFileName);
}
Status WritePluginFile(std::string_view) { return Fail("not yet"); }
bool PluginInstalled(std::string_view) { return false; }
Result<bool> installCallbackPlugin(std::string_view, LineReader&, bool) { return Fail("not yet"); }
Status patchAnsibleCfg(const std::string&, std::string_view) { return Fail("not yet"); }
Status unpatchAnsibleCfg(const std::string&) { return Fail("not yet"); }
std::string PatchedCfgText(std::string_view text, std::string_view) { return std::string(text); }
std::string UnpatchedCfgText(std::string_view text) { return std::string(text); }

}  // namespace quillmar::setup
