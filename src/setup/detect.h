// Detection of the control node: on whose behalf the tool runs, the distribution, the init
// system, and where Ansible, its interpreter, its ansible.cfg and its callback directory are.
// Detection prints nothing and never fails: a probe that fails counts as not found.
#pragma once

#include <string>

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

}  // namespace quillmar::setup
