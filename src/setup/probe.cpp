#include "setup/probe.h"

#include "base/exec.h"
#include "setup/owner.h"

namespace quillmar::setup {

namespace {

// A probe that never ends must not hold the wizard up for ever; a real Ansible answers
// "--version" within a few seconds even on a slow node.
std::chrono::milliseconds g_limit{30000};

struct Runner {
  std::string program;  // the checked path, every element of it resolved
  std::optional<exec::Identity> user;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// What runs and as whom; an error when it must not run at all. The program run is the file
// that was judged, with its interpreter: a link on the way that changes after the check
// cannot swap it.
Result<Runner> RunnerFor(const std::string& path) {
  Runner runner;
  auto acting = ActingForProgram(path);
  if (!acting) return Fail(acting.error());
  runner.program = acting->resolved;
  if (!acting->user) return runner;
  const user::Account& account = acting->user->account;
  runner.user = acting->user->id;
  runner.env = {{"HOME", account.home}, {"USER", account.name}, {"LOGNAME", account.name}};
  return runner;
}

std::optional<exec::Outcome> Probe(const std::string& path, const std::vector<std::string>& args,
                                   ProbeKind kind, exec::Output out,
                                   std::optional<uid_t>* ran_as = nullptr) {
  auto runner = RunnerFor(path);
  if (!runner) return std::nullopt;
  if (ran_as != nullptr && runner->user) *ran_as = runner->user->uid;
  exec::Command command;
  command.program = runner->program;
  command.argv0 = path;
  command.args = args;
  command.stdin_mode = exec::Input::kEmpty;
  command.stdout_mode = out;
  command.stderr_mode = out;  // captured apart and dropped, or discarded
  command.timeout = g_limit;
  command.user = runner->user;
  command.env = runner->env;
  if (kind == ProbeKind::kInterpreter) {
    // By count rather than from the literal "/", which g++ 12 inlines here into a copy it
    // wrongly warns about (-Wrestrict).
    command.dir.assign(1, '/');
    command.env.emplace_back("PYTHONSAFEPATH", "1");
  }
  return exec::Run(command);
}

}  // namespace

std::chrono::milliseconds ProbeTimeLimit() { return g_limit; }
void SetProbeTimeLimit(std::chrono::milliseconds limit) { g_limit = limit; }

std::optional<std::string> RunProbe(const std::string& path, const std::vector<std::string>& args,
                                    ProbeKind kind, std::optional<uid_t>* ran_as) {
  if (ran_as != nullptr) ran_as->reset();
  auto outcome = Probe(path, args, kind, exec::Output::kCapture, ran_as);
  if (!outcome || !outcome->ok()) return std::nullopt;
  return std::move(outcome->out);
}

bool RunQuietProbe(const std::string& path, const std::vector<std::string>& args) {
  auto outcome = Probe(path, args, ProbeKind::kProgram, exec::Output::kDiscard);
  return outcome && outcome->ok();
}

}  // namespace quillmar::setup
