#include "base/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace quillmar::exec {
namespace {

using namespace std::chrono_literals;

Command Sh(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

TEST(ExecTest, OutcomesAndTheirWording) {
  struct Case {
    const char* name;
    Command cmd;
    bool started;
    std::string error;  // "" when ok
    std::string out, err;
  };
  Command merged = Sh("echo a; echo b >&2; echo c");
  merged.stderr_mode = Output::kMerge;
  Command fed = Sh("cat; echo done");
  fed.stdin_mode = Input::kText;
  fed.stdin_text = "line1\nline2";
  Command discarded = Sh("echo out; echo err >&2");
  discarded.stdout_mode = Output::kDiscard;
  discarded.stderr_mode = Output::kDiscard;
  Command missing;
  missing.program = "quillmar-no-such-program";
  test_support::TempDir dir;
  test_support::WriteText(dir / "plain", "#!/bin/sh\n");
  ::chmod((dir / "plain").c_str(), 0644);
  Command not_exec;
  not_exec.program = dir / "plain";
  Command a_dir;
  a_dir.program = "/tmp";
  Command empty_stdin = Sh("cat");
  const Case cases[] = {
      {"ok", Sh("echo out; echo err >&2"), true, "", "out\n", "err\n"},
      {"exit status", Sh("echo x; exit 3"), true, "exit status 3", "x\n", ""},
      {"signal", Sh("kill -9 $$"), true, "signal: killed", "", ""},
      {"merged", merged, true, "", "a\nb\nc\n", ""},
      {"fed", fed, true, "", "line1\nline2done\n", ""},
      {"discarded", discarded, true, "", "", ""},
      {"empty stdin", empty_stdin, true, "", "", ""},
      {"not on PATH", missing, false,
       "exec: \"quillmar-no-such-program\": executable file not found in $PATH", "", ""},
      {"not executable", not_exec, false, "fork/exec " + (dir / "plain") + ": Permission denied",
       "", ""},
      {"directory", a_dir, false, "fork/exec /tmp: Permission denied", "", ""},
  };
  for (const Case& c : cases) {
    const Outcome o = exec::Run(c.cmd);
    EXPECT_EQ(o.started, c.started) << c.name;
    EXPECT_EQ(o.error ? o.error->message : "", c.error) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
  }
}

TEST(ExecTest, FindsProgramsByNameOnAbsolutePathEntriesOnly) {
  EXPECT_EQ(LookPath("sh").front(), '/');
  test_support::TempDir dir;
  test_support::WriteText(dir / "tool", "#!/bin/sh\necho found\n");
  ::chmod((dir / "tool").c_str(), 0755);
  const std::string old_path = std::getenv("PATH");
  const std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ::setenv("PATH", (std::string(".:") + dir.path()).c_str(), 1);
  EXPECT_EQ(LookPath("tool"), dir / "tool");
  ::setenv("PATH", ".", 1);
  EXPECT_EQ(LookPath("tool"), "");
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(old_cwd);
}

TEST(ExecTest, FloodingBothPipesDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved, while we also feed input.
  Command c = Sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; wc -c");
  c.stdin_mode = Input::kText;
  c.stdin_text = std::string(1 << 20, 'x');
  const Outcome o = exec::Run(c);
  ASSERT_TRUE(o.ok()) << o.error->message;
  EXPECT_EQ(o.out.size(), 3000000u + std::string("1048576\n").size());
  EXPECT_EQ(o.err.size(), 3000000u);
}

TEST(ExecTest, AChildThatStopsReadingIsNotAFailureOfOurs) {
  Command c = Sh("exit 0");
  c.stdin_mode = Input::kText;
  c.stdin_text = std::string(4 << 20, 'x');
  const Outcome o = exec::Run(c);
  EXPECT_TRUE(o.ok());
}

TEST(ExecTest, TimeLimitKillsTheGroupAndStopsReadingAtTheDeadline) {
  // The grandchild keeps the output pipe open; reading must still end at the deadline.
  Command c = Sh("echo early; (sleep 30; echo late) & sleep 30");
  c.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = exec::Run(c);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.out, "early\n");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message, "timed out after 0.3s (signal: killed)");

