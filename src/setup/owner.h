// As whom root acts on a path. Everyone besides root who could change what a path leads to
// counts: the owner of every directory on the way, of every symbolic link met (in a chain
// too) and of the file at the end, and whoever may write one of them through its group or
// other permission bits. Nobody: root acts as itself. One user: root acts as that user, so
// that whatever the user planted there reaches no more than the user could reach anyway.
// Several users, or a place that a shared group or every user may write (such as /tmp):
// root does not act there at all.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/user.h"

namespace quillmar::setup {

// Who could change what a path leads to.
struct Control {
  // Where the path leads, made absolute and with every link followed: each element on the
  // way was examined. Elements at the end that do not exist (yet) are kept as named.
  std::string resolved;
  std::vector<uid_t> users;  // users other than root, ascending, each once
  // Why others beyond `users` have a hand in it ("/tmp is writable by every user",
  // "/srv/x is writable by group staff"); empty when nobody else has.
  std::string shared;
};

// Walks the path element by element as the kernel would resolve it and collects the hands
// on it. A group counts as a user only when it is that user's private group: it bears the
// user's name, is that user's primary group, and nobody else has it as primary group or as
// a member. Root's own group counts as root while no other user belongs to it. Any other
// group with write permission counts as shared. What does not exist yet adds no hand: the
// place it would be in decides, and a dangling link is followed to where it points. An error
// when some element cannot be examined or links loop.
[[nodiscard]] Result<Control> ControlOf(const std::string& path);

// The kind of the error that refuses to act on a path (Error::kind).
inline constexpr int kRefused = 1;

// When the tool runs as root: the one user other than root who controls the path; nullopt
// when nobody does or when the tool is not root. When root must not act there, an error of
// kind kRefused that names the path and why ("refusing to act on <path>: /tmp is writable
// by every user", "refusing to act on <path>: alice and bob can change what it leads to");
// another error when the path cannot be examined.
[[nodiscard]] Result<std::optional<uid_t>> ForeignOwner(const std::string& path);

// Whether `uid` alone controls the path (ControlOf: that user and nobody else, no shared
// place on the way). For paths that a program run as that user named.
bool ControlledOnlyBy(const std::string& path, uid_t uid);

// The foreign owner of a path as the user database knows it, with its groups.
struct ActingUser {
  user::Account account;
  user::Identity id;
};

// How root acts on a path: the path fully resolved (as root; as any other user the path as
// given, on which the kernel checks that user's rights anyway) and ForeignOwner's user,
// looked up, or nullopt when root acts as itself.
struct Acting {
  std::string resolved;
  std::optional<ActingUser> user;
};

// An error when ForeignOwner fails or the user database does not know the owner.
[[nodiscard]] Result<Acting> ActingFor(const std::string& path);

// Runs `action` with the identity of ActingFor(path), or as the process itself when there
// is none. Errors, when `action` does not run: ForeignOwner's refusal as it is, else
// "acting as the owner of <path>: <cause>" when that identity cannot be determined or taken;
// otherwise the result of `action`.
[[nodiscard]] Status AsOwnerOf(const std::string& path, const std::function<Status()>& action);

}  // namespace quillmar::setup
