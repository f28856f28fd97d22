// Small fixtures shared by the unit tests: a throwaway directory, whole-file helpers,
// environment variables and the time zone changed for one scope, a capture of standard output
// or error, piped standard input and a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace quillmar::test_support {

// Installs a seccomp filter in this process, for a test that must see how the code copes
// when the kernel refuses or punishes a call: `rules` run on each x86-64 system call with its
// number loaded (calls of another architecture are allowed). False when the filter cannot be
// set, or on a machine the rules are not written for.
inline bool InstallSyscallFilter(std::initializer_list<sock_filter> rules) {
#if defined(__x86_64__)
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  filter.insert(filter.end(), rules);
  const struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
  (void)rules;
  return false;
#endif
}

// A fresh directory under the system's temporary directory, removed with all its content
// (write permission is given back first where a test took it away).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string At(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return At(name); }

  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(At(name).c_str(), &st) == 0;
  }
  // Writes a file and sets its modification time (seconds and nanoseconds since the epoch).
  void Write(const std::string& name, const std::string& content, time_t sec = 1000,
             long nsec = 0) const {
    const std::string p = At(name);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    Touch(name, sec, nsec);
  }
  // Sets an entry's own modification time, not following a link.
  void Touch(const std::string& name, time_t sec, long nsec = 0) const {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, At(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets (a value) or removes (nullptr) environment variables for one scope and puts the old
// values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy variable set, whatever the environment of the test run holds.
inline ScopedEnv NoProxyEnv() {
  return ScopedEnv{{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                   {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr},
                   {"ALL_PROXY", nullptr},   {"all_proxy", nullptr}};
}

// Sets TZ for one scope, and the C library's idea of the local time with it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    env_.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"TZ", tz}});
    ::tzset();
  }
  ~ScopedTZ() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// Runs `fn` with the descriptor (standard output or standard error) going to a temporary
// file; returns what was written to it.
inline std::string CaptureFd(int fd, const std::function<void()>& fn) {
  std::fflush(nullptr);
  const int saved = ::dup(fd);
  std::FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), fd);
  fn();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  std::rewind(capture);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) out.append(buf, n);
  std::fclose(capture);
  return out;
}

// Runs `fn` with standard output going to a temporary file; returns what it printed.
inline std::string CaptureStdout(const std::function<void()>& fn) {
  return CaptureFd(STDOUT_FILENO, fn);
}

// The read end of a pipe that holds `input` and then ends, as when answers are piped into a
// command's standard input. The input must fit in the pipe's buffer.
class PipedInput {
 public:
  explicit PipedInput(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    fd_ = Fd(fds[0]);
  }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// A pseudo-terminal in its usual cooked mode (echo on, Ctrl-D ends input): what Type writes
// to its master end is typed at the terminal whose descriptor is terminal().
class PseudoTerminal {
 public:
  PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    EXPECT_TRUE(master_);
    EXPECT_EQ(::grantpt(master_.get()), 0);
    EXPECT_EQ(::unlockpt(master_.get()), 0);
    terminal_ = Fd(::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY));
    EXPECT_TRUE(terminal_);
  }
  int terminal() const { return terminal_.get(); }
  void Type(const std::string& keys) const {
    EXPECT_EQ(::write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  Fd master_;
  Fd terminal_;
};

}  // namespace quillmar::test_support