  Command quick = Sh("echo fast");
  quick.timeout = 10s;
  const Outcome q = exec::Run(quick);
  EXPECT_TRUE(q.ok());
  EXPECT_FALSE(q.timed_out);
  EXPECT_EQ(q.out, "fast\n");
}

TEST(ExecTest, AChildThatClosesItsPipesIsWaitedForUntilTheDeadlineOnly) {
  // Nothing is left to read once the child has closed its output, so only the wait can
  // notice the deadline. The child prints its process id first, to show it was reaped.
  const std::string closes = "echo $$; exec >/dev/null 2>&1 </dev/null; ";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    std::string error;
    bool timed_out;
    int exit_code, signal;
  } cases[] = {
      {"runs on", closes + "sleep 30", 300ms, "timed out after 0.3s (signal: killed)", true, -1,
       SIGKILL},
      {"ends in time", closes + "sleep 0.3; exit 4", 10s, "exit status 4", false, 4, 0},
  };
  for (const Case& c : cases) {
    Command cmd = Sh(c.script);
    cmd.timeout = c.timeout;
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = exec::Run(cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_TRUE(o.started) << c.name;
    EXPECT_EQ(o.timed_out, c.timed_out) << c.name;
    EXPECT_EQ(o.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(o.signal, c.signal) << c.name;
    EXPECT_EQ(o.error ? o.error->message : "", c.error) << c.name;
    // Waited for: not even a zombie is left.
    const pid_t pid = static_cast<pid_t>(std::stol(o.out));
    EXPECT_EQ(::kill(pid, 0), -1) << c.name;
    EXPECT_EQ(errno, ESRCH) << c.name;
  }
}

void NoteSigpipe(int) {}

TEST(ExecTest, SigpipeIsIgnoredOnlyWhileARunLasts) {
  // The program starts with SIGPIPE at its default (an ignored signal stays ignored across
  // exec), and ours is what it was before, however the run ended.
  Command signals = Sh("grep SigIgn /proc/self/status");
  Command stops_reading = Sh("exit 0");
  stops_reading.stdin_mode = Input::kText;
  stops_reading.stdin_text = std::string(4 << 20, 'x');
  Command cannot_start;
  cannot_start.program = "/proc/self/status";
  Command times_out = Sh("sleep 30");
  times_out.timeout = 100ms;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &saved), 0);
  for (const auto handler : {SIG_DFL, &NoteSigpipe}) {
    struct sigaction ours {};
    ours.sa_handler = handler;
    ASSERT_EQ(::sigaction(SIGPIPE, &ours, nullptr), 0);
    for (const Command* cmd : {&signals, &stops_reading, &cannot_start, &times_out}) {
      const Outcome o = exec::Run(*cmd);
      struct sigaction now {};
      ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, handler) << cmd->program << " " << o.out;
    }
    const Outcome o = exec::Run(signals);
    ASSERT_TRUE(o.out.starts_with("SigIgn:\t")) << o.out;
    const unsigned long long ignored = std::stoull(o.out.substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << o.out;
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(ExecTest, EnvironmentChangesAndWorkingDirectory) {
  ::setenv("QUILLMAR_EXEC_KEEP", "kept", 1);
  ::setenv("QUILLMAR_EXEC_DROP", "dropped", 1);
  Command c =
      Sh("echo \"$QUILLMAR_EXEC_KEEP ${QUILLMAR_EXEC_DROP-unset} $QUILLMAR_EXEC_NEW\"; pwd");
  c.env = {{"QUILLMAR_EXEC_DROP", std::nullopt}, {"QUILLMAR_EXEC_NEW", "new"}};
  c.dir = "/";
  const Outcome o = exec::Run(c);
  EXPECT_EQ(o.out, "kept unset new\n/\n");
  ::unsetenv("QUILLMAR_EXEC_KEEP");
  ::unsetenv("QUILLMAR_EXEC_DROP");
}

// The file run is `program`; the name it sees as argv[0] may be another.
TEST(ExecTest, TheProgramMayBeGivenAnotherNameAsItsArgvZero) {
  Command c;
  c.program = "/bin/cat";
  c.args = {"/proc/self/cmdline"};
  EXPECT_EQ(exec::Run(c).out, std::string("/bin/cat\0/proc/self/cmdline\0", 28));
  c.argv0 = "/somewhere/else/cat";
  EXPECT_EQ(exec::Run(c).out, std::string("/somewhere/else/cat\0/proc/self/cmdline\0", 39));
}

TEST(ExecTest, NoDescriptorOfOursLeaksIntoTheChild) {
  // The child sees exactly what we had open (and the listing's own descriptor), with its
  // three standard streams replaced: none of the runner's pipes leak through.
  const Outcome child = exec::Run(Sh("ls /proc/self/fd | wc -l"));
  ASSERT_TRUE(child.ok());
  std::size_t ours = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ours += !e.path().empty();
  // ours counts the iterator's own descriptor, as the child's count counts ls's.
  EXPECT_EQ(child.out, std::to_string(ours) + "\n");
}

TEST(ExecTest, DropsToAnotherIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Command c = Sh("id -u; id -g; id -G");
  c.user = Identity{65534, 65534, {65534, 100}};
  const Outcome o = exec::Run(c);
  ASSERT_TRUE(o.ok()) << o.error->message << o.err;
  EXPECT_EQ(o.out, "65534\n65534\n65534 100\n");
}

// What the child of a process that has a controlling terminal sees: whether it can open
// /dev/tty, and its process id, group, session and terminal (from /proc: pid, pgrp, session,
// tty_nr). The process forked here takes a pseudo-terminal as its controlling terminal, as
// root's interactive shell has one, and runs the command from there.
std::string FromASessionWithATerminal(const Command& command) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0) {
      ::_exit(2);
    }
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(2);
    const Outcome o = exec::Run(command);
    const std::string text = std::to_string(::getpid()) + " " + o.out;
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

