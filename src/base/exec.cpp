#include "base/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quillmar::exec {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

bool MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> BuildEnv(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : command.env) replaced = replaced || k == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : command.env) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return "unknown wait status " + std::to_string(status);
}

// Writes what it can of `data` without blocking; false when the reader is gone.
bool FeedSome(int fd, std::string_view& data) {
  const ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), 65536));
  if (n > 0) {
    data.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Restores SIGPIPE's disposition when a run ends: writing to a child that stopped reading
// must be an error on that pipe, not the end of the tool.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* path_env = std::getenv("PATH");
  const std::string_view path = path_env != nullptr ? path_env : "";
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

Outcome Run(const Command& command) {
  Outcome outcome;
  const std::string path = LookPath(command.program);
  if (path.empty()) {
    if (command.program.find('/') == std::string::npos) {
      outcome.error =
          MakeError("exec: \"" + command.program + "\": executable file not found in $PATH");
      return outcome;
    }
    // A path: let execve report why (missing, a directory, not executable).
  }
  const std::string& exec_path = path.empty() ? command.program : path;

  std::vector<std::string> argv_store;
  argv_store.push_back(command.program);
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = BuildEnv(command);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in, out, err, report;
  const bool capture_out = command.stdout_mode == Output::kCapture;
  const bool capture_err = command.stderr_mode == Output::kCapture;
  const bool merge = command.stderr_mode == Output::kMerge;
  const bool feed = command.stdin_mode == Input::kText;
  if ((feed && !MakePipe(in)) || ((capture_out || merge) && !MakePipe(out)) ||
      (capture_err && !MakePipe(err)) || !MakePipe(report)) {
    outcome.error = MakeError(std::string("pipe: ") + std::strerror(errno));
    return outcome;
  }
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) {
    outcome.error = MakeError(std::string("open /dev/null: ") + std::strerror(errno));
    return outcome;
  }
  const std::vector<gid_t> groups = command.user ? command.user->groups : std::vector<gid_t>{};
  const bool own_group = command.timeout.count() > 0;

  IgnoreSigpipe sigpipe_guard;
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.error = MakeError(std::string("fork: ") + std::strerror(errno));
    return outcome;
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls from here to exec.
    auto fail = [&](int e) {
      (void)!::write(report.write.get(), &e, sizeof e);
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (own_group) ::setpgid(0, 0);
    auto place = [&](int from, int to) {
      if (::dup2(from, to) < 0) fail(errno);
    };
    if (command.stdin_mode == Input::kEmpty) place(null_fd.get(), 0);
    if (feed) place(in.read.get(), 0);
    if (capture_out || merge) place(out.write.get(), 1);
    if (command.stdout_mode == Output::kDiscard) place(null_fd.get(), 1);
    if (capture_err) place(err.write.get(), 2);
    if (merge) place(out.write.get(), 2);
    if (command.stderr_mode == Output::kDiscard) place(null_fd.get(), 2);
    if (command.user) {
      if (::setgroups(groups.size(), groups.data()) != 0) fail(errno);
      if (::setgid(command.user->gid) != 0) fail(errno);
      if (::setuid(command.user->uid) != 0) fail(errno);
    }
    if (!command.dir.empty() && ::chdir(command.dir.c_str()) != 0) fail(errno);
    ::execve(exec_path.c_str(), argv.data(), envp.data());
    fail(errno);
  }

  // The parent keeps only its own ends.
  in.read.Close();
  out.write.Close();
  err.write.Close();
  report.write.Close();
  null_fd.Close();
  if (own_group) ::setpgid(pid, pid);  // also from here, so the group exists before a kill

  int child_errno = 0;
  ssize_t reported;
  do {
    reported = ::read(report.read.get(), &child_errno, sizeof child_errno);
  } while (reported < 0 && errno == EINTR);
  const bool start_failed = reported == static_cast<ssize_t>(sizeof child_errno);
  report.read.Close();

  const auto deadline = Clock::now() + command.timeout;
  auto remaining_ms = [&]() -> int {
    if (!own_group) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };

  std::string_view to_feed = command.stdin_text;
  if (feed) {
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    if (to_feed.empty() || start_failed) in.write.Close();
  }
  bool expired = false;
  char buf[65536];
  while (!start_failed && (out.read || err.read || in.write)) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.read) idx_out = n, fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read) idx_err = n, fds[n++] = {err.read.get(), POLLIN, 0};
    if (in.write) idx_in = n, fds[n++] = {in.write.get(), POLLOUT, 0};
    const int timeout = remaining_ms();
    if (own_group && timeout == 0) {
      expired = true;
      break;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline is checked at the top
    auto drain = [&](int idx, Pipe& p, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t got = ::read(p.read.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.read.Close();
      }
    };
    drain(idx_out, out, outcome.out);
    drain(idx_err, err, outcome.err);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      if (!FeedSome(in.write.get(), to_feed) || to_feed.empty()) in.write.Close();
    }
  }
  in.write.Close();
  out.read.Close();
  err.read.Close();

  if (expired) ::kill(-pid, SIGKILL);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, own_group && !expired ? WNOHANG : 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    // Still running after its pipes closed: wait until the deadline, then kill it.
    if (remaining_ms() == 0) {
      expired = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    ::usleep(5000);
  }
  if (expired) ::kill(-pid, SIGKILL);  // what is left of the group, grandchildren included

  if (start_failed) {
    outcome.error = MakeError("fork/exec " + exec_path + ": " + std::strerror(child_errno));
    outcome.error->sys_errno = child_errno;
    return outcome;
  }
  outcome.started = true;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.timed_out = expired;
  if (expired) {
    const auto secs = std::chrono::duration<double>(command.timeout).count();
    char num[32];
    std::snprintf(num, sizeof num, "%g", secs);
    outcome.error =
        MakeError(std::string("timed out after ") + num + "s (" + ExitText(status) + ")");
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.error = MakeError(ExitText(status));
  }
  return outcome;
}

}  // namespace quillmar::exec
