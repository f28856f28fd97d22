// As whom root acts on a path. Everyone besides root who could change what a path leads to
// counts: the owner of every directory on the way, of every symbolic link met (in a chain
// too) and of the file at the end, and whoever may write one of them through its group or
// other permission bits or through its access ACL. Nobody: root acts as itself. One user:
// root acts as that user, so that whatever the user planted there reaches no more than the
// user could reach anyway. Several users, or a place that a shared group or every user may
// write (such as /tmp): root does not act there at all. Nor on a path through a process file
// system (/proc), whose links change owner and target with their process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/user.h"

namespace quillmar::setup {

// The kind of the error that refuses to act on a path (Error::kind).
inline constexpr int kRefused = 1;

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
// on it. Write permission counts from the mode bits and from an access ACL alike (a named
// user's entry is that user's hand, a group's entry the group's; each only as far as the
// ACL's mask allows). A group counts as a user only when it is that user's private group: it
// bears the user's name, is that user's primary group, and nobody else has it as primary
// group or as a member. A group that no user but root is in (root's own) counts as nobody.
// Any other group with write permission counts as shared. What does not exist yet adds no
// hand: the place it would be in decides, and a dangling link is followed to where it
// points. An error of kind kRefused, "refusing to act on <path>: /proc is on a process file
// system", when the walk enters a process file system; another error when some element
// cannot be examined or links loop.
[[nodiscard]] Result<Control> ControlOf(const std::string& path);

// Whether detection may take a path that it found outside itself: in a program's output,
// by walking a user's home, or in its list of known places. Never one holding a control
// character (it would break the configuration file's lines) or leading through a process
// file system. When the program ran as the user `ran_as`, that user wrote the output, so it
// decides only about what it alone controls (ControlOf: that user and nobody else, no shared
// place on the way), which root then touches with its identity; a path that cannot be
// examined is not taken. When it ran as the tool (`ran_as` nullopt), any other path is
// taken, also one whose walk fails for another reason (an element that cannot be examined,
// links that loop): detection only names it, and whatever then acts on it (ActingFor,
// ActingForProgram, AsOwnerOf) walks it again and stops there.
bool NamedPathUsable(const std::string& path, std::optional<uid_t> ran_as);

// The one user other than root who controls a path, as the user database knows it.
struct ActingUser {
  user::Account account;
  user::Identity id;
};

// How root acts on a path: the path fully resolved (as root; as any other user the path as
// given, on which the kernel checks that user's rights anyway) and the user to act as, or
// nullopt when root acts as itself.
struct Acting {
  std::string resolved;
  std::optional<ActingUser> user;
};

// When the tool runs as root, whom ControlOf finds: nobody, root acts as itself; one user,
// that user. When root must not act there, an error of kind kRefused that names the path and
// why ("refusing to act on <path>: /tmp is writable by every user", "refusing to act on
// <path>: alice and bob can change what it leads to"); another error when the path cannot
// be examined or the user database does not know the user.
[[nodiscard]] Result<Acting> ActingFor(const std::string& path);

// ActingFor for a program that is about to be run: a script's "#!" interpreter runs with
// it, so its hands join the script's. The interpreter is walked as named; for
// "#!/usr/bin/env NAME" (also "env -S NAME ...") NAME is looked up on our PATH, which the
// child gets, and every PATH directory searched up to the hit counts, since whoever writes
// one of them could put NAME there later. An interpreter that is a script is judged the
// same way, four deep at most as the kernel runs them. Refused: deeper chains, a relative
// interpreter or PATH entry, and env options or assignments, which would change what runs.
[[nodiscard]] Result<Acting> ActingForProgram(const std::string& path);

// Runs `action` with the identity of ActingFor(path), or as the process itself when there
// is none. Errors, when `action` does not run: ActingFor's refusal as it is, else
// "acting as the owner of <path>: <cause>" when that identity cannot be determined or taken;
// otherwise the result of `action`.
[[nodiscard]] Status AsOwnerOf(const std::string& path, const std::function<Status()>& action);

}  // namespace quillmar::setup
