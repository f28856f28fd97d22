#include "setup/owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fs.h"

namespace quillmar::setup {

namespace {

// The path with its last element removed, "/"s that end it ignored; "/" stays "/".
std::string Parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return fs::ParentPath(path);
}

// Where `path` leads once every symbolic link is followed, also when its end does not exist
// (yet): a write through a dangling link creates the file where the link points.
Result<std::string> Resolve(const std::string& path, int hops = 0) {
  if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
    std::string resolved(real);
    std::free(real);
    return resolved;
  }
  if (errno != ENOENT || hops > 40 || path == "/") return Fail("cannot resolve " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      return Fail("cannot resolve " + path);
    }
    target.resize(static_cast<std::size_t>(n));
    return Resolve(target.front() == '/' ? target : Parent(path) + "/" + target, hops + 1);
  }
  auto parent = Resolve(Parent(path), hops + 1);
  if (!parent) return parent;
  const std::string_view name = fs::LastElement(path);
  std::string joined = *parent == "/" ? "" : *parent;
  joined.append("/").append(name);
  return joined;
}

// The first owner other than root of the longest leading part of an absolute path that
// exists, or of a directory above it, by lstat: a file about to be created, or a directory
// that is gone, has no owner of its own, and whoever owns the place it would be in decides.
Result<std::optional<uid_t>> OwnerOfPlace(const std::string& path) {
  bool found = false;  // the part that exists has been reached
  for (std::string p = path;; p = Parent(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (found || (errno != ENOENT && errno != ENOTDIR) || p == "/") {
        return Fail("cannot examine " + p);
      }
      continue;
    }
    found = true;
    if (st.st_uid != 0) return std::optional<uid_t>(st.st_uid);
    if (p == "/") break;
  }
  return std::optional<uid_t>();
}

}  // namespace

Result<std::optional<uid_t>> ForeignOwner(const std::string& path) {
  if (::geteuid() != 0) return std::optional<uid_t>();
  std::string named = path;
  if (named.empty() || named.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail("cannot determine the working directory");
    named = std::string(cwd) + "/" + path;
  }
  auto owner = OwnerOfPlace(named);
  if (!owner || *owner) return owner;
  auto resolved = Resolve(named);
  if (!resolved) return Fail(resolved.error());
  if (*resolved == named) return owner;
  return OwnerOfPlace(*resolved);
}

Result<std::optional<ActingUser>> ActingUserFor(const std::string& path) {
  auto owner = ForeignOwner(path);
  if (!owner) return Fail(owner.error());
  if (!*owner) return std::optional<ActingUser>();
  auto account = user::ByUid(**owner);
  if (!account) return Fail(account.error());
  auto id = user::IdentityOf(*account);
  if (!id) return Fail(id.error());
  return std::optional<ActingUser>(ActingUser{std::move(*account), std::move(*id)});
}

Status AsOwnerOf(const std::string& path, const std::function<Status()>& action) {
  auto acting = ActingUserFor(path);
  if (!acting) return Fail(Wrap("acting as the owner of " + path, acting.error()));
  if (!*acting) return action();
  // The action's own result comes back as it is; an error of AsUser is then always about
  // taking or giving back the identity.
  Status result;
  auto switched = user::AsUser((*acting)->id, [&]() -> Status {
    result = action();
    return {};
  });
  if (!switched) return Fail(Wrap("acting as the owner of " + path, switched.error()));
  return result;
}

}  // namespace quillmar::setup
