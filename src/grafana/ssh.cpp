#include "grafana/ssh.h"

#include <unistd.h>

#include "base/exec.h"
#include "base/term.h"
#include "base/text.h"

namespace quillmar::grafana {

namespace {

// Prints the remote distribution's ID; an empty line when the host has no os-release.
constexpr const char* kOSProbe = "cat /etc/os-release | grep '^ID=' | cut -d= -f2 | tr -d '\"'";

}  // namespace

std::vector<std::string> buildSSHArgs(const config::Config& cfg) {
  // accept-new, not "no": the first contact records the host's key without a question, and
  // a host that later answers with another key is refused instead of receiving a root
  // install session.
  std::vector<std::string> args = {"-o", "StrictHostKeyChecking=accept-new", "-o",
                                   "ConnectTimeout=15"};
  if (!cfg.LokiSSHKey.empty()) {
    args.push_back("-i");
    args.push_back(cfg.LokiSSHKey);
  }
  if (!cfg.LokiSSHPort.empty() && cfg.LokiSSHPort != "22") {
    args.push_back("-p");
    args.push_back(cfg.LokiSSHPort);
  }
  const std::string user = cfg.LokiSSHUser.empty() ? "ec2-user" : cfg.LokiSSHUser;
  args.push_back(user + "@" + cfg.LokiSSHHost);
  return args;
}

Result<std::string> sshRun(const std::vector<std::string>& args,
                           const std::string& remote_command) {
  exec::Command cmd;
  cmd.program = "ssh";
  cmd.args = args;
  cmd.args.push_back(remote_command);
  cmd.stdin_mode = exec::Input::kInherit;
  cmd.stdout_mode = exec::Output::kCapture;
  cmd.stderr_mode = exec::Output::kCapture;
  exec::Outcome outcome = exec::Run(cmd);
  if (!outcome.ok()) {
    // ssh's error output is the remote side's text, defused where the error is printed.
    return Fail("ssh command failed: " + outcome.error->message + "\nstderr: " + outcome.err);
  }
  return std::move(outcome.out);
}

Status sshInstallLoki(const config::Config& cfg) {
  const std::vector<std::string> args = buildSSHArgs(cfg);
  Result<std::string> os = sshRun(args, kOSProbe);
  if (!os) return Fail(Wrap("could not detect remote OS", os.error()));
  term::Out("  → Remote OS: " + term::ForStdout(text::TrimSpace(*os), term::kOneLine) + "\n");
  if (Result<std::string> run = sshRun(args, buildInstallScript()); !run) {
    return Fail(run.error());
  }
  return {};
}

}  // namespace quillmar::grafana
