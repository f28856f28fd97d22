// As whom root acts on a path: a program, a directory or a file that another user controls
// is run, written and removed with that user's identity, so that whatever the user planted
// there reaches no more than the user could reach anyway.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/user.h"

namespace quillmar::setup {

// When the tool runs as root: the nearest owner other than root of the path as named (not
// following links) or of a directory above it, else the same for the path that links
// resolve to; nullopt when root owns all of them or when the tool is not root. Elements at
// the end of the path that do not exist (yet) are skipped: what exists decides. An error
// when some part of either path cannot be examined.
[[nodiscard]] Result<std::optional<uid_t>> ForeignOwner(const std::string& path);

// The foreign owner of a path as the user database knows it, with its groups.
struct ActingUser {
  user::Account account;
  user::Identity id;
};

// ForeignOwner's user, looked up; nullopt when root acts as itself. An error when the owner
// cannot be determined or the user database does not know it.
[[nodiscard]] Result<std::optional<ActingUser>> ActingUserFor(const std::string& path);

// Runs `action` with the identity of ActingUserFor(path), or as the process itself when there
// is none. Errors: "acting as the owner of <path>: <cause>" when that identity cannot be
// determined or taken (`action` does not run then); otherwise the result of `action`.
[[nodiscard]] Status AsOwnerOf(const std::string& path, const std::function<Status()>& action);

}  // namespace quillmar::setup
