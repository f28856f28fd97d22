/*
 * Fills a SystemInfo by running the detectors in a fixed order, where later steps read what
 * earlier ones found. The Ansible executable is found first, because its version output supplies
 * the version, the interpreter, the ansible.cfg path and the module location. Each of the last
 * three is searched for separately only when that output left it empty.
 */
#include "setup/detect.h"

#include "base/fs.h"
#include "setup/internal.h"

namespace quillmar::setup {

SystemInfo DetectSystem() {
  SystemInfo info;
  const UserAndHome user = detectRealUser();
  info.RealUser = user.Name;
  info.RealHome = user.Home;
  const std::string& home = info.RealHome;

  const DistroInfo distro = detectDistro();
  info.Distro = distro.Name;
  info.DistroVersion = distro.Version;
  info.PackageManager = detectPackageManager();
  info.HasSystemd = detectSystemd();
  info.HasCron = detectCron();

  info.AnsibleBin = detectAnsibleBin(home);
  const AnsibleVersionInfo version = parseAnsibleVersion(info.AnsibleBin, home);
  info.AnsibleVersion = version.Version;
  info.PythonBin = version.PythonBin;
  info.AnsibleCfgPath = version.AnsibleCfgPath;

  // A module location such as /usr/lib/python3/dist-packages/ansible gives
  // /usr/lib/python3/dist-packages/ansible/plugins/callback, which is used only if that directory
  // exists.
  if (!version.ModuleLocation.empty()) {
    const std::string dir = fs::JoinPath(version.ModuleLocation, "plugins/callback");
    if (dirExists(dir)) info.CallbackDir = dir;
  }
  // Only the interpreter that the version output named is known here: the interpreter
  // search below comes after the callback directory search.
  if (info.CallbackDir.empty())
    info.CallbackDir = detectCallbackDir(info.PythonBin, info.AnsibleBin, home);
  // detectAnsibleCfg never returns empty, so after this line the field always holds a path.
  if (info.AnsibleCfgPath.empty()) info.AnsibleCfgPath = detectAnsibleCfg(home);
  if (info.PythonBin.empty()) info.PythonBin = detectPythonBin(home);
  // The label comes only from the text of the executable's path, so an empty AnsibleBin yields
  // "not found".
  info.InstallMethod = detectAnsibleInstallMethod(info.AnsibleBin, home);
  return info;
}

}  // namespace quillmar::setup
