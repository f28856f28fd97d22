/*
 * Tests EchoOff on a pseudo-terminal. While one lives, the terminal's ECHO and ECHONL flags are
 * off; once it is gone, the settings compare equal to those found at the start. On a descriptor
 * that is not a terminal it changes nothing and reports itself inactive. Forked children show two
 * more things. A fatal signal still ends the process by that signal, with the settings put back. A
 * signal that was ignored beforehand stays ignored.
 */
#include "base/term_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "test_support.h"

namespace quillmar::term {
namespace {

using test_support::PseudoTerminal;

// Compares only the four flag words and the control characters rather than the whole struct, which
// may hold further fields such as speeds.
bool SameSettings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

struct termios Settings(int fd) {
  struct termios t {};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

TEST(TermModeTest, EchoIsOffWhileItLivesAndAsFoundAfterwards) {
  PseudoTerminal tty;
  const struct termios found = Settings(tty.terminal());
  ASSERT_NE(found.c_lflag & ECHO, 0u);
  {
    EchoOff quiet(tty.terminal());
    EXPECT_TRUE(quiet.active());
    EXPECT_EQ(Settings(tty.terminal()).c_lflag & (ECHO | ECHONL), 0u);
  }
  EXPECT_TRUE(SameSettings(Settings(tty.terminal()), found));
}

TEST(TermModeTest, NoTerminalIsLeftAlone) {
  test_support::PipedInput pipe("x\n");
  EchoOff quiet(pipe.fd());
  EXPECT_FALSE(quiet.active());
}

// A child process switches the echo off and gets `sig`, ignored or at its default action
// whatever the test runner inherited (a script's background job ignores SIGINT and SIGQUIT,
// nohup SIGHUP); returns its wait status.
int StatusAfterSignal(const PseudoTerminal& tty, int sig, bool ignored) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit no_core {};  // SIGQUIT's default action would dump one
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, ignored ? SIG_IGN : SIG_DFL);
    {
      EchoOff quiet(tty.terminal());
      // Exit status 3 marks a child whose terminal never went quiet, kept apart from any outcome
      // of the signal.
      if (!quiet.active()) ::_exit(3);
      ::raise(sig);
    }
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(TermModeTest, ASignalEndsTheProcessWithTheSettingsAsFound) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    PseudoTerminal tty;
    const struct termios found = Settings(tty.terminal());
    const int status = StatusAfterSignal(tty, sig, false);
    // The child must end by the very signal it raised, not by an exit, and the terminal must still
    // be back as found.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(SameSettings(Settings(tty.terminal()), found));
  }
}

TEST(TermModeTest, AnIgnoredSignalStaysIgnored) {
  PseudoTerminal tty;
  const struct termios found = Settings(tty.terminal());
  const int status = StatusAfterSignal(tty, SIGHUP, true);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The ignored SIGHUP lets the child run on to its _exit(0).
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(SameSettings(Settings(tty.terminal()), found));
}

}  // namespace
}  // namespace quillmar::term
