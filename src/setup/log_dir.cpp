#include "setup/log_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/fs.h"
#include "setup/owner.h"

namespace quillmar::setup {

Status ShareLogDir(const std::string& dir) {
  const std::string path = fs::CleanPath(dir);
  if (path.empty() || path.front() != '/' || path == "/") {
    return Fail("not sharing log dir " + dir + ": not an absolute path below /");
  }
  // Nobody else may change what the path leads to, or the directory at its end could be
  // swapped for one of theirs between this look and the change.
  auto control = ControlOf(fs::ParentPath(path));
  if (!control) return Fail(Wrap("not sharing log dir " + path, control.error()));
  if (!control->users.empty() || !control->shared.empty()) {
    return Fail("not sharing log dir " + path + ": others can change what leads to it");
  }
  // The directory itself, never a link in its place; opened, so that its mode is set on the
  // directory that was checked.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(fs::SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(fs::SysError("stat", path, errno));
  if (st.st_uid != 0) {
    return Fail("not sharing log dir " + path + ": owned by uid " + std::to_string(st.st_uid));
  }
  if ((st.st_mode & 07777) == kLogDirMode) return {};
  if (::fchmod(fd.get(), kLogDirMode) != 0) return Fail(fs::SysError("chmod", path, errno));
  return {};
}

}  // namespace quillmar::setup
