// Detection of the control node: on whose behalf the tool runs, the distribution, the init
// system, and where Ansible, its interpreter, its ansible.cfg and its callback directory are.
// Detection prints nothing and never fails: a probe that fails counts as not found.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::setup {

// What detection found, field by field; returned by value.
struct SystemInfo {
  std::string Distro;          // os-release ID in lower case, else a release file's name,
                               // else "unknown"
  std::string DistroVersion;   // os-release VERSION_ID; empty when os-release gave no ID
  std::string PackageManager;  // first package manager on PATH, else "unknown"
  bool HasSystemd = false;
  bool HasCron = false;
  std::string PythonBin;       // interpreter from Ansible's version output, else the search's
  std::string AnsibleBin;      // empty when no Ansible executable was found
  std::string AnsibleVersion;  // e.g. "ansible [core 2.14.18]"; empty when none answered
  std::string InstallMethod;   // one of the labels of detectAnsibleInstallMethod
  std::string CallbackDir;     // never empty after detection
  std::string AnsibleCfgPath;  // never empty after detection
  std::string RealUser;        // may be empty
  std::string RealHome;        // may be empty
};

// Probes the node in a fixed order and fills every field. May create
// /etc/ansible/ansible.cfg and /etc/quillmar/callback_plugins when nothing suitable exists.
SystemInfo DetectSystem();

// --- Path tests -------------------------------------------------------------------------

// Something exists at the path (any kind of file; symbolic links followed).
bool fileExists(const std::string& path);
// The path is a directory (symbolic links followed).
bool dirExists(const std::string& path);
// A name beginning with "/" as it is when something exists there; any other name through
// the PATH lookup; "" when that finds nothing.
std::string resolveBin(const std::string& name);

// --- The invoking user and the node ------------------------------------------------------

// A user as the user database gives it.
struct UserEntry {
  std::string Uid;  // decimal, "0" for root
  std::string Name;
  std::string Home;
};

struct UserAndHome {
  std::string Name;
  std::string Home;
};

// SUDO_USER, else the real user unless root, else a /home user with a per-user Ansible,
// else USER and HOME.
UserAndHome detectRealUser();
// The first /home entry (by name) holding ~/.local/bin/ansible or the pipx one whose name
// the user database knows.
std::optional<UserEntry> findAnsibleUser();

struct DistroInfo {
  std::string Name;
  std::string Version;
};
// The ID and VERSION_ID of /etc/os-release, else the name of a release file, else
// "unknown".
DistroInfo detectDistro();
// The distribution as the text of an os-release file gives it; Name empty when it has no
// non-empty ID.
DistroInfo distroFromOsRelease(std::string_view text);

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
// when not the tool itself: its "config file =" path is then taken only when it is that
// user's own regular file or /etc/ansible/ansible.cfg.
AnsibleVersionInfo readAnsibleVersionOutput(std::string_view output,
                                            std::optional<uid_t> ran_as = std::nullopt);

// The interpreter candidates in order (twelve with a home, five without).
std::vector<std::string> buildPythonCandidates(const std::string& home);
// The first candidate that imports Ansible, else the first that resolves; "".
std::string detectPythonBin(const std::string& home);
// ANSIBLE_CONFIG, ./ansible.cfg, ~/.ansible.cfg, /etc/ansible/ansible.cfg; creates the last
// when none exists. Never empty.
std::string detectAnsibleCfg(const std::string& home);

// --- Callback directory ------------------------------------------------------------------

// Interpreter probe, configuration dump, tree walks, known paths, else the created
// /etc/quillmar/callback_plugins. Never empty.
std::string detectCallbackDir(const std::string& python_bin, const std::string& ansible_bin,
                              const std::string& home);
// The plugins/callback directory of the Ansible package the interpreter imports; "".
std::string callbackDirFromPython(const std::string& python_bin);
// The first existing directory of DEFAULT_CALLBACK_PLUGIN_PATH in a configuration dump; "".
std::string callbackDirFromAnsibleConfig(const std::string& ansible_bin);
// The dump-line rule applied to one dump output.
std::string callbackDirFromDump(std::string_view output);
// The first directory ending in "ansible/plugins/callback" under root (depth-first, byte
// order, links not followed, at most nine levels down); "".
std::string walkForCallbackDir(const std::string& root);
// The known install locations: 114 entries with a home, 51 without.
std::vector<std::string> buildKnownCallbackPaths(const std::string& home);

}  // namespace quillmar::setup