TEST(ExecTest, AnotherUsersProgramHasNoTerminalAndLeadsItsOwnSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const char* script =
      "if true </dev/tty 2>/dev/null; then echo tty; else echo none; fi; "
      "read -r pid comm state ppid pgrp sid tty rest </proc/$$/stat; "
      "echo $pid $pgrp $sid $tty";
  Command ours = Sh(script);
  Command theirs = Sh(script);
  theirs.user = Identity{65534, 65534, {65534}};
  Command theirs_limited = theirs;
  theirs_limited.timeout = 10s;

  // Our own child shares our session and terminal: the fixture has a terminal to lose.
  std::istringstream own(FromASessionWithATerminal(ours));
  std::string session, access, pid, pgrp, sid, tty;
  own >> session >> access >> pid >> pgrp >> sid >> tty;
  EXPECT_EQ(access, "tty");
  EXPECT_EQ(sid, session);
  EXPECT_NE(tty, "0");

  for (const Command* c : {&theirs, &theirs_limited}) {
    std::istringstream seen(FromASessionWithATerminal(*c));
    seen >> session >> access >> pid >> pgrp >> sid >> tty;
    EXPECT_EQ(access, "none") << "timeout " << c->timeout.count();
    EXPECT_NE(sid, session);
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(tty, "0");
  }
}

TEST(ExecTest, AnotherUsersProgramIsKilledWithItsGroupAtTheDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Command c = Sh("echo early; (sleep 30; echo late) & sleep 30");
  c.user = Identity{65534, 65534, {65534}};
  c.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = exec::Run(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.out, "early\n");
}

