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

#include "base/env.h"
#include "base/fd.h"

extern char** environ;

namespace quillmar::exec {

namespace {

using Clock = std::chrono::steady_clock;

// The file execve is given: the program found on PATH, or a path as it was given (execve
// then reports why it cannot run it: missing, a directory, not executable).
Result<std::string> ProgramPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = LookPath(program);
  if (path.empty()) return Fail("exec: \"" + program + "\": executable file not found in $PATH");
  return path;
}

// Texts with the null-terminated array of pointers to them that execve takes, made before
// the fork: the child must not allocate. Neither copied nor moved, so the pointers hold.
struct CStrings {
  explicit CStrings(std::vector<std::string> texts) : store(std::move(texts)) {
    for (auto& t : store) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;

  std::vector<std::string> store;
  std::vector<char*> pointers;
};

std::vector<std::string> ArgvOf(const Command& command) {
  std::vector<std::string> argv;
  argv.push_back(command.argv0.empty() ? command.program : command.argv0);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return argv;
}

// What a program run as another user gets of our environment: the search path, the locale
// and what the command names. The rest (credentials exported in root's shell, our HOME, a
// proxy with its password) is ours alone.
bool PassesToAnotherUser(std::string_view key, const Command& command) {
  return key == "PATH" || key == "LANG" || key == "LANGUAGE" || key.starts_with("LC_") ||
         std::ranges::find(command.pass_env, key) != command.pass_env.end();
}

// Our environment, or for another user the part of it that user may have, with the
// command's changes: a changed key leaves its old entry out, a set key is added at the end.
std::vector<std::string> EnvOf(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    if (command.user && !PassesToAnotherUser(key, command)) continue;
    bool replaced = false;
    for (const auto& [k, v] : command.env) replaced = replaced || k == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : command.env) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

bool Feeds(const Command& c) { return c.stdin_mode == Input::kText; }
bool NeedsOutPipe(const Command& c) {
  return c.stdout_mode == Output::kCapture || c.stderr_mode == Output::kMerge;
}
bool NeedsErrPipe(const Command& c) { return c.stderr_mode == Output::kCapture; }
// With a time limit the child leads a process group of its own, so that the whole group can
// be killed at the deadline.
bool OwnGroup(const Command& c) { return c.timeout.count() > 0; }
// Whom a kill reaches: the child's process group when it leads one (with a time limit, or as
// another user's program, which leads its own session), else the child alone; its children
// then meet a closed pipe at their next write.
pid_t KillTarget(const Command& c, pid_t pid) { return OwnGroup(c) || c.user ? -pid : pid; }

// A program run as another user is given none of our standard streams: our input may be the
// terminal at which root types (a terminal descriptor reads and writes, whichever stream it
// was given as), and text fed through a pipe is ours too.
Status CheckStreamsFor(const Command& c, const std::string& path) {
  if (!c.user) return {};
  if (c.stdin_mode != Input::kEmpty || c.stdout_mode == Output::kInherit ||
      c.stderr_mode == Output::kInherit) {
    return Fail("exec " + path + ": a program run as uid " + std::to_string(c.user->uid) +
                " gets none of our standard streams");
  }
  return {};
}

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

// The descriptors of one run, all closed on exec. A stream's pipe exists only when the
// command feeds or captures that stream; `report` carries the child's errno to us when it
// cannot start the program, and is closed unwritten by a successful exec.
struct Channels {
  Pipe in, out, err, report;
  Fd null;  // the null device, for streams that are empty or discarded
};

Status OpenChannels(const Command& command, Channels& ch) {
  if ((Feeds(command) && !MakePipe(ch.in)) || (NeedsOutPipe(command) && !MakePipe(ch.out)) ||
      (NeedsErrPipe(command) && !MakePipe(ch.err)) || !MakePipe(ch.report)) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  ch.null = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!ch.null) return Fail(std::string("open /dev/null: ") + std::strerror(errno));
  return {};
}

// The child from the fork to the program: only async-signal-safe calls. A step that fails
// sends its errno through the report pipe and ends the child.
[[noreturn]] void BecomeProgram(const Command& command, const Channels& ch, const char* path,
                                char* const* argv, char* const* envp) {
  auto fail = [&](int e) {
    (void)!::write(ch.report.write.get(), &e, sizeof e);
    ::_exit(127);
  };
  // The program starts with SIGPIPE as the system sets it, not as we ignore it during a run.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (command.user) {
    // A session of its own, before it becomes the user: no controlling terminal, so the
    // user's program can neither open /dev/tty nor push keystrokes into root's terminal
    // (TIOCSTI works only on one's controlling terminal), and it leads its own group.
    if (::setsid() < 0) fail(errno);
  } else if (OwnGroup(command)) {
    ::setpgid(0, 0);
  }
  auto place = [&](const Fd& from, int to) {
    if (::dup2(from.get(), to) < 0) fail(errno);
  };
  const bool merge = command.stderr_mode == Output::kMerge;
  if (command.stdin_mode == Input::kEmpty) place(ch.null, 0);
  if (Feeds(command)) place(ch.in.read, 0);
  if (NeedsOutPipe(command)) place(ch.out.write, 1);
  if (command.stdout_mode == Output::kDiscard) place(ch.null, 1);
  if (NeedsErrPipe(command)) place(ch.err.write, 2);
  if (merge) place(ch.out.write, 2);
  if (command.stderr_mode == Output::kDiscard) place(ch.null, 2);
  if (const auto& user = command.user) {
    // Ours are closed on exec already. This stops the descriptors we inherited without
    // close-on-exec from the shell, script or service that started us (a root-only file its
    // script left open on fd 7, say), and any a library opened so.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    if (::setgroups(user->groups.size(), user->groups.data()) != 0) fail(errno);
    if (::setgid(user->gid) != 0) fail(errno);
    if (::setuid(user->uid) != 0) fail(errno);
  }
  if (!command.dir.empty() && ::chdir(command.dir.c_str()) != 0) fail(errno);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);  // not reached: fail ends the child
}

