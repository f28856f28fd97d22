// The terminal's input modes: echo switched off for a secret answer, and the settings found
// put back whatever way the process goes on or ends.
#pragma once

namespace quillmar::term {

// While it lives, the terminal on `fd` does not echo what is typed (a descriptor that is no
// terminal is left alone). Its settings as found come back when it ends, and also when
// SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives meanwhile: the process then ends as that
// signal would have ended it. A signal the process ignores stays ignored. One at a time.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Whether the echo was switched off (the descriptor is a terminal and took the setting).
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace quillmar::term
