#include "setup/plugin.h"

#include <cstdio>

#include "assets/assets.h"
#include "base/fs.h"
#include "base/term.h"
#include "setup/internal.h"
#include "setup/owner.h"

namespace quillmar::setup {

namespace {
// Far beyond any ansible.cfg or plugin a person writes; a larger file is not read whole.
constexpr std::size_t kMaxFileBytes = 16 << 20;
}  // namespace

std::string PluginPath(std::string_view callback_dir) {
  return fs::JoinPath(callback_dir, kPluginFileName);
}

// The plugin file is judged as a whole: its directory, every directory above, a link
// planted under its name and wherever that leads.
Status WritePluginFile(std::string_view callback_dir) {
  const std::string dest = PluginPath(callback_dir);
  return AsOwnerOf(dest,
                   [&] { return fs::WriteFileReplacing(dest, assets::CallbackPluginPy(), 0644); });
}

Status RemovePluginFile(std::string_view callback_dir) {
  const std::string dest = PluginPath(callback_dir);
  return AsOwnerOf(dest, [&] { return fs::Remove(dest); });
}

bool PluginInstalled(std::string_view callback_dir) { return fileExists(PluginPath(callback_dir)); }

Result<bool> installCallbackPlugin(std::string_view callback_dir, LineReader& reader, bool color) {
  const std::string dest = PluginPath(callback_dir);
  // Only a copy that can be read and differs from ours is worth a question; a missing or
  // unreadable one is simply written. Only a regular file is read: opening a named pipe
  // there would wait for a writer that never comes.
  if (PluginInstalled(callback_dir)) {
    // Read as whoever may write there, like the write below: a link planted there leads
    // root's reading nowhere that user could not read.
    // A place where root may not act at all is not written either: say so now, as the
    // write would, rather than ask about a file that stays as it is.
    Result<std::string> current = Fail("not read");
    if (auto examined = AsOwnerOf(dest,
                                  [&]() -> Status {
                                    current = fs::ReadRegularFile(dest, kMaxFileBytes);
                                    return {};
                                  });
        !examined) {
      return Fail(Wrap("writing plugin to " + dest, examined.error()));
    }
    if (current && *current != assets::CallbackPluginPy()) {
      std::string question = "\n";
      question += term::Colorize("      ⚠  Existing callback plugin has been modified",
                                 term::kYellow, color);
      question += "\n         Location: " + term::ForStdout(dest, term::kOneLine) + "\n";
      question += "         Overwrite with default? [y/N]: ";
      if (!AskYesNo(reader, question)) return false;
    }
  }
  if (auto written = WritePluginFile(callback_dir); !written) {
    return Fail(Wrap("writing plugin to " + dest, written.error()));
  }
  return true;
}

// Both read and write ansible.cfg as the user who controls where it lies (see AsOwnerOf):
// a per-user file planted as a link to root's file must not have root rewrite that file.
Status patchAnsibleCfg(const std::string& cfg_path, std::string_view callback_dir) {
  return AsOwnerOf(cfg_path, [&]() -> Status {
    auto text = fs::ReadRegularFile(cfg_path, kMaxFileBytes);
    if (!text) return Fail(text.error());
    const std::string patched = PatchedCfgText(*text, callback_dir);
    if (patched == *text) return {};
    return fs::WriteFileReplacing(cfg_path, patched, 0644);
  });
}

Status unpatchAnsibleCfg(const std::string& cfg_path) {
  if (cfg_path.empty()) return {};
  return AsOwnerOf(cfg_path, [&]() -> Status {
    auto text = fs::ReadRegularFile(cfg_path, kMaxFileBytes);
    if (!text) return {};
    return fs::WriteFileReplacing(cfg_path, UnpatchedCfgText(*text), 0644);
  });
}

}  // namespace quillmar::setup
