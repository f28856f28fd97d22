// Reading files that anyone may have put in place: regular files only, bounded in size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "base/fd.h"
#include "base/fs.h"

namespace quillmar::fs {

namespace {

std::string_view Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "an unknown kind of file";
}

Error TooLarge(const std::string& path, std::size_t max_bytes) {
  return Error{"read " + path + ": larger than " + ByteCount(max_bytes), EFBIG};
}

Status ReadOpen(int fd, const std::string& path, std::size_t max_bytes, std::size_t size_hint,
                std::string& out, std::size_t spare) {
  // One byte beyond the bound tells a file at the bound from a larger one; one byte beyond
  // the size tells the end of file without a second allocation.
  const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  out.reserve(std::min(size_hint, max_bytes) + 1 + spare);
  for (;;) {
    const std::size_t len = out.size();
    if (len == limit) return Fail(TooLarge(path, max_bytes));
    if (out.capacity() < len + spare + 1) {
      // The file grew after its status was taken: double, within the bound.
      out.reserve(std::min(std::max<std::size_t>(len * 2, 65536), limit) + spare);
    }
    const std::size_t room = std::min(out.capacity() - spare - len, limit - len);
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(len + room, [&](char* p, std::size_t) {
      n = ::read(fd, p + len, room);
      err = errno;
      return len + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (err == EINTR) continue;
      return Fail(SysError("read", path, err));
    }
    if (n == 0) return {};
  }
}

}  // namespace

Error NotRegularFile(std::string_view op, const std::string& path, mode_t mode) {
  std::string message(op);
  message.append(" ").append(path).append(": not a regular file (");
  message.append(Kind(mode)).append(")");
  return Error{std::move(message), S_ISDIR(mode) ? EISDIR : EINVAL};
}

Status ReadRegularFileInto(const std::string& path, std::size_t max_bytes, std::string& out,
                           std::size_t spare, Links links, std::optional<uid_t> owner) {
  out.clear();
  const bool follow = links == Links::kFollow;
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return Fail(SysError("open", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(NotRegularFile("open", path, st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Fail(TooLarge(path, max_bytes));
  // The entry may have been swapped since: open without blocking (a FIFO would wait for a
  // writer) or becoming a controlling terminal, then look at what was opened.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const Fd file(::open(path.c_str(), flags));
  if (!file) {
    // O_NOFOLLOW fails with ELOOP on a link put in place after the lstat.
    if (!follow && errno == ELOOP) return Fail(NotRegularFile("open", path, S_IFLNK));
    return Fail(SysError("open", path, errno));
  }
  if (::fstat(file.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegularFile("open", path, st.st_mode));
  if (owner && st.st_uid != *owner) {
    return Fail(Error{"open " + path + ": owned by uid " + std::to_string(st.st_uid) +
                          ", not by uid " + std::to_string(*owner),
                      EPERM});
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Fail(TooLarge(path, max_bytes));
  try {
    auto read =
        ReadOpen(file.get(), path, max_bytes, static_cast<std::size_t>(st.st_size), out, spare);
    if (!read) out.clear();
    return read;
  } catch (const std::bad_alloc&) {
    std::string().swap(out);
    return Fail(Error{"read " + path + ": not enough memory", ENOMEM});
  }
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes, Links links) {
  std::string data;
  if (auto read = ReadRegularFileInto(path, max_bytes, data, 0, links); !read) {
    return Fail(read.error());
  }
  return data;
}

std::string ByteCount(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes == 0) return "0 bytes";
  std::string unit;
  std::uint64_t n = bytes;
  for (const char* u : kUnits) {
    if (n % 1024 != 0) break;
    n /= 1024;
    unit = u;
  }
  if (unit.empty()) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  return std::to_string(n) + " " + unit;
}

}  // namespace quillmar::fs
