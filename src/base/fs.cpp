#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

namespace quillmar::fs {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message.append(" ").append(path).append(": ").append(std::strerror(err));
  return Error{std::move(message), err};
}

Result<std::string> ReadFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The file a write to `path` lands in: `path` itself, or the end of its chain of symbolic
// links (a relative link is taken from the link's own directory). The end may not exist yet.
Result<std::string> FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", current, errno));
    if (static_cast<std::size_t>(n) >= target.size()) continue;  // grew meanwhile: again
    target.resize(static_cast<std::size_t>(n));
    current = target.front() == '/' ? target : ParentPath(current) + "/" + target;
  }
  return Fail(SysError("open", path, ELOOP));
}

// The fallback for a target that cannot be renamed over (a file bind-mounted on its own):
// the same bytes written into the file itself, which keeps its mode, owner and group.
Status WriteInPlace(const std::string& path, const std::function<Status(int fd)>& fill) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  if (auto written = fill(fd.get()); !written) return written;
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", path, errno));
  if (!fd.Close()) return Fail(SysError("close", path, errno));
  return {};
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// getxattr of the access ACL of the file open as `fd` (none: -1) at `path`. fgetxattr takes no
// O_PATH descriptor, but the descriptor's link under /proc/self/fd leads the kernel straight
// to the file; where that link cannot be used (no /proc mounted) the file is read by its path.
ssize_t GetAccessAcl(int fd, const std::string& path, void* value, std::size_t size) {
  if (fd >= 0) {
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t got = ::getxattr(by_fd.c_str(), kAccessAcl, value, size);
    if (got >= 0 || (errno != ENOENT && errno != EACCES)) return got;
  }
  return ::lgetxattr(path.c_str(), kAccessAcl, value, size);
}