// Another user's program gets the search path and the locale of ours, those of our variables
// that the command names, and what it sets; nothing else. Our own children get all of ours.
TEST(ExecTest, AnotherUsersProgramGetsAnEnvironmentBuiltForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::ScopedEnv env{{"QUILLMAR_SECRET_TOKEN", "t0ken"},
                              {"PATH", "/usr/bin:/bin"},
                              {"LANG", "C.UTF-8"},
                              {"LANGUAGE", "en"},
                              {"LC_TIME", "C"},
                              {"ANSIBLE_CONFIG", "/etc/ansible/ansible.cfg"},
                              {"ANSIBLE_NOCOLOR", "1"},
                              {"ANSIBLE_GALAXY_SERVER_X_TOKEN", "g4laxy"},
                              {"QUILLMAR_EXEC_UNSET", nullptr},
                              {"HOME", "/root"},
                              {"LOGNAME", "root"},
                              {"http_proxy", "http://user:pw@proxy:3128"}};
  Command c;
  c.program = "/usr/bin/env";
  // Named but changed by `env`, and named but not set here: neither comes through as ours.
  c.pass_env = {"ANSIBLE_CONFIG", "LOGNAME", "QUILLMAR_EXEC_UNSET"};
  c.env = {{"HOME", "/home/u"}, {"USER", "u"}, {"LOGNAME", "u"}, {"ANSIBLE_NOCOLOR", std::nullopt}};
  const Outcome own = exec::Run(c);
  ASSERT_TRUE(own.ok());
  EXPECT_NE(own.out.find("QUILLMAR_SECRET_TOKEN=t0ken\n"), std::string::npos);
  EXPECT_NE(own.out.find("ANSIBLE_GALAXY_SERVER_X_TOKEN=g4laxy\n"), std::string::npos);

  c.user = Identity{65534, 65534, {65534}};
  const Outcome theirs = exec::Run(c);
  ASSERT_TRUE(theirs.ok()) << theirs.error->message;
  std::multiset<std::string> lines;
  std::istringstream in(theirs.out);
  for (std::string line; std::getline(in, line);) {
    // The test's own environment may hold more locale settings; nothing else.
    if (line.starts_with("LC_") && !line.starts_with("LC_TIME=")) continue;
    lines.insert(line);
  }
  EXPECT_EQ(lines,
            (std::multiset<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "LANGUAGE=en",
                                        "LC_TIME=C", "ANSIBLE_CONFIG=/etc/ansible/ansible.cfg",
                                        "HOME=/home/u", "USER=u", "LOGNAME=u"}));
}

TEST(ExecTest, AnotherUsersProgramGetsNoneOfOurStreams) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Command inherit_in = Sh("exit 0");
  inherit_in.stdin_mode = Input::kInherit;
  Command fed = Sh("exit 0");
  fed.stdin_mode = Input::kText;
  fed.stdin_text = "typed\n";
  Command inherit_out = Sh("exit 0");
  inherit_out.stdout_mode = Output::kInherit;
  Command inherit_err = Sh("exit 0");
  inherit_err.stderr_mode = Output::kInherit;
  for (Command* c : {&inherit_in, &fed, &inherit_out, &inherit_err}) {
    c->user = Identity{65534, 65534, {65534}};
    const Outcome o = exec::Run(*c);
    EXPECT_FALSE(o.started);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message,
              "exec /bin/sh: a program run as uid 65534 gets none of our standard streams");
  }
  // What stays allowed: empty input, captured, merged or discarded output.
  Command allowed = Sh("echo out; echo err >&2");
  allowed.user = Identity{65534, 65534, {65534}};
  allowed.stderr_mode = Output::kMerge;
  const Outcome o = exec::Run(allowed);
  ASSERT_TRUE(o.ok()) << o.error->message;
  EXPECT_EQ(o.out, "out\nerr\n");
}

