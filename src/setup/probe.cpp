#include "setup/probe.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/exec.h"
#include "base/fs.h"

namespace quillmar::setup {

namespace {

// A probe that never ends must not hold the wizard up for ever; a real Ansible answers
// "--version" within a few seconds even on a slow node.
std::chrono::milliseconds g_limit{30000};

// The first owner other than root of `path` or of a directory above it, by lstat.
Result<std::optional<uid_t>> OwnerAlong(const std::string& path) {
  for (std::string p = path;; p = fs::ParentPath(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Fail("cannot examine " + p);
    if (st.st_uid != 0) return std::optional<uid_t>(st.st_uid);
    if (p == "/") break;
  }
  return std::optional<uid_t>();
}

struct Runner {
  std::optional<exec::Identity> user;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Who the probe runs as; an error when it must not run at all.
Result<Runner> RunnerFor(const std::string& path) {
  Runner runner;
  auto owner = foreignOwner(path);
  if (!owner) return Fail(owner.error());
  if (!*owner) return runner;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(**owner, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Fail("no user entry for the owner of " + path);
  }
  exec::Identity id{pw.pw_uid, pw.pw_gid, {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      return Fail("cannot list the groups of " + std::string(pw.pw_name));
    }
  }
  groups.resize(static_cast<std::size_t>(count));
  id.groups = std::move(groups);
  runner.user = std::move(id);
  runner.env = {{"HOME", std::string(pw.pw_dir)},
                {"USER", std::string(pw.pw_name)},
                {"LOGNAME", std::string(pw.pw_name)}};
  return runner;
}

std::optional<exec::Outcome> Probe(const std::string& path, const std::vector<std::string>& args,
                                   ProbeKind kind, exec::Output out) {
  auto runner = RunnerFor(path);
  if (!runner) return std::nullopt;
  exec::Command command;
  command.program = path;
  command.args = args;
  command.stdin_mode = exec::Input::kEmpty;
  command.stdout_mode = out;
  command.stderr_mode = out;  // captured apart and dropped, or discarded
  command.timeout = g_limit;
  command.user = runner->user;
  command.env = runner->env;
  if (kind == ProbeKind::kInterpreter) {
    command.dir = "/";
    command.env.emplace_back("PYTHONSAFEPATH", "1");
  }
  return exec::Run(command);
}

}  // namespace

std::chrono::milliseconds probeTimeLimit() { return g_limit; }
void setProbeTimeLimit(std::chrono::milliseconds limit) { g_limit = limit; }

Result<std::optional<uid_t>> foreignOwner(const std::string& path) {
  if (::geteuid() != 0) return std::optional<uid_t>();
  std::string named = path;
  if (named.empty() || named.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail("cannot determine the working directory");
    named = std::string(cwd) + "/" + path;
  }
  auto owner = OwnerAlong(named);
  if (!owner || *owner) return owner;
  char* real = ::realpath(named.c_str(), nullptr);
  if (real == nullptr) return Fail("cannot resolve " + named);
  const std::string resolved(real);
  std::free(real);
  return OwnerAlong(resolved);
}

std::optional<std::string> runProbe(const std::string& path, const std::vector<std::string>& args,
                                    ProbeKind kind) {
  auto outcome = Probe(path, args, kind, exec::Output::kCapture);
  if (!outcome || !outcome->ok()) return std::nullopt;
  return std::move(outcome->out);
}

bool runQuietProbe(const std::string& path, const std::vector<std::string>& args) {
  auto outcome = Probe(path, args, ProbeKind::kProgram, exec::Output::kDiscard);
  return outcome && outcome->ok();
}

}  // namespace quillmar::setup
