#include "base/user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar::user {

namespace {

Account AccountOf(const struct passwd& pw) { return {pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir}; }

Error IdError(const char* call, int err) {
  return Error{std::string(call) + ": " + std::strerror(err), err};
}

// The process's own group ids, to be given back after acting as someone else.
Result<std::vector<gid_t>> OwnGroups() {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return Fail(IdError("getgroups", errno));
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  if (got < 0) return Fail(IdError("getgroups", errno));
  groups.resize(static_cast<std::size_t>(got));
  return groups;
}

}  // namespace

Result<Account> ByUid(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Fail("no user entry for uid " + std::to_string(uid));
  }
  return AccountOf(pw);
}

Result<Account> ByName(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Fail("no user entry for " + name);
  }
  return AccountOf(pw);
}

Result<Identity> IdentityOf(const Account& account) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    // `count` now holds the number needed.
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
      return Fail("cannot list the groups of " + account.name);
    }
  }
  groups.resize(static_cast<std::size_t>(count));
  return Identity{account.uid, account.gid, std::move(groups)};
}

Status AsUser(const Identity& id, const std::function<Status()>& action) {
  const uid_t own_uid = ::geteuid();
  const gid_t own_gid = ::getegid();
  auto own_groups = OwnGroups();
  if (!own_groups) return Fail(own_groups.error());
  const int dumpable = ::prctl(PR_GET_DUMPABLE);

  // Back to our own ids: the user id first, as only root may change the groups.
  auto restore = [&]() -> Status {
    if (::geteuid() != own_uid && ::seteuid(own_uid) != 0) return Fail(IdError("seteuid", errno));
    if (::setegid(own_gid) != 0) return Fail(IdError("setegid", errno));
    if (::setgroups(own_groups->size(), own_groups->data()) != 0) {
      return Fail(IdError("setgroups", errno));
    }
    // Changing the effective ids made the process undumpable, which kept the user from
    // tracing it meanwhile; as our own again, it may be as before.
    if (dumpable > 0) ::prctl(PR_SET_DUMPABLE, dumpable);
    return {};
  };
  // Groups and group id while still root, the user id last.
  auto abandon = [&](const char* call) -> Status {
    const Error error = IdError(call, errno);
    (void)restore();
    return Fail(error);
  };
  if (::setgroups(id.groups.size(), id.groups.data()) != 0) return abandon("setgroups");
  if (::setegid(id.gid) != 0) return abandon("setegid");
  if (::seteuid(id.uid) != 0) return abandon("seteuid");
  Status done = action();
  if (auto restored = restore(); !restored) return restored;
  return done;
}

}  // namespace quillmar::user
