// Test-only driver of the detectors: the end-to-end suite runs it inside the sandbox, where
// the fixed paths detection reads are throwaway, and reads the JSON object it prints.
//
//   detect_probe [--limit-ms N] WHAT [ARG...]
//
// WHAT is one of: system, real-user, ansible-user, distro, package-manager, systemd, cron,
// install-method BIN HOME, ansible-bin HOME, version BIN HOME, python HOME, cfg HOME,
// callback-dir PYTHON BIN HOME, from-python PYTHON, from-config BIN, walk ROOT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "setup/detect.h"
#include "setup/internal.h"
#include "setup/probe.h"

namespace {

using quillmar::json::Writer;
namespace setup = quillmar::setup;

// Writes each SystemInfo field under its member name as the key, so the suite can check the whole
// detection result from a single object.
void System(Writer& w) {
  const setup::SystemInfo info = setup::DetectSystem();
  w.Key("Distro").String(info.Distro);
  w.Key("DistroVersion").String(info.DistroVersion);
  w.Key("PackageManager").String(info.PackageManager);
  w.Key("HasSystemd").Bool(info.HasSystemd);
  w.Key("HasCron").Bool(info.HasCron);
  w.Key("PythonBin").String(info.PythonBin);
  w.Key("AnsibleBin").String(info.AnsibleBin);
  w.Key("AnsibleVersion").String(info.AnsibleVersion);
  w.Key("InstallMethod").String(info.InstallMethod);
  w.Key("CallbackDir").String(info.CallbackDir);
  w.Key("AnsibleCfgPath").String(info.AnsibleCfgPath);
  w.Key("RealUser").String(info.RealUser);
  w.Key("RealHome").String(info.RealHome);
}

// Exit status 2 separates a usage error from a probe result (0); nothing is written to standard
// output in that case.
int Usage() {
  std::fputs("usage: detect_probe [--limit-ms N] WHAT [ARG...]\n", stderr);
  return 2;
}

}  // namespace

// An optional "--limit-ms N" prefix is consumed first, then WHAT picks a single branch, and every
// branch writes its keys into one JSON object that is printed as a single line.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--limit-ms") {
    // atoll gives 0 for text that is not a number, so "--limit-ms x" sets a limit of 0 ms; a lone
    // "--limit-ms" with nothing after it becomes WHAT and ends in Usage.
    setup::SetProbeTimeLimit(std::chrono::milliseconds(std::atoll(args[1].c_str())));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string what = args[0];
  // A missing position yields an empty string rather than an error, so "cfg" with no HOME calls
  // detectAnsibleCfg with "".
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };

  Writer w;
  w.BeginObject();
  if (what == "system") {
    System(w);
  } else if (what == "real-user") {
    const auto user = setup::detectRealUser();
    w.Key("Name").String(user.Name).Key("Home").String(user.Home);
  } else if (what == "ansible-user") {
    // When no entry is found, no keys are written and the driver prints "{}".
    if (const auto entry = setup::findAnsibleUser()) {
      // The uid is written as text, not as a JSON number.
      w.Key("Uid").String(std::to_string(entry->uid)).Key("Name").String(entry->name);
      w.Key("Home").String(entry->home);
    }
  } else if (what == "distro") {
    const auto distro = setup::detectDistro();
    w.Key("Name").String(distro.Name).Key("Version").String(distro.Version);
  } else if (what == "package-manager") {
    w.Key("Result").String(setup::detectPackageManager());
  } else if (what == "systemd") {
    w.Key("Result").Bool(setup::detectSystemd());
  } else if (what == "cron") {
    w.Key("Result").Bool(setup::detectCron());
  } else if (what == "install-method") {
    w.Key("Result").String(setup::detectAnsibleInstallMethod(arg(1), arg(2)));
  } else if (what == "ansible-bin") {
    w.Key("Result").String(setup::detectAnsibleBin(arg(1)));
  } else if (what == "version") {
    const auto v = setup::parseAnsibleVersion(arg(1), arg(2));
    w.Key("Version").String(v.Version).Key("ModuleLocation").String(v.ModuleLocation);
    w.Key("PythonBin").String(v.PythonBin).Key("AnsibleCfgPath").String(v.AnsibleCfgPath);
  } else if (what == "python") {
    w.Key("Result").String(setup::detectPythonBin(arg(1)));
  } else if (what == "cfg") {
    w.Key("Result").String(setup::detectAnsibleCfg(arg(1)));
  } else if (what == "callback-dir") {
    w.Key("Result").String(setup::detectCallbackDir(arg(1), arg(2), arg(3)));
  } else if (what == "from-python") {
    w.Key("Result").String(setup::callbackDirFromPython(arg(1)));
  } else if (what == "from-config") {
    w.Key("Result").String(setup::callbackDirFromAnsibleConfig(arg(1)));
  } else if (what == "walk") {
    w.Key("Result").String(setup::walkForCallbackDir(arg(1)));
  } else {
    // Returning here skips EndObject and the printf, so an unknown WHAT leaves standard output
    // empty.
    return Usage();
  }
  w.EndObject();
  std::printf("%s\n", w.str().c_str());
  return 0;
}
