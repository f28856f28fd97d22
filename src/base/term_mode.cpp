#include "base/term_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quillmar::term {

namespace {

// The signals that end a process by default and that a person or a closing terminal sends
// to a program waiting at a prompt.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignals = sizeof kEndingSignals / sizeof kEndingSignals[0];

// What the handler needs; a signal handler takes no context. Written before the handler is
// installed and only read while it is.
int g_fd = -1;
struct termios g_saved {};
struct sigaction g_previous[kSignals] {};
bool g_handled[kSignals] = {};

// Only async-signal-safe calls: the settings go back, then the signal is raised again with
// its default action; it stays blocked until the handler returns and then ends the process.
extern "C" void RestoreAndEnd(int sig) {
  const int saved_errno = errno;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// The settings as found (when they were changed) and the handlers that were there before.
void PutBack(bool settings) {
  if (g_fd < 0) return;
  if (settings) ::tcsetattr(g_fd, TCSANOW, &g_saved);
  for (std::size_t i = 0; i < kSignals; ++i) {
    if (g_handled[i]) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    g_handled[i] = false;
  }
  g_fd = -1;
}

}  // namespace

EchoOff::EchoOff(int fd) {
  struct termios found {};
  if (::isatty(fd) != 1 || ::tcgetattr(fd, &found) != 0) return;
  g_fd = fd;
  g_saved = found;
  // The handlers go in before the echo goes off, so that no moment is left uncovered.
  struct sigaction restore {};
  restore.sa_handler = RestoreAndEnd;
  sigemptyset(&restore.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&restore.sa_mask, sig);
  for (std::size_t i = 0; i < kSignals; ++i) {
    g_handled[i] = false;
    if (::sigaction(kEndingSignals[i], nullptr, &g_previous[i]) != 0) continue;
    if (g_previous[i].sa_handler == SIG_IGN) continue;  // it would not end the process
    g_handled[i] = ::sigaction(kEndingSignals[i], &restore, nullptr) == 0;
  }
  // TCSANOW, not TCSAFLUSH: answers typed ahead must not be thrown away.
  struct termios quiet = found;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
  if (!active_) PutBack(false);
}

EchoOff::~EchoOff() {
  if (active_) PutBack(true);
}

}  // namespace quillmar::term