// A child that writes more than the bound, on any captured stream, is ended at once (with
// its group when it leads one, else alone: the shell's own child then meets a closed pipe),
// its run fails and what it wrote is dropped, with a time limit or without one.
TEST(ExecTest, AChildThatFloodsItsCapturedOutputIsEndedAtTheBound) {
  struct Case {
    const char* name;
    Command cmd;
  };
  Command out;
  out.program = "/bin/cat";
  out.args = {"/dev/zero"};
  Command err = Sh("exec cat /dev/zero >&2");
  Command merged = err;
  merged.stderr_mode = Output::kMerge;
  // The bound holds for both streams together: neither alone passes it.
  const std::string half = std::to_string(kMaxCapturedBytes / 2 + 1);
  Command both = Sh("head -c " + half + " /dev/zero; head -c " + half + " /dev/zero >&2; sleep 60");
  Command grandchild = Sh("cat /dev/zero; exit 0");
  Command limited = grandchild;
  limited.timeout = 1h;
  std::vector<Case> cases = {{"stdout", out},
                             {"stderr apart", err},
                             {"merged", merged},
                             {"both streams", both},
                             {"from the shell's child", grandchild},
                             {"with a time limit", limited}};
  if (::geteuid() == 0) {
    Command theirs = grandchild;
    theirs.user = Identity{65534, 65534, {65534}};
    cases.push_back({"as another user", theirs});
  }
  for (const Case& c : cases) {
    const Outcome o = exec::Run(c.cmd);
    EXPECT_TRUE(o.started) << c.name;
    EXPECT_FALSE(o.timed_out) << c.name;
    EXPECT_EQ(o.signal, SIGKILL) << c.name;
    EXPECT_EQ(o.error ? o.error->message : "", "output larger than 16 MiB (signal: killed)")
        << c.name;
    EXPECT_TRUE(o.out.empty() && o.err.empty()) << c.name;
  }
}

// Up to the bound, both streams together, everything is read; one byte more fails the run.
TEST(ExecTest, OutputUpToTheBoundIsReadWhole) {
  const std::size_t out_bytes = kMaxCapturedBytes - 1000;
  auto writes = [&](std::size_t err_bytes) {
    return Sh("head -c " + std::to_string(out_bytes) + " /dev/zero; head -c " +
              std::to_string(err_bytes) + " /dev/zero >&2");
  };
  Command merged = writes(1000);
  merged.stderr_mode = Output::kMerge;
  struct Case {
    const char* name;
    Command cmd;
    std::size_t out, err;
    bool ok;
  } cases[] = {
      {"apart", writes(1000), out_bytes, 1000, true},
      {"merged", merged, kMaxCapturedBytes, 0, true},
      {"one byte more", writes(1001), 0, 0, false},
  };
  for (const Case& c : cases) {
    const Outcome o = exec::Run(c.cmd);
    EXPECT_EQ(o.ok(), c.ok) << c.name;
    if (!c.ok) {
      ASSERT_TRUE(o.error) << c.name;
      EXPECT_TRUE(o.error->message.starts_with("output larger than 16 MiB (")) << o.error->message;
    }
    EXPECT_EQ(o.out.size(), c.out) << c.name;
    EXPECT_EQ(o.err.size(), c.err) << c.name;
    EXPECT_EQ(o.out.find_first_not_of('\0'), std::string::npos) << c.name;
  }
}

