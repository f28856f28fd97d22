// Detection of the Ansible executable, its version output, a Python interpreter and the
// ansible.cfg to patch.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "setup/internal.h"
#include "setup/owner.h"
#include "setup/probe.h"

namespace quillmar::setup {

namespace {

// Lines of the version output at least this long end its reading, as a line-reader with a
// 64 KiB buffer would stop there.
constexpr std::size_t kMaxVersionLine = 64 * 1024;

// Parenthesised texts of the "python version =" line examined for the interpreter. Python's
// own version text has one or two before the path that Ansible appends ("(main, Apr 28
// 2025, ...)"; PyPy's names its compiler too), and each text examined costs root a lookup of
// a path that the program's user chose.
constexpr int kMaxInterpreterCandidates = 4;

// The first parenthesised text of the line, among the first kMaxInterpreterCandidates, that
// names an existing file. Nothing when the line has no "(" or its first ")" comes before its
// first "(".
std::string InterpreterIn(std::string_view line) {
  std::size_t open = line.find('(');
  const std::size_t first_close = line.find(')');
  if (open == std::string_view::npos || first_close == std::string_view::npos ||
      first_close < open) {
    return "";
  }
  // Ansible appends the interpreter's path in parentheses after Python's own version text,
  // which has parenthesised parts of its own ("3.11.2 (main, Apr 28 2025, ...) [GCC 12.2.0]").
  for (int examined = 0; open != std::string_view::npos && examined < kMaxInterpreterCandidates;
       ++examined) {
    const std::size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos) break;
    const std::string inner(line.substr(open + 1, close - open - 1));
    if (fileExists(inner)) return inner;
    open = line.find('(', close + 1);
  }
  return "";
}

// Whether a "config file =" path may be taken from the output of a program that ran as the
// user `ran_as` (nullopt: as the tool itself): NamedPathUsable, and for another user's
// program that user's own regular file too: a link of the user's to a file of root's would
// only make the patch fail. Ansible's system file is what any Ansible reads without a file of
// its own, so naming it is no one's choice.
bool CfgPathTrusted(const std::string& path, std::optional<uid_t> ran_as) {
  if (!ran_as || path == kFallbackAnsibleCfg) return NamedPathUsable(path, std::nullopt);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == *ran_as &&
         NamedPathUsable(path, ran_as);
}

}  // namespace

std::vector<std::string> buildAnsibleBinCandidates(const std::string& preferred,
                                                   const std::string& home) {
  std::vector<std::string> candidates;
  if (!preferred.empty()) candidates.push_back(preferred);
  if (!home.empty()) {
    candidates.push_back(home + "/.local/bin/ansible");
    candidates.push_back(home + "/.local/pipx/venvs/ansible/bin/ansible");
  }
  if (std::string hit = exec::LookPath("ansible"); !hit.empty()) candidates.push_back(hit);
  candidates.push_back("/usr/bin/ansible");
  candidates.push_back("/usr/local/bin/ansible");
  return candidates;
}

std::string detectAnsibleBin(const std::string& home) {
  for (const std::string& candidate : buildAnsibleBinCandidates("", home)) {
    if (fileExists(candidate)) return candidate;
  }
  auto entries = fs::ListDirStat("/home");
  if (!entries) return "";
  for (const auto& entry : *entries) {
    if (!S_ISDIR(entry.st.st_mode)) continue;
    for (const std::string& path : PerUserAnsiblePaths(entry.name)) {
      if (fileExists(path)) return path;
    }
  }
  return "";
}

