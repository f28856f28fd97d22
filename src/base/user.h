// The node's users: who a user id or name is, and acting for a while with a user's identity.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmar::user {

// The ids that file access is checked against.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// A user as the user database gives it.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string name;
  std::string home;
};

// The user database's entry for a user id or a name; an error when it has none
// ("no user entry for uid 1234", "no user entry for alice").
[[nodiscard]] Result<Account> ByUid(uid_t uid);
[[nodiscard]] Result<Account> ByName(const std::string& name);

// A group as the group database gives it.
struct Group {
  gid_t gid = 0;
  std::string name;
  std::vector<std::string> members;  // the user names it lists as its members
};

// The group database's entry for a group id; an error when it has none ("no group entry for
// gid 1234").
[[nodiscard]] Result<Group> GroupByGid(gid_t gid);

// The ids of the users whose primary group is `gid`, in the user database's order (it is read
// whole).
std::vector<uid_t> UsersWithPrimaryGroup(gid_t gid);

// The account's ids with every group the group database lists it in.
[[nodiscard]] Result<Identity> IdentityOf(const Account& account);

// Holds the effective user and group ids and the supplementary groups of `id` from its
// construction to the end of its scope, so that the kernel checks everything done meanwhile
// to files as that user's doing, and gives the process's own ids and groups back when the
// scope ends, however it ends (an exception included). Needs an effective user id of 0 (the
// real and saved ids stay 0 throughout, so that no other process of that user can signal or
// trace this one). When the identity cannot be taken, taken() says why and the process's
// own ids are in force again already. When they cannot be given back, the process writes
// one line naming the failure to standard error and ends at once with status 1: going on
// would do whatever comes next with the wrong rights.
class IdentityGuard {
 public:
  explicit IdentityGuard(const Identity& id);
  ~IdentityGuard();
  IdentityGuard(const IdentityGuard&) = delete;
  IdentityGuard& operator=(const IdentityGuard&) = delete;

  // Empty when the identity was taken, else why not ("setegid: Operation not permitted").
  [[nodiscard]] const Status& taken() const { return taken_; }

 private:
  void GiveBack() const;

  uid_t own_uid_;
  gid_t own_gid_;
  std::vector<gid_t> own_groups_;
  int dumpable_;
  uid_t as_uid_;
  bool holding_ = false;
  Status taken_;
};

// Runs `action` under an IdentityGuard of `id` and returns its result. An error when the
// identity cannot be taken (nothing runs then); when it cannot be given back, the process
// ends as the guard says.
[[nodiscard]] Status AsUser(const Identity& id, const std::function<Status()>& action);

}  // namespace quillmar::user
