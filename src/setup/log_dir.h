// The mode of the shared log directory: every user's runs are written there.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace quillmar::setup {

// Everyone writes, and as in /tmp nobody but the owner of a run log (and root) removes it or
// renames over it.
inline constexpr mode_t kLogDirMode = 01777;

// Gives the existing directory `dir` the mode kLogDirMode, for root, when root alone controls
// the way to it (ControlOf its parent finds no other user and no shared place) and it is
// root's own directory, not a symbolic link: a user who could plant a link or a directory of
// their own there would otherwise have root open it to everyone. Already so: nothing is
// changed. Errors name the directory and why nothing was changed (missing, not a directory
// of root's, another hand on the way, the system's refusal).
[[nodiscard]] Status ShareLogDir(const std::string& dir);

}  // namespace quillmar::setup
