// Where the new executable goes, and its copy there when a rename cannot move it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/env.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {

namespace {

// Size of the stack buffer that each pread fills, so one chunk written to the destination is at
// most this many bytes.
constexpr std::size_t kBufferSize = 32768;

// Copies everything from `in` (from its start) to `out`.
Status CopyAll(int in, int out, const std::string& source, const std::string& destination) {
  char buf[kBufferSize];
  // pread takes an explicit offset, so the copy starts at byte 0 whatever position the descriptor
  // is at, and it does not move that position; an EINTR retries the same offset, and a zero-byte
  // read ends the copy with success.
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(in, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::SysError("read", source, errno));
    }
    if (n == 0) return {};
    offset += n;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (auto written = fs::WriteAll(out, chunk, destination); !written) return written;
  }
}

}  // namespace

Status copyFile(int source_fd, const std::string& source, const std::string& destination) {
  // The callback receives the new file's descriptor, and any failure from CopyAll is returned
  // through ReplaceFileWith.
  return fs::ReplaceFileWith(
      destination, [&](int fd) { return CopyAll(source_fd, fd, source, destination); },
      fs::ReplaceMode{0755, false});
}

Status copyFile(const std::string& source, const std::string& destination) {
  // Fd closes the descriptor when this function returns, after the copy.
  const Fd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(fs::SysError("open", source, errno));
  return copyFile(fd.get(), source, destination);
}

std::string DestinationPath() {
  std::string found = exec::LookPath("quillmar");
  // An empty result from LookPath (no match) selects the fixed fallback path.
  return found.empty() ? "/usr/bin/quillmar" : found;
}

std::string DownloadDir() {
  const std::string dir = env::Get("TMPDIR");
  // An empty TMPDIR is treated the same as an unset one.
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace quillmar::upgrade