// A descriptor that we inherited without close-on-exec, as a shell or a service script may
// leave one open to a root-only file, does not reach another user's program; our own child
// gets it, as the system passes it on.
// The first descriptor after the standard streams (a calling script's `exec 3<file`, or its
// lock) and the highest one a shell names with one digit.
TEST(ExecTest, AnotherUsersProgramGetsNoDescriptorWeInherited) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  const std::string secret = dir / "secret";
  test_support::WriteText(secret, "root only\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  for (const int fd : {3, 9}) {
    // Whatever the test process holds there is moved aside for the case, and put back.
    const int aside = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    const int aside_flags = ::fcntl(fd, F_GETFD);
    const int opened = ::open(secret.c_str(), O_RDONLY);  // without close-on-exec
    ASSERT_GE(opened, 0);
    if (opened != fd) {
      ASSERT_EQ(::dup2(opened, fd), fd);
      ::close(opened);
    }

    Command c = Sh("cat <&" + std::to_string(fd));
    const Outcome ours = exec::Run(c);
    EXPECT_EQ(ours.out, "root only\n") << fd;
    c.user = Identity{65534, 65534, {65534}};
    const Outcome theirs = exec::Run(c);
    EXPECT_EQ(theirs.out, "") << fd;
    EXPECT_FALSE(theirs.ok()) << fd;
    if (aside >= 0) {
      ::dup3(aside, fd, 0);
      ::fcntl(fd, F_SETFD, aside_flags);
      ::close(aside);
    } else {
      ::close(fd);
    }
  }
}

// A key in our session keyring (a Kerberos ticket, an fscrypt key) is not another user's: her
// program joins a session keyring of its own, so it does not even see ours (/proc/keys lists
// the keys a process may view, and a process may view what its keyrings hold). Our own child
// shares our session, and sees the key.
TEST(ExecTest, AnotherUsersProgramHasASessionKeyringOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string description = "quillmar-exec-test-" + std::to_string(::getpid());
  const long key =
      ::syscall(SYS_add_key, "user", description.c_str(), "secret", 6, KEY_SPEC_SESSION_KEYRING);
  if (key < 0 && errno == ENOSYS) GTEST_SKIP() << "no keyrings in this kernel";
  ASSERT_GE(key, 0) << std::strerror(errno);
  // Viewable by its possessor only: the key's owner (root) and the others get nothing.
  ASSERT_EQ(::syscall(SYS_keyctl, KEYCTL_SETPERM, key, 0x3f000000), 0) << std::strerror(errno);
  Command c = Sh("grep -c " + description + " /proc/keys");
  EXPECT_EQ(exec::Run(c).out, "1\n");
  c.user = Identity{65534, 65534, {65534}};
  const Outcome theirs = exec::Run(c);
  EXPECT_TRUE(theirs.started) << theirs.error->message;
  EXPECT_EQ(theirs.out, "0\n");
  ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, key);
}

