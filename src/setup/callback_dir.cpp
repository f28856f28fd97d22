// Detection of the directory from which Ansible loads callback plugins.
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "setup/internal.h"
#include "setup/owner.h"
#include "setup/plugin.h"
#include "setup/probe.h"

namespace quillmar::setup {

const std::string_view kCallbackProbeScript =
    "\n"
    "import sys, os\n"
    "try:\n"
    "    import ansible\n"
    "    cb = os.path.join(os.path.dirname(ansible.__file__), 'plugins', 'callback')\n"
    "    if os.path.isdir(cb):\n"
    "        print(cb)\n"
    "    else:\n"
    "        sys.exit(1)\n"
    "except Exception:\n"
    "    sys.exit(1)\n";

namespace {

constexpr std::string_view kCallbackSuffix = "ansible/plugins/callback";
// A walk enters no directory more than this many "/" below its root.
constexpr std::size_t kWalkDepth = 8;
constexpr const char* kPythonVersions[] = {"3.13", "3.12", "3.11", "3.10", "3.9", "3.8", "3.7"};
constexpr const char* kEnvDirs[] = {"venv", "ansible-venv", ".venv", "env"};
// Items of DEFAULT_CALLBACK_PLUGIN_PATH examined. Ansible's default names two directories
// (the user's and the system's) and a site's own setting rarely more than a few; each item
// examined costs root a lookup and a walk of a path that the program's user chose.
constexpr int kMaxDumpItems = 8;

// Visits `path` (whose own status is `st`) and, for a directory, its entries in byte order;
// true once `match` holds the answer.
bool Walk(const std::string& root, const std::string& path, const struct stat& st,
          std::string& match) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (std::string_view(path).ends_with(kCallbackSuffix)) {
    // A match that detection may not take is passed over, and so is everything below it.
    if (!NamedPathUsable(path, std::nullopt)) return false;
    match = path;
    return true;
  }
  const std::string_view rel = std::string_view(path).starts_with(root)
                                   ? std::string_view(path).substr(root.size())
                                   : std::string_view(path);
  if (static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) > kWalkDepth) {
    return false;
  }
  auto entries = fs::ListDirStat(path);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (Walk(root, fs::JoinPath(path, entry.name), entry.st, match)) return true;
  }
  return false;
}

}  // namespace

std::string CallbackDirFromDump(std::string_view output, std::optional<uid_t> ran_as) {
  for (std::size_t pos = 0; pos <= output.size();) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("DEFAULT_CALLBACK_PLUGIN_PATH") == std::string_view::npos) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The dump prints each setting once: its first line decides, and no later one is read.
    std::string_view list = TrimChars(text::TrimSpace(line.substr(eq + 1)), "[]");
    int items = 0;
    for (std::size_t at = 0; at <= list.size() && items < kMaxDumpItems; ++items) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string_view::npos) comma = list.size();
      const std::string item(TrimChars(text::TrimSpace(list.substr(at, comma - at)), "'\""));
      at = comma + 1;
      if (!item.empty() && dirExists(item) && NamedPathUsable(item, ran_as)) {
        return item;
      }
    }
    return "";
  }
  return "";
}

std::string CallbackDirFromProbeOutput(std::string_view output, std::optional<uid_t> ran_as) {
  const std::string dir(text::TrimSpace(output));
  if (!dirExists(dir)) return "";
  return NamedPathUsable(dir, ran_as) ? dir : "";
}

std::string callbackDirFromPython(const std::string& python_bin) {
  std::optional<uid_t> ran_as;
  auto out = RunProbe(python_bin, {"-c", std::string(kCallbackProbeScript)},
                      ProbeKind::kInterpreter, &ran_as);
  if (!out) return "";
  return CallbackDirFromProbeOutput(*out, ran_as);
}

std::string callbackDirFromAnsibleConfig(const std::string& ansible_bin) {
  struct Attempt {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Attempt> attempts;
  if (!ansible_bin.empty()) attempts.push_back({ansible_bin, {"-c", "dump"}});
  if (std::string config = exec::LookPath("ansible-config"); !config.empty()) {
    attempts.push_back({config, {"dump"}});
  }
  for (const Attempt& attempt : attempts) {
    std::optional<uid_t> ran_as;
    auto out = RunProbe(attempt.program, attempt.args, ProbeKind::kProgram, &ran_as);
    if (!out) continue;
    if (std::string dir = CallbackDirFromDump(*out, ran_as); !dir.empty()) return dir;
  }
  return "";
}

std::string walkForCallbackDir(const std::string& root) {
  if (!dirExists(root)) return "";
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return "";
  std::string match;
  Walk(root, root, st, match);
  return match;
}

std::vector<std::string> buildKnownCallbackPaths(const std::string& home) {
  std::vector<std::string> paths;
  const std::string tail = "/site-packages/ansible/plugins/callback";
  if (!home.empty()) {
    for (const char* v : kPythonVersions) {
      paths.push_back(home + "/.local/lib/python" + v + tail);
    }
    for (const char* v : kPythonVersions) {
      paths.push_back(home + "/.local/pipx/venvs/ansible/lib/python" + v + tail);
    }
    for (const char* v : kPythonVersions) {
      for (const char* conda : {"/anaconda3", "/miniconda3", "/miniforge3"}) {
        paths.push_back(home + conda + "/lib/python" + v + tail);
      }
    }
    for (const char* e : kEnvDirs) {
      for (const char* v : kPythonVersions) {
        paths.push_back(home + "/" + e + "/lib/python" + v + tail);
      }
    }
  }
  for (const char* v : kPythonVersions) {
    paths.push_back(std::string("/usr/local/lib/python") + v + tail);
    paths.push_back(std::string("/usr/local/lib/python") + v +
                    "/dist-packages/ansible/plugins/callback");
  }
  paths.push_back("/usr/lib/python3/dist-packages/ansible/plugins/callback");
  for (const char* v : kPythonVersions) {
    paths.push_back(std::string("/usr/lib/python") + v + "/dist-packages/ansible/plugins/callback");
    paths.push_back(std::string("/usr/lib/python") + v + tail);
  }
  paths.push_back("/usr/share/ansible/plugins/callback");
  for (const char* v : kPythonVersions) {
    for (const char* conda : {"/opt/conda", "/opt/anaconda3", "/opt/miniconda3"}) {
      paths.push_back(std::string(conda) + "/lib/python" + v + tail);
    }
  }
  return paths;
}

std::string detectCallbackDir(const std::string& python_bin, const std::string& ansible_bin,
                              const std::string& home) {
  if (!python_bin.empty()) {
    if (std::string dir = callbackDirFromPython(python_bin); !dir.empty()) return dir;
  }
  if (std::string dir = callbackDirFromAnsibleConfig(ansible_bin); !dir.empty()) return dir;
  if (!home.empty()) {
    for (const std::string& root :
         {home + "/.local/lib", home + "/.local/pipx/venvs/ansible/lib"}) {
      if (std::string dir = walkForCallbackDir(root); !dir.empty()) return dir;
    }
  }
  for (const char* root : {"/usr/local/lib", "/usr/lib"}) {
    if (std::string dir = walkForCallbackDir(root); !dir.empty()) return dir;
  }
  for (const std::string& path : buildKnownCallbackPaths(home)) {
    if (dirExists(path) && NamedPathUsable(path, std::nullopt)) return path;
  }
  // Nothing found: the plugin gets a directory of the tool's own, which setup then names in
  // ansible.cfg.
  const std::string fallback(kFallbackCallbackDir);
  (void)fs::MkdirAll(fallback, 0755);
  return fallback;
}

}  // namespace quillmar::setup