AnsibleVersionInfo ReadAnsibleVersionOutput(std::string_view output, std::optional<uid_t> ran_as) {
  AnsibleVersionInfo info;
  // Ansible prints each fact once: its first line decides, taken or not, and every later
  // line of the same kind is passed over unread, so that however many the program prints,
  // root examines the paths of four lines at most.
  bool module_seen = false, version_seen = false, config_seen = false, python_seen = false;
  for (std::size_t pos = 0; pos < output.size();) {
    std::size_t end = output.find('\n', pos);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = output.size();
    if (end - pos >= kMaxVersionLine) break;
    const std::string_view line = text::TrimSpace(output.substr(pos, end - pos));
    pos = terminated ? end + 1 : end;

    constexpr std::string_view kModule = "ansible python module location =";
    constexpr std::string_view kConfig = "config file =";
    constexpr std::string_view kPython = "python version =";
    if (line.starts_with(kModule)) {
      if (std::exchange(module_seen, true)) continue;
      std::string_view value = TrimChars(text::TrimSpace(line.substr(kModule.size())), "[]");
      value = value.substr(0, value.find(','));
      const std::string dir(TrimChars(text::TrimSpace(value), "'\""));
      // The callback directory is what detection makes of the location: both must be the
      // user's alone.
      const std::string callback = fs::JoinPath(dir, "plugins/callback");
      if (!dir.empty() && dirExists(dir) && NamedPathUsable(dir, ran_as) &&
          (!dirExists(callback) || NamedPathUsable(callback, ran_as))) {
        info.ModuleLocation = dir;
      }
    } else if (line.starts_with("ansible collection location")) {
      // Ansible 2.11 and later print this after the version line; it is no version.
    } else if (line.starts_with("ansible")) {
      if (std::exchange(version_seen, true)) continue;
      info.Version = std::string(line);
    } else if (line.starts_with(kConfig)) {
      if (std::exchange(config_seen, true)) continue;
      const std::string path(text::TrimSpace(line.substr(kConfig.size())));
      if (!path.empty() && path != "None" && fileExists(path) && CfgPathTrusted(path, ran_as)) {
        info.AnsibleCfgPath = path;
      }
    } else if (line.starts_with(kPython)) {
      if (std::exchange(python_seen, true)) continue;
      if (std::string python = InterpreterIn(line);
          !python.empty() && NamedPathUsable(python, ran_as)) {
        info.PythonBin = python;
      }
    }
  }
  return info;
}

AnsibleVersionInfo parseAnsibleVersion(const std::string& ansible_bin, const std::string& home) {
  for (const std::string& candidate : buildAnsibleBinCandidates(ansible_bin, home)) {
    std::optional<uid_t> ran_as;
    auto out = RunProbe(candidate, {"--version"}, ProbeKind::kProgram, &ran_as);
    if (!out) continue;
    if (out->empty()) return {};
    return ReadAnsibleVersionOutput(*out, ran_as);
  }
  return {};
}

std::vector<std::string> BuildPythonCandidates(const std::string& home) {
  std::vector<std::string> candidates;
  if (!home.empty()) {
    candidates.push_back(home + "/.local/bin/python3");
    candidates.push_back(home + "/.local/bin/python");
    for (const char* version : {"3.12", "3.11", "3.10", "3.9", "3.8"}) {
      candidates.push_back(home + "/.local/pipx/venvs/ansible/bin/python" + version);
    }
  }
  for (const char* name :
       {"python3", "python", "/usr/bin/python3", "/usr/local/bin/python3", "/usr/bin/python"}) {
    candidates.push_back(name);
  }
  return candidates;
}

std::string detectPythonBin(const std::string& home) {
  const std::vector<std::string> candidates = BuildPythonCandidates(home);
  for (const std::string& candidate : candidates) {
    const std::string path = resolveBin(candidate);
    if (path.empty()) continue;
    auto out = RunProbe(path, {"-c", "import ansible; print('ok')"}, ProbeKind::kInterpreter);
    if (out && text::TrimSpace(*out) == "ok") return path;
  }
  for (const std::string& candidate : candidates) {
    if (std::string path = resolveBin(candidate); !path.empty()) return path;
  }
  return "";
}

std::string detectAnsibleCfg(const std::string& home) {
  if (const std::string path = env::Get("ANSIBLE_CONFIG"); !path.empty()) {
    if (fileExists(path)) return path;
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    if (std::string path = fs::JoinPath(cwd, "ansible.cfg"); fileExists(path)) return path;
  }
  if (!home.empty()) {
    if (std::string path = fs::JoinPath(home, ".ansible.cfg"); fileExists(path)) return path;
  }
  if (fileExists(kFallbackAnsibleCfg)) return kFallbackAnsibleCfg;
  // Nothing to patch yet: start the system-wide file, which every Ansible on the node reads.
  // Written by the owner rule like every other ansible.cfg. Detection never fails: the patch
  // that follows names the file it cannot read, so the result is not needed here.
  if (fs::MkdirAll("/etc/ansible", 0755)) {
    [[maybe_unused]] const Status created = AsOwnerOf(kFallbackAnsibleCfg, [] {
      return fs::WriteFileReplacing(kFallbackAnsibleCfg, "[defaults]\n", 0644);
    });
  }
  return kFallbackAnsibleCfg;
}

}  // namespace quillmar::setup
