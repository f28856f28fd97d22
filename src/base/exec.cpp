#include "base/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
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

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The command's changes to the environment, with root's own HOME first for a program that
// runs as root: the HOME we were given may be the invoking user's (`sudo -E`), and what a
// program of root's creates under HOME (Ansible's ~/.ansible/tmp) would then be root's, in
// that user's home. Without an entry for root in the user database it gets no HOME at all.
// A HOME that the caller sets or removes wins.
EnvChanges ChangesOf(const Command& command) {
  EnvChanges changes;
  const bool sets_home =
      std::ranges::any_of(command.env, [](const auto& change) { return change.first == "HOME"; });
  if (!command.user && ::geteuid() == 0 && !sets_home) {
    auto root = user::ByUid(0);
    changes.emplace_back("HOME", root ? std::optional(root->home) : std::nullopt);
  }
  changes.insert(changes.end(), command.env.begin(), command.env.end());
  return changes;
}

// Our environment, or for another user the part of it that user may have, with the
// command's changes: a changed key leaves its old entry out, a set key is added at the end.
std::vector<std::string> EnvOf(const Command& command) {
  const EnvChanges changes = ChangesOf(command);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    if (command.user && !PassesToAnotherUser(key, command)) continue;
    bool replaced = false;
    for (const auto& [k, v] : changes) replaced = replaced || k == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : changes) {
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
pid_t KillTarget(const Command& c, pid_t pid) { return (OwnGroup(c) || c.user) ? -pid : pid; }

// Kills the child through `target`, and the child itself too: before its setsid or setpgid
// the group it will lead does not exist yet. The child is not reaped before this (it is our
// child still, at worst a zombie), so its id is its own.
void KillChild(pid_t pid, pid_t target) {
  ::kill(target, SIGKILL);
  if (target != pid) ::kill(pid, SIGKILL);
}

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
//
// Another user's program starts in `start_dir` (our working directory, when the command names
// none) only when that user can enter it by its path with her own rights, else in "/": a
// working directory inherited from root would let her read what root keeps below a directory
// she cannot pass.
[[noreturn]] void BecomeProgram(const Command& command, const Channels& ch, const char* path,
                                char* const* argv, char* const* envp, const char* start_dir) {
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
    // A session keyring of its own, as a login gets: root's (Kerberos tickets, fscrypt and
    // CIFS keys) is neither readable nor writable to it. A kernel without keyrings has none
    // to share.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, static_cast<char*>(nullptr)) < 0 &&
        errno != ENOSYS) {
      fail(errno);
    }
    if (command.dir.empty() && (start_dir == nullptr || ::chdir(start_dir) != 0) &&
        ::chdir("/") != 0) {
      fail(errno);
    }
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

// The child's errno when it could not start the program; 0 once exec closed the report pipe.
// The wait for it ends at the deadline too (`passed` then): the child may be held inside
// execve (another user's program, on a file she holds a lease on, stopped there by her).
int ReadStartReport(Fd& report, const Deadline& deadline, bool& passed) {
  passed = false;
  int child_errno = 0;
  ssize_t got = -1;
  for (;;) {
    pollfd p{report.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, deadline.RemainingMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      passed = true;
      break;
    }
    got = ::read(report.get(), &child_errno, sizeof child_errno);
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  report.Close();
  return got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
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

// A small file of /proc, whole; nullopt when it cannot be opened.
std::optional<std::string> ReadProcFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Calls `on` with each numeric name in a directory of /proc; false when it cannot be read.
template <typename F>
bool EachNumberIn(const char* dir, F&& on) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  while (const dirent* e = ::readdir(d)) {
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) on(std::string(e->d_name));
  }
  ::closedir(d);
  return true;
}

// Our children now: the lists that the kernel keeps for each thread of ours, or where it
// keeps none, the processes whose parent we are.
std::vector<pid_t> OurChildren() {
  std::vector<pid_t> pids;
  bool listed = true;
  const bool tasks = EachNumberIn("/proc/self/task", [&](const std::string& tid) {
    const auto text = ReadProcFile("/proc/self/task/" + tid + "/children");
    if (!text) listed = false;
    std::istringstream in(text.value_or(""));
    for (pid_t p; in >> p;) pids.push_back(p);
  });
  if (tasks && listed) return pids;
  pids.clear();
  EachNumberIn("/proc", [&](const std::string& pid) {
    // "pid (comm) state ppid ...": the name may hold anything, up to the last ')'.
    const std::string text = ReadProcFile("/proc/" + pid + "/stat").value_or("");
    const auto close = text.rfind(')');
    int ppid = 0;
    if (close != std::string::npos &&
        std::sscanf(text.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == ::getpid()) {
      pids.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  });
  return pids;
}

// Ends everything another user's program started: round by round, kills every child of ours
// that we did not have before the run (`before`) and reaps it. We are a child subreaper
// meanwhile (see Subreaper), so whatever a killed process had started, in another group or
// session too, becomes our child as it dies and is met in the next round; a process with a
// kill pending forks no more, so the rounds end once nothing of the program is left. A
// `zombie` child (ended, not yet reaped: its id is still its own) is left for Reap, and its
// group is killed first, which saves rounds.
void EndDescendants(pid_t zombie, const std::vector<pid_t>& before) {
  if (zombie > 0) ::kill(-zombie, SIGKILL);
  for (;;) {
    std::vector<pid_t> left;
    for (const pid_t p : OurChildren()) {
      if (p != zombie && std::ranges::find(before, p) == before.end()) left.push_back(p);
    }
    if (left.empty()) return;
    for (const pid_t p : left) ::kill(p, SIGKILL);
    for (const pid_t p : left) {
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Makes us a child subreaper for the scope of a run of another user's program, so that the
// orphans of that program become our children (and EndDescendants finds them) instead of
// the init process's; and puts the setting back when the run ends.
class Subreaper {
 public:
  Subreaper() {
    int was = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &was);
    was_ = was != 0;
    if (!was_) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~Subreaper() {
    if (!was_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

 private:
  bool was_ = false;
};

// The processes of another user's run: the child, what we had before it, and a descriptor
// that becomes readable when the child ends (none for our own programs).
struct Descendants {
  pid_t child = 0;
  std::vector<pid_t> before;
  Fd ended;
};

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
// For another user's program, once the child has ended (`theirs.ended`), whatever it left
// running is ended too, so that its pipes close and the reading ends.
Stop Exchange(Channels& ch, std::string_view to_feed, const Deadline& deadline, Descendants& theirs,
              Outcome& outcome) {
  if (ch.in.write) {
    ::fcntl(ch.in.write.get(), F_SETFL, O_NONBLOCK);
    if (to_feed.empty()) ch.in.write.Close();
  }
  Stop stop = Stop::kEnded;
  std::size_t room = kMaxCapturedBytes;
  while (ch.out.read || ch.err.read || ch.in.write) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_ended = -1;
    if (ch.out.read) idx_out = n, fds[n++] = {ch.out.read.get(), POLLIN, 0};
    if (ch.err.read) idx_err = n, fds[n++] = {ch.err.read.get(), POLLIN, 0};
    if (ch.in.write) idx_in = n, fds[n++] = {ch.in.write.get(), POLLOUT, 0};
    if (theirs.ended) idx_ended = n, fds[n++] = {theirs.ended.get(), POLLIN, 0};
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
    if (idx_ended >= 0 && fds[idx_ended].revents != 0) {
      // The child is a zombie now, reaped by Reap with its status.
      EndDescendants(theirs.child, theirs.before);
      theirs.ended.Close();
    }
  }
  return stop;
}

// Kills a run that was stopped, then closes our ends of its pipes: killed first, the child
// dies of the kill, not of the closed pipe it was writing to (which it may ignore); what its
// own children still write then meets a closed pipe.
void EndExchange(Channels& ch, pid_t pid, pid_t target, Stop stop) {
  if (stop != Stop::kEnded) KillChild(pid, target);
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
      KillChild(pid, target);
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

  // Another user's program starts in our working directory only if she can enter it by its
  // path (see BecomeProgram); found here, since the child must not allocate.
  std::string start_dir;
  if (command.user && command.dir.empty()) {
    if (char* cwd = ::getcwd(nullptr, 0)) {
      start_dir = cwd;
      std::free(cwd);
    }
  }

  IgnoreSigpipe sigpipe_guard;
  std::optional<Subreaper> subreaper;
  Descendants theirs;
  if (command.user) {
    subreaper.emplace();
    theirs.before = OurChildren();
  }
  // The time limit covers the child's whole life, from the fork: the start report included.
  const Deadline deadline{OwnGroup(command), Clock::now() + command.timeout};
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.error = MakeError(std::string("fork: ") + std::strerror(errno));
    return outcome;
  }
  if (pid == 0) {
    BecomeProgram(command, ch, path->c_str(), argv.pointers.data(), envp.pointers.data(),
                  start_dir.empty() ? nullptr : start_dir.c_str());
  }
  KeepParentEnds(ch);
  // Also from here, so that the group exists before a kill; not for a child that starts its
  // own session, which it could no longer do once it leads a group (a kill reaches that one
  // by its own id until it leads its group; see KillChild).
  if (OwnGroup(command) && !command.user) ::setpgid(pid, pid);
  if (command.user) {
    theirs.child = pid;
    theirs.ended = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

  bool start_passed = false;
  const int start_errno = ReadStartReport(ch.report.read, deadline, start_passed);
  Stop stop = start_passed       ? Stop::kDeadline
              : start_errno == 0 ? Exchange(ch, command.stdin_text, deadline, theirs, outcome)
                                 : Stop::kEnded;
  const pid_t target = KillTarget(command, pid);
  EndExchange(ch, pid, target, stop);
  const int status = Reap(pid, target, deadline, stop);
  if (command.user) EndDescendants(0, theirs.before);
  if (start_errno != 0) {
    outcome.error = MakeError("fork/exec " + *path + ": " + std::strerror(start_errno));
    outcome.error->sys_errno = start_errno;
    return outcome;
  }
  Conclude(status, stop, command.timeout, outcome);
  // Held before its program started: it never ran.
  if (start_passed) outcome.started = false;
  return outcome;
}

}  // namespace quillmar::exec
