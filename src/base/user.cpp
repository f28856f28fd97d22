#include "base/user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

Result<Group> GroupByGid(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int err;
  // A group with many members needs a larger buffer than most.
  while ((err = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (std::size_t{1} << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || found == nullptr) return Fail("no group entry for gid " + std::to_string(gid));
  Group group{gr.gr_gid, gr.gr_name, {}};
  for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
    group.members.emplace_back(*member);
  }
  return group;
}

std::vector<uid_t> UsersWithPrimaryGroup(gid_t gid) {
  std::vector<uid_t> uids;
  ::setpwent();
  while (struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid) uids.push_back(pw->pw_uid);
  }
  ::endpwent();
  return uids;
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

IdentityGuard::IdentityGuard(const Identity& id)
    : own_uid_(::geteuid()),
      own_gid_(::getegid()),
      dumpable_(::prctl(PR_GET_DUMPABLE)),
      as_uid_(id.uid) {
  auto own_groups = OwnGroups();
  if (!own_groups) {
    taken_ = Fail(own_groups.error());
    return;
  }
  own_groups_ = std::move(*own_groups);
  // From here on any part taken must be given back: groups and group id while still root,
  // the user id last.
  holding_ = true;
  const char* failed = nullptr;
  if (::setgroups(id.groups.size(), id.groups.data()) != 0) {
    failed = "setgroups";
  } else if (::setegid(id.gid) != 0) {
    failed = "setegid";
  } else if (::seteuid(id.uid) != 0) {
    failed = "seteuid";
  }
  if (failed != nullptr) {
    const int err = errno;
    taken_ = Fail(IdError(failed, err));
    GiveBack();
    holding_ = false;
  }
}

IdentityGuard::~IdentityGuard() {
  if (holding_) GiveBack();
}

void IdentityGuard::GiveBack() const {
  // Back to our own ids: the user id first, as only root may change the groups.
  const char* failed = nullptr;
  if (::geteuid() != own_uid_ && ::seteuid(own_uid_) != 0) {
    failed = "seteuid";
  } else if (::setegid(own_gid_) != 0) {
    failed = "setegid";
  } else if (::setgroups(own_groups_.size(), own_groups_.data()) != 0) {
    failed = "setgroups";
  }
  if (failed != nullptr) {
    // No destructor, exit handler or buffered write may run under an identity that is not
    // ours (they write and remove files), and no core file may be left of a process that
    // holds the configuration's secrets: one line, then the end. Nothing here allocates,
    // as this runs in a destructor.
    char line[256];
    const int len = std::snprintf(line, sizeof line,
                                  "Error: cannot give back the identity taken for uid %u: %s: "
                                  "%s; stopping at once\n",
                                  static_cast<unsigned>(as_uid_), failed, std::strerror(errno));
    if (len > 0) {
      (void)!::write(STDERR_FILENO, line, std::min<std::size_t>(len, sizeof line - 1));
    }
    ::_exit(1);
  }
  // Changing the effective ids made the process undumpable, which kept the user from
  // tracing it meanwhile; as our own again, it may be as before.
  if (dumpable_ > 0) ::prctl(PR_SET_DUMPABLE, dumpable_);
}

Status AsUser(const Identity& id, const std::function<Status()>& action) {
  const IdentityGuard as(id);
  if (!as.taken()) return as.taken();
  return action();
}

}  // namespace quillmar::user
