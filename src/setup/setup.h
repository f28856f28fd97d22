// The set-up commands: the init wizard, status, reset-callback and uninstall. Each prints to
// standard output and returns its error to the entry point.
#pragma once

#include "base/error.h"

namespace quillmar::setup {

// The init wizard: detects the control node, asks for the settings, writes the
// configuration, installs the plugin, enables it in ansible.cfg, installs the cleanup
// schedule and tests Loki. Needs the real user id 0. Warnings do not make it fail.
[[nodiscard]] quillmar::Status Run();

// Writes the carried plugin over the installed one without asking. Needs the real user id 0.
[[nodiscard]] quillmar::Status ResetCallback();

// After a confirmation, removes the plugin, the ansible.cfg lines, the cleanup schedule, the
// configuration and the log directory, reporting each step; a failed step only warns. Needs
// the real user id 0.
[[nodiscard]] quillmar::Status Uninstall();

// Prints the configured paths, the Grafana setting, the stored-run count and whether the
// plugin is in place. Needs no privileges. Declared last because, inside this namespace,
// the name Status means this function from here on (write quillmar::Status for the type).
[[nodiscard]] quillmar::Status Status();

}  // namespace quillmar::setup
