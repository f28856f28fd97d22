// Detection of the invoking user, the distribution, the package manager, the init system
// and the kind of Ansible installation.
#include <unistd.h>

#include <string_view>

#include "base/env.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/user.h"
#include "setup/internal.h"
#include "setup/probe.h"

namespace quillmar::setup {

namespace {

// Strips every leading and trailing double quote, not just one pair, so ""x"" becomes x; single
// quotes are kept.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace

// `entry` is a bare name under /home. The user-local bin path comes before the pipx one, and
// findAnsibleUser tries them in this order.
std::vector<std::string> PerUserAnsiblePaths(const std::string& entry) {
  return {"/home/" + entry + "/.local/bin/ansible",
          "/home/" + entry + "/.local/pipx/venvs/ansible/bin/ansible"};
}

// A SUDO_USER of "root", or one that the user database does not know, falls through to the next
// rule. Root's own uid never answers the second rule. The last rule returns USER and HOME as they
// are, possibly empty.
UserAndHome detectRealUser() {
  if (const std::string sudo_user = env::Get("SUDO_USER");
      !sudo_user.empty() && sudo_user != "root") {
    if (auto account = user::ByName(sudo_user)) return {account->name, account->home};
  }
  if (auto account = user::ByUid(::getuid()); account && account->uid != 0) {
    return {account->name, account->home};
  }
  if (auto account = findAnsibleUser()) return {account->name, account->home};
  return {env::Get("USER"), env::Get("HOME")};
}

// Entries that are not directories are skipped. If an entry has an Ansible path but the user
// database does not know the name, the search moves on to the next entry.
std::optional<user::Account> findAnsibleUser() {
  auto entries = fs::ListDirStat("/home");
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (!S_ISDIR(entry.st.st_mode)) continue;
    for (const std::string& path : PerUserAnsiblePaths(entry.name)) {
      if (!fileExists(path)) continue;
      if (auto account = user::ByName(entry.name)) return *account;
    }
  }
  return std::nullopt;
}

// Keys count only at the very start of a line. Because the prefix includes "=", "ID=" matches
// neither "VERSION_ID=" nor "ID_LIKE=". If a key repeats, its last line wins. For example,
// ID="Ubuntu" gives "ubuntu" and VERSION_ID="22.04" gives "22.04".
DistroInfo DistroFromOsRelease(std::string_view text) {
  DistroInfo info;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (StartsWith(line, "ID=")) {
      info.Name = text::ToLowerAscii(TrimQuotes(line.substr(3)));
    } else if (StartsWith(line, "VERSION_ID=")) {
      info.Version = std::string(TrimQuotes(line.substr(11)));
    }
  }
  // A VERSION_ID without a usable ID is dropped, so a version is never reported for an unnamed
  // distribution.
  if (info.Name.empty()) info.Version.clear();
  return info;
}

DistroInfo detectDistro() {
  // Only a regular file of sensible size: a FIFO or device put there must not stall or
  // steer detection.
  if (auto text = fs::ReadRegularFile("/etc/os-release", 1 << 20)) {
    DistroInfo info = DistroFromOsRelease(*text);
    if (!info.Name.empty()) return info;
  }
  // Any one of these may answer first; a node rarely has two.
  static const std::pair<const char*, const char*> kReleaseFiles[] = {
      {"/etc/debian_version", "debian"}, {"/etc/redhat-release", "rhel"},
      {"/etc/alpine-release", "alpine"}, {"/etc/arch-release", "arch"},
      {"/etc/SuSE-release", "opensuse"},
  };
  // The first existing file in table order decides, and the version stays empty.
  for (const auto& [file, name] : kReleaseFiles) {
    if (fileExists(file)) return {name, ""};
  }
  return {"unknown", ""};
}

std::string detectPackageManager() {
  // The list order sets preference, so a node with both dnf and yum reports "dnf".
  for (const char* name : {"apt-get", "dnf", "yum", "zypper", "apk", "pacman", "emerge"}) {
    if (!exec::LookPath(name).empty()) return name;
  }
  return "unknown";
}

bool detectSystemd() {
  char target[4096];
  // readlink adds no terminating NUL, so only the n bytes it returned are searched. If it fails or
  // /proc is unreadable, the systemctl check runs instead.
  const ssize_t n = ::readlink("/proc/1/exe", target, sizeof target);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find("systemd") !=
                   std::string_view::npos) {
    return true;
  }
  const std::string systemctl = exec::LookPath("systemctl");
  return !systemctl.empty() && RunQuietProbe(systemctl, {"--version"});
}

bool detectCron() { return !exec::LookPath("crontab").empty(); }

// Substring tests run in order and the first match wins.
// "/home/u/.local/pipx/venvs/ansible/bin/ansible" reports "pipx", not a user install, and ".venv"
// or "ansible-venv" match "venv". Any path not caught, such as /opt/tools/ansible, is reported as
// "pip".
std::string detectAnsibleInstallMethod(const std::string& ansible_bin, const std::string& home) {
  const std::string_view p = ansible_bin;
  if (p.empty()) return "not found";
  if (p.find("pipx") != std::string_view::npos) return "pipx";
  if (p.find("conda") != std::string_view::npos) return "conda";
  if (p.find("venv") != std::string_view::npos) return "virtualenv";
  if (!home.empty() && StartsWith(p, home + "/.local")) return "pip (user install)";
  if (StartsWith(p, "/usr/local")) return "pip (system install)";
  if (StartsWith(p, "/usr/bin") || StartsWith(p, "/usr/share")) {
    return "system package (apt/dnf/yum)";
  }
  return "pip";
}

}  // namespace quillmar::setup
