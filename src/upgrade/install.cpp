// Where the new executable goes, and its copy there when a rename cannot move it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {

namespace {

constexpr std::size_t kBufferSize = 32768;

// Copies everything from `in` (from its start) to `out`.
Status CopyAll(int in, int out, const std::string& source, const std::string& destination) {
  char buf[kBufferSize];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(in, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::SysError("read", source, errno));
    }
    if (n == 0) return {};
    offset += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(fs::SysError("write", destination, errno));
      }
      done += w;
    }
  }
}

}  // namespace

Status copyFile(int source_fd, const std::string& source, const std::string& destination) {
  return fs::ReplaceFileWith(
      destination, [&](int fd) { return CopyAll(source_fd, fd, source, destination); },
      fs::ReplaceMode{0755, false});
}

Status copyFile(const std::string& source, const std::string& destination) {
  const Fd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(fs::SysError("open", source, errno));
  return copyFile(fd.get(), source, destination);
}

std::string destinationPath() {
  std::string found = exec::LookPath("quillmar");
  return found.empty() ? "/usr/bin/quillmar" : found;
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace quillmar::upgrade
