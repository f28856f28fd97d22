// Pieces of the setup component shared between its source files and its tests: the
// detectors behind DetectSystem and the rules they apply to what the node answers.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/user.h"

namespace quillmar::setup {

// --- Path tests -------------------------------------------------------------------------

// Something exists at the path (any kind of file; symbolic links followed).
bool fileExists(const std::string& path);
// The path is a directory (symbolic links followed).
bool dirExists(const std::string& path);
// A name beginning with "/" as it is when something exists there; any other name through
// the PATH lookup; "" when that finds nothing.
std::string resolveBin(const std::string& name);

// --- The invoking user and the node ------------------------------------------------------

struct UserAndHome {
  std::string Name;
  std::string Home;
};

// SUDO_USER, else the real user unless root, else a /home user with a per-user Ansible,
// else USER and HOME.
UserAndHome detectRealUser();
// The first /home entry (by name) holding ~/.local/bin/ansible or the pipx one whose name
// the user database knows.
std::optional<user::Account> findAnsibleUser();

struct DistroInfo {
  std::string Name;
  std::string Version;
};
// The ID and VERSION_ID of /etc/os-release, else the name of a release file, else
// "unknown".
DistroInfo detectDistro();
// The distribution as the text of an os-release file gives it; Name empty when it has no
// non-empty ID.
DistroInfo DistroFromOsRelease(std::string_view text);

// The name of the first of apt-get, dnf, yum, zypper, apk, pacman, emerge on PATH, else
// "unknown".
std::string detectPackageManager();
// Process 1 runs from a path containing "systemd", or "systemctl --version" succeeds.
bool detectSystemd();
// A "crontab" is on PATH (nothing is run).
bool detectCron();
// One of "not found", "pipx", "conda", "virtualenv", "pip (user install)",
// "pip (system install)", "system package (apt/dnf/yum)", "pip".
std::string detectAnsibleInstallMethod(const std::string& ansible_bin, const std::string& home);

// --- Ansible, its interpreter and ansible.cfg ----------------------------------------------

// The preferred path, the two per-user paths, the PATH hit, /usr/bin and /usr/local/bin
// (duplicates kept).
std::vector<std::string> buildAnsibleBinCandidates(const std::string& preferred,
                                                   const std::string& home);
// The first candidate at which something exists, else a per-user Ansible under /home; "".
std::string detectAnsibleBin(const std::string& home);

// The four facts taken from Ansible's version output; each empty when not given.
struct AnsibleVersionInfo {
  std::string Version;
  std::string ModuleLocation;  // an existing directory
  std::string PythonBin;       // an existing file
  std::string AnsibleCfgPath;  // an existing file
};
// Runs the candidates with "--version" until one succeeds and reads its output.
AnsibleVersionInfo parseAnsibleVersion(const std::string& ansible_bin, const std::string& home);
// The line rules applied to one version output. `ran_as` is the user the program ran as
// when not the tool itself. A module location (and the callback directory made of it, when
// that exists), an interpreter or a "config file =" path is taken only when detection may
// take it from that program (NamedPathUsable); from another user's program a "config file ="
// path must also be that user's regular file, or be /etc/ansible/ansible.cfg.
AnsibleVersionInfo ReadAnsibleVersionOutput(std::string_view output,
                                            std::optional<uid_t> ran_as = std::nullopt);

// The interpreter candidates in order (twelve with a home, five without).
std::vector<std::string> BuildPythonCandidates(const std::string& home);
// The first candidate that imports Ansible, else the first that resolves; "".
std::string detectPythonBin(const std::string& home);
// ANSIBLE_CONFIG, ./ansible.cfg, ~/.ansible.cfg, /etc/ansible/ansible.cfg; creates the last
// when none exists. Never empty.
std::string detectAnsibleCfg(const std::string& home);

// --- Callback directory ------------------------------------------------------------------

// Interpreter probe, configuration dump, tree walks, known paths (each that detection may
// take, NamedPathUsable), else the created /etc/quillmar/callback_plugins. Never empty.
std::string detectCallbackDir(const std::string& python_bin, const std::string& ansible_bin,
                              const std::string& home);
// The plugins/callback directory of the Ansible package the interpreter imports; "".
std::string callbackDirFromPython(const std::string& python_bin);
// The first existing directory of DEFAULT_CALLBACK_PLUGIN_PATH in a configuration dump; "".
std::string callbackDirFromAnsibleConfig(const std::string& ansible_bin);
// The dump-line rule applied to one dump output. An item that detection may not take from a
// dump run as `ran_as` (NamedPathUsable) is passed over as if not named.
std::string CallbackDirFromDump(std::string_view output,
                                std::optional<uid_t> ran_as = std::nullopt);
// The interpreter probe's answer as printed: the directory it names, or "" when that is no
// directory or one that detection may not take from a probe run as `ran_as`
// (NamedPathUsable).
std::string CallbackDirFromProbeOutput(std::string_view output, std::optional<uid_t> ran_as);
// The first directory ending in "ansible/plugins/callback" under root (depth-first, byte
// order, links not followed, at most nine levels down) that detection may take
// (NamedPathUsable: no control character in it); "".
std::string walkForCallbackDir(const std::string& root);
// The known install locations: 114 entries with a home, 51 without.
std::vector<std::string> buildKnownCallbackPaths(const std::string& home);

// --- ansible.cfg ---------------------------------------------------------------------------

// The text transformations behind patchAnsibleCfg and unpatchAnsibleCfg (no file access).
std::string PatchedCfgText(std::string_view text, std::string_view callback_dir);
std::string UnpatchedCfgText(std::string_view text);

// --- Shared by the detectors ----------------------------------------------------------

// The two places of a per-user Ansible under /home/<entry>, in the order they are tried.
std::vector<std::string> PerUserAnsiblePaths(const std::string& entry);

// The script the interpreter runs to name the callback directory of the Ansible it imports.
extern const std::string_view kCallbackProbeScript;

// `s` without any of `chars` at either end.
inline std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The ansible.cfg that detection creates when none is found (the callback directory it
// creates is kFallbackCallbackDir of setup/plugin.h).
inline constexpr const char* kFallbackAnsibleCfg = "/etc/ansible/ansible.cfg";

}  // namespace quillmar::setup
