// Self-upgrade: replaces the installed executable with the release server's newest release.
#pragma once

#include <string>

#include "base/error.h"

namespace quillmar::upgrade {

// Makes sure it runs as root (re-running the whole command line under sudo otherwise), asks
// the release server for the newest version and, when that is newer than `current` (or
// differs from a "dev" build), downloads it, tries it with `version` and installs it over
// the `quillmar` found on PATH, else /usr/bin/quillmar. Writes "[quillmar] " lines to
// standard output; every failure comes back as the error value.
[[nodiscard]] Status Run(const std::string& current);

}  // namespace quillmar::upgrade
