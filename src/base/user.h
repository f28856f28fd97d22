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

// The account's ids with every group the group database lists it in.
[[nodiscard]] Result<Identity> IdentityOf(const Account& account);

// Runs `action` with the effective user and group ids and the supplementary groups of `id`,
// so that the kernel checks everything it does to files as that user's doing, then takes the
// process's own ids and groups back, also when `action` fails. Needs an effective user id of
// 0 (the real and saved ids stay 0 throughout, so that no other process of that user can
// signal or trace this one). An error when the identity cannot be taken (nothing runs then)
// or cannot be given back.
[[nodiscard]] Status AsUser(const Identity& id, const std::function<Status()>& action);

}  // namespace quillmar::user