// Another user's program starts in our working directory when she can enter it by its path
// (a user's own project directory under sudo), else in "/" (root's directory below a 0700
// one, where a file of root's would be hers to read by a relative name). A directory the
// command names is kept.
TEST(ExecTest, AnotherUsersProgramStartsOnlyWhereItMayGoItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string open_dir = dir / "open", closed = dir / "closed", inner = closed + "/inner";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  test_support::WriteText(inner + "/group_vars.yml", "secret: root\n");
  const std::string old_cwd = std::filesystem::current_path();
  struct Case {
    std::string ours, dir, want;
    bool theirs;
  } cases[] = {
      {open_dir, "", open_dir, true},
      {inner, "", "/", true},
      {inner, open_dir, open_dir, true},
      {inner, "", inner, false},  // our own child stays with us
  };
  for (const Case& c : cases) {
    std::filesystem::current_path(c.ours);
    Command cmd = Sh("pwd; cat group_vars.yml 2>/dev/null || true");
    cmd.dir = c.dir;
    if (c.theirs) cmd.user = Identity{65534, 65534, {65534}};
    const Outcome o = exec::Run(cmd);
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(o.ok()) << o.error->message;
    EXPECT_EQ(o.out, c.want + "\n" + (c.want == inner ? "secret: root\n" : "")) << c.ours;
  }
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Whatever another user's program starts ends with it, also what left its group and session
// and holds its output pipe open: the run ends when the program does, not at the deadline,
// and nothing of it is left, whether it exits, is killed at its deadline or at the output
// bound. What our own program leaves running is its own.
TEST(ExecTest, NothingAnotherUsersProgramStartsOutlivesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string record = dir / "left";
  // Leaves a process in a session of its own that records its id, then goes on.
  auto leaving = [&](const std::string& streams, const std::string& then) {
    return Sh("setsid sh -c 'echo $$ >" + record + ".new; mv " + record + ".new " + record +
              "; exec sleep 60' " + streams + " & while [ ! -e " + record +
              " ]; do sleep 0.05; done; " + then);
  };
  struct Case {
    const char* name;
    Command cmd;
    std::chrono::milliseconds timeout;
    bool theirs, left;
  } cases[] = {
      {"exits", leaving("", "exit 0"), 20s, true, false},
      {"at the deadline", leaving("", "sleep 60"), 1s, true, false},
      {"at the output bound", leaving("", "exec cat /dev/zero"), 20s, true, false},
      {"our own program", leaving(">/dev/null 2>&1", "exit 0"), 20s, false, true},
  };
  for (Case& c : cases) {
    ::unlink(record.c_str());
    c.cmd.timeout = c.timeout;
    if (c.theirs) c.cmd.user = Identity{65534, 65534, {65534}};
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = exec::Run(c.cmd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_TRUE(o.started) << c.name;
    const pid_t left = static_cast<pid_t>(std::stol(test_support::ReadText(record)));
    EXPECT_EQ(Alive(left), c.left) << c.name;
    if (c.left) ::kill(left, SIGKILL);
  }
}

// A child held inside execve before its program starts (another user's program on a file she
// holds a lease on, stopped there by her; here our own lease, which the kernel would break
// only after /proc/sys/fs/lease-break-time, 45 s by default) is killed at the deadline: the
// limit counts from the fork, and the run timed out without starting.
TEST(ExecTest, TheTimeLimitCountsFromTheFork) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string script = dir / "held";
  test_support::WriteText(script, "#!/bin/sh\necho ran\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // The lease's holder is told of the open by SIGIO, which would end the test.
  struct sigaction ign {};
  struct sigaction old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ign, &old), 0);
  const int held = ::open(script.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::fcntl(held, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  for (const bool theirs : {true, false}) {
    Command c;
    c.program = script;
    c.timeout = 300ms;
    if (theirs) c.user = Identity{65534, 65534, {65534}};
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = exec::Run(c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << theirs;
    EXPECT_TRUE(o.timed_out) << theirs;
    EXPECT_FALSE(o.started) << theirs;
    EXPECT_EQ(o.out, "") << theirs;
    EXPECT_EQ(o.error ? o.error->message : "", "timed out after 0.3s (signal: killed)") << theirs;
  }
  ::fcntl(held, F_SETLEASE, F_UNLCK);
  ::close(held);
  ::sigaction(SIGIO, &old, nullptr);
}

// A program run as root gets root's own HOME, not the one we were given (under `sudo -E`, the
// invoking user's), unless the command sets or removes HOME itself.
TEST(ExecTest, RootsProgramsGetRootsOwnHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::ScopedEnv env{{"HOME", "/home/alice"}};
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string roots = root->pw_dir;
  struct Case {
    std::optional<std::optional<std::string>> change;
    std::string want;
  } cases[] = {
      {std::nullopt, roots},
      {std::optional<std::string>("/srv/home"), "/srv/home"},
      {std::optional<std::string>(std::nullopt), "unset"},
  };
  for (const Case& c : cases) {
    Command cmd = Sh("echo ${HOME-unset}");
    if (c.change) cmd.env = {{"HOME", *c.change}};
    EXPECT_EQ(exec::Run(cmd).out, c.want + "\n");
  }
}

}  // namespace
}  // namespace quillmar::exec