// After the fork the parent keeps only its own ends: the child's ends closed here are what
// lets a read see the end of the child's output.
void KeepParentEnds(Channels& ch) {
  ch.in.read.Close();
  ch.out.write.Close();
  ch.err.write.Close();
  ch.report.write.Close();
  ch.null.Close();
}

// The child's errno when it could not start the program; 0 once exec closed the report pipe.
int ReadStartReport(Fd& report) {
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  report.Close();
  return got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
}

// The end of a run's time limit; without a limit it never comes.
struct Deadline {
  bool set = false;
  Clock::time_point at;

  // What poll takes as its time limit: -1 without a limit, 0 once the deadline has passed.
  int RemainingMs() const {
    if (!set) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  }
  bool Passed() const { return set && RemainingMs() == 0; }
};

// Writes what it can of `data` without blocking; false when the reader is gone.
bool FeedSome(int fd, std::string_view& data) {
  const ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), 65536));
  if (n > 0) {
    data.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Why the exchange with the child stopped.
enum class Stop {
  kEnded,     // every pipe was closed
  kDeadline,  // the time limit passed
  kTooMuch,   // the captured output passed kMaxCapturedBytes
};

// Reads what is there into `into` while the run's captured output stays within `room`; closes
// the pipe at its end or on an error. False, with nothing kept of this read, when it would
// pass the bound.
bool DrainSome(Fd& pipe, std::string& into, std::size_t& room) {
  char buf[65536];
  const ssize_t got = ::read(pipe.get(), buf, sizeof buf);
  if (got > 0) {
    if (static_cast<std::size_t>(got) > room) return false;
    room -= static_cast<std::size_t>(got);
    into.append(buf, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    pipe.Close();
  }
  return true;
}

// Feeds standard input and drains both output pipes together, so that a child blocked on
// one of them cannot block us, until every pipe is closed, the deadline passes (a grandchild
// may hold a pipe open for ever) or the captured output passes its bound (then what was
// captured is dropped, its memory released). Our ends stay open: see EndExchange.
Stop Exchange(Channels& ch, std::string_view to_feed, const Deadline& deadline, Outcome& outcome) {
  if (ch.in.write) {
    ::fcntl(ch.in.write.get(), F_SETFL, O_NONBLOCK);
    if (to_feed.empty()) ch.in.write.Close();
  }
  Stop stop = Stop::kEnded;
  std::size_t room = kMaxCapturedBytes;
  while (ch.out.read || ch.err.read || ch.in.write) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (ch.out.read) idx_out = n, fds[n++] = {ch.out.read.get(), POLLIN, 0};
    if (ch.err.read) idx_err = n, fds[n++] = {ch.err.read.get(), POLLIN, 0};
    if (ch.in.write) idx_in = n, fds[n++] = {ch.in.write.get(), POLLOUT, 0};
    const int timeout = deadline.RemainingMs();
    if (deadline.set && timeout == 0) {
      stop = Stop::kDeadline;
      break;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline is checked at the top
    if ((idx_out >= 0 && fds[idx_out].revents != 0 && !DrainSome(ch.out.read, outcome.out, room)) ||
        (idx_err >= 0 && fds[idx_err].revents != 0 && !DrainSome(ch.err.read, outcome.err, room))) {
      stop = Stop::kTooMuch;
      std::string().swap(outcome.out);
      std::string().swap(outcome.err);
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      if (!FeedSome(ch.in.write.get(), to_feed) || to_feed.empty()) ch.in.write.Close();
    }
  }
  return stop;
}

// Kills a run that was stopped, then closes our ends of its pipes: killed first, the child
// dies of the kill, not of the closed pipe it was writing to (which it may ignore); what its
// own children still write then meets a closed pipe.
void EndExchange(Channels& ch, pid_t target, Stop stop) {
  if (stop != Stop::kEnded) ::kill(target, SIGKILL);
  ch.in.write.Close();
  ch.out.read.Close();
  ch.err.read.Close();
}

// Waits for the child and returns its wait status. With a time limit, a child that closed
// its pipes but runs on is killed through `target` (see KillTarget) once the deadline
// passes, and `stop` becomes kDeadline. A group that was killed (then or by EndExchange) is
// killed again after the wait, for what is left of it, grandchildren included (a lone pid is
// not: once reaped it may be another process's).
int Reap(pid_t pid, pid_t target, const Deadline& deadline, Stop& stop) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, deadline.set && stop == Stop::kEnded ? WNOHANG : 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    // Still running after its pipes closed: wait until the deadline, then kill it.
    if (deadline.Passed()) {
      stop = Stop::kDeadline;
      ::kill(target, SIGKILL);
      continue;
    }
    ::usleep(5000);
  }
  if (stop != Stop::kEnded && target < 0) ::kill(target, SIGKILL);
  return status;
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

// The outcome of a program that started: its status, and the error for a run that was
// stopped or anything but exit status 0.
void Conclude(int status, Stop stop, std::chrono::milliseconds timeout, Outcome& outcome) {
  outcome.started = true;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.timed_out = stop == Stop::kDeadline;
  if (stop == Stop::kDeadline) {
    const auto secs = std::chrono::duration<double>(timeout).count();
    char num[32];
    std::snprintf(num, sizeof num, "%g", secs);
    outcome.error =
        MakeError(std::string("timed out after ") + num + "s (" + ExitText(status) + ")");
  } else if (stop == Stop::kTooMuch) {
    outcome.error = MakeError("output larger than " + std::to_string(kMaxCapturedBytes >> 20) +
                              " MiB (" + ExitText(status) + ")");
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.error = MakeError(ExitText(status));
  }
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

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> PathEntries(std::string_view path) {
  std::vector<std::string> entries;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    entries.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return entries;
}

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  for (std::string candidate : PathEntries(env::Get("PATH"))) {
    if (candidate.empty() || candidate.front() != '/') continue;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

Outcome Run(const Command& command) {
  Outcome outcome;
  const auto path = ProgramPath(command.program);
  if (!path) {
    outcome.error = path.error();
    return outcome;
  }
  if (auto streams = CheckStreamsFor(command, *path); !streams) {
    outcome.error = streams.error();
    return outcome;
  }
  const CStrings argv(ArgvOf(command));
  const CStrings envp(EnvOf(command));
  Channels ch;
  if (auto opened = OpenChannels(command, ch); !opened) {
    outcome.error = opened.error();
    return outcome;
  }

  IgnoreSigpipe sigpipe_guard;
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.error = MakeError(std::string("fork: ") + std::strerror(errno));
    return outcome;
  }
  if (pid == 0) {
    BecomeProgram(command, ch, path->c_str(), argv.pointers.data(), envp.pointers.data());
  }
  KeepParentEnds(ch);
  // Also from here, so that the group exists before a kill; not for a child that starts its
  // own session, which it could no longer do once it leads a group. (A kill comes only after
  // the start report, that is after the child's setsid or exec.)
  if (OwnGroup(command) && !command.user) ::setpgid(pid, pid);

  const int start_errno = ReadStartReport(ch.report.read);
  const Deadline deadline{OwnGroup(command), Clock::now() + command.timeout};
  Stop stop = start_errno == 0 ? Exchange(ch, command.stdin_text, deadline, outcome) : Stop::kEnded;
  const pid_t target = KillTarget(command, pid);
  EndExchange(ch, target, stop);
  const int status = Reap(pid, target, deadline, stop);
  if (start_errno != 0) {
    outcome.error = MakeError("fork/exec " + *path + ": " + std::strerror(start_errno));
    outcome.error->sys_errno = start_errno;
    return outcome;
  }
  Conclude(status, stop, command.timeout, outcome);
  return outcome;
}

}  // namespace quillmar::exec
