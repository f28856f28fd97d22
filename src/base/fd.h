// The one owner of an open file descriptor: whoever holds the Fd closes it, exactly once, on
// every path out.
#pragma once

#include <unistd.h>

#include <utility>

namespace quillmar {

// An open descriptor (or none, -1), closed when the holder goes out of scope or is given
// another one. It moves but does not copy, so that no descriptor has two owners.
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

  // Closes the descriptor now; false, with errno set, when close reports an error (a write
  // that failed late, on a network file system for one). The descriptor is gone either way,
  // so it is never closed twice. Holding none is no error.
  bool Close() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

  // Hands the descriptor to a new owner that closes it by other means (fdopendir).
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace quillmar