// Gives the open new file `fd` (the replacement of `path`) the access ACL `acl`, its mode
// `mode` already set: an empty `acl` takes away one the file inherited from its directory's
// default ACL. Setting an ACL sets the mode's permission bits from it, the group bits to its
// mask, which must then be the bits the old file had: an ACL and a mode read apart (the old
// file may change in between) that disagree fail rather than give the file either half.
// Only the permission bits are compared: the set-group-ID bit goes, here as with chmod,
// when a writer without privileges is not in the file's group.
Status SetAccessAcl(int fd, const std::string& acl, mode_t mode, const std::string& path) {
  if (acl.empty()) {
    // ENOTSUP: the file system keeps no ACLs (EOPNOTSUPP on Linux), so none was inherited.
    if (::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return Fail(SysError("remove the access ACL of", path, errno));
    }
    return {};
  }
  // A file system that keeps no ACLs fails here too: the file is not replaced then.
  if (::fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) != 0) {
    return Fail(SysError("set the access ACL of", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if ((st.st_mode & 0777) != (mode & 0777)) {
    char text[96];
    std::snprintf(text, sizeof text, ": it gives the mode %04o where the old file had %04o",
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(mode));
    return Fail(Error{"set the access ACL of " + path + text, EAGAIN});
  }
  return {};
}

}  // namespace

Result<std::string> ReadAccessAcl(const std::string& path, int fd) {
  std::string acl;
  for (;;) {
    const ssize_t size = GetAccessAcl(fd, path, nullptr, 0);
    // ENODATA: no ACL beyond the mode bits; ENOTSUP: a file system without ACLs.
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return std::string();
    if (size < 0) return Fail(SysError("read the access ACL of", path, errno));
    acl.resize(static_cast<std::size_t>(size));
    const ssize_t got = GetAccessAcl(fd, path, acl.data(), acl.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew in between
    if (got < 0 && (errno == ENODATA || errno == ENOTSUP)) return std::string();
    if (got < 0) return Fail(SysError("read the access ACL of", path, errno));
    acl.resize(static_cast<std::size_t>(got));
    return acl;
  }
}

Result<UniqueFile> CreateUniqueFile(const std::string& dir, std::string_view prefix, mode_t mode) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string base = dir.empty() ? std::string(".") : dir;
  if (base.back() != '/') base += '/';
  base.append(prefix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base;
    for (int i = 0; i < 6; ++i) path += kChars[rd() % (sizeof kChars - 1)];
    // O_EXCL refuses any existing entry, a symbolic link included, so the file is ours.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return UniqueFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) return Fail(SysError("open", path, errno));
  }
  return Fail(SysError("open", base + "XXXXXX", EEXIST));
}

Status ReplaceFileWith(const std::string& link_path, const std::function<Status(int fd)>& fill,
                       ReplaceMode mode) {
  auto target = FollowLinks(link_path);
  if (!target) return Fail(target.error());
  const std::string& path = *target;
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  // Only a regular file is ever replaced: renaming over a device, a FIFO or a socket would
  // put a regular file in its place (a masked systemd unit is a link to /dev/null).
  if (exists && !S_ISREG(old.st_mode)) return Fail(NotRegularFile("write", path, old.st_mode));
  // The old file's access ACL goes with its mode. A file given a mode of its own gets none:
  // that is how a file that must be root's alone (the secrets file, 0600) stays so whatever
  // ACL the old one had, and the installed executable gets 0755 and nothing more.
  const bool keep_existing = exists && mode.keep_existing;
  std::string acl;
  if (keep_existing) {
    auto read = ReadAccessAcl(path);
    if (!read) return Fail(read.error());
    acl = std::move(*read);
  }
  std::string temp_prefix = ".";
  temp_prefix.append(LastElement(path)).append(".tmp");
  auto made = CreateUniqueFile(ParentPath(path), temp_prefix, 0600);
  if (!made) return Fail(SysError("open", path, made.error().sys_errno));
  Fd& file = made->fd;
  const int fd = file.get();
  const std::string& tmp = made->path;
  auto fail = [&](Error error) -> Status {
    file.Close();
    ::unlink(tmp.c_str());
    return Fail(std::move(error));
  };
  if (auto written = fill(fd); !written) return fail(written.error());
  // Owner first: changing it may clear set-user-ID and set-group-ID bits, which the mode
  // then restores. A chown that changes nothing is skipped, so an owner without privileges
  // can still replace its own file.
  struct stat tmp_st {};
  if (::fstat(fd, &tmp_st) != 0) return fail(SysError("stat", path, errno));
  if (exists && mode.keep_owner && (tmp_st.st_uid != old.st_uid || tmp_st.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // A writer without privileges cannot give a file away. It may replace another user's
    // file only where it may change the directory, so the new file is its own, as when it
    // replaced the file by hand: with the old group when it belongs to that group.
    if (errno != EPERM || ::geteuid() == 0) return fail(SysError("chown", path, errno));
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  // fchmod, unlike open's mode, is not reduced by the umask.
  const mode_t new_mode = keep_existing ? (old.st_mode & 07777) : mode.mode;
  if (::fchmod(fd, new_mode) != 0) return fail(SysError("chmod", path, errno));
  // The ACL after the mode, as it sets the group bits to its mask. A new file for a target
  // that did not exist keeps what its directory's default ACL gave it, as any new file does.
  if (exists || !mode.keep_existing) {
    if (auto set = SetAccessAcl(fd, acl, new_mode, path); !set) return fail(set.error());
  }
  if (::fsync(fd) != 0) return fail(SysError("sync", path, errno));
  if (!file.Close()) return fail(SysError("close", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EBUSY && exists) return WriteInPlace(path, fill);
    return Fail(SysError("rename", path, err));
  }
  // Make the rename itself durable. The new content is already in place, so a failure here
  // is not reported: either the old or the new file survives a crash, never a partial one.
  if (const Fd dir(::open(ParentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return {};
}

Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t new_mode) {
  return ReplaceFileWith(
      path, [&](int fd) { return WriteAll(fd, data, path); }, ReplaceMode{new_mode, true});
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = ParentPath(CleanPath(path));
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile; only a directory will do.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err == EEXIST ? ENOTDIR : err));
  }
  // Through a descriptor of the new directory itself, so that nothing swapped in for it
  // meanwhile has its mode changed.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(SysError("chmod", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return {};
}

Status Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", path, errno));
  return {};
}

namespace {

// Removes everything inside the open directory `dfd` (shown as `path` in messages), keeping
// the first failure. Every step goes through a descriptor of the directory it works in and
// never follows a symbolic link, so an entry swapped for a link to elsewhere while the walk
// runs (a log directory is writable by every user) cannot lead it outside the tree.
void RemoveContents(int dfd, const std::string& path, std::optional<Error>& first) {
  auto keep = [&first](Error error) {
    if (!first) first = std::move(error);
  };
  // The names are read first and removed afterwards, so that the listing never runs over a
  // directory that is changing under it.
  std::vector<std::string> names;
  Fd list_fd(::dup(dfd));
  DIR* dir = list_fd ? ::fdopendir(list_fd.get()) : nullptr;
  if (dir == nullptr) {
    keep(SysError("open", path, errno));
    return;
  }
  list_fd.Release();  // closedir closes it
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) keep(SysError("readdir", path, errno));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    if (::unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Not removable as a file: a directory (emptied first, even when it cannot go itself,
    // for everything removable goes), or an entry that cannot be removed.
    const int unlink_err = errno;
    Fd cfd(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cfd) {
      if (errno != ENOENT) keep(SysError("remove", child, unlink_err));
      continue;
    }
    RemoveContents(cfd.get(), child, first);
    cfd.Close();
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      keep(SysError("remove", child, errno));
    }
  }
}

}  // namespace

Status RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("remove", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Remove(path);
  std::optional<Error> first;
  if (Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); fd) {
    RemoveContents(fd.get(), path, first);
  } else {
    first = SysError("open", path, errno);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) {
    first = SysError("remove", path, errno);
  }
  if (first) return Fail(*first);
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined.append(name);
  return CleanPath(joined);
}

std::string ParentPath(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::string_view LastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Extension(std::string_view path) {
  const std::string_view name = LastElement(path);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

Result<std::vector<StatEntry>> ListDirStat(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(SysError("open", path, errno));
  const int dfd = ::dirfd(dir);
  std::vector<StatEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return Fail(SysError("readdir", path, err));
      }
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    StatEntry entry{std::string(name), {}};
    if (::fstatat(dfd, ent->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const StatEntry& a, const StatEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace quillmar::fs
