// How detection starts the node's programs: one at a time, under a time limit, with standard
// error kept off the terminal, and never as root when the program belongs to someone else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmar::setup {

// The time one probe may run before it is killed and counts as failed.
std::chrono::milliseconds ProbeTimeLimit();
// Replaces that limit (tests shorten it).
void SetProbeTimeLimit(std::chrono::milliseconds limit);

enum class ProbeKind {
  kProgram,      // Ansible's executables: run in our working directory (another user's
                 // only when she may enter it herself, else in "/": see exec::Command::user)
  kInterpreter,  // Python with "-c": run in "/" with PYTHONSAFEPATH=1, so that no module in
                 // our working directory is imported
};

// Runs the program at `path` with `args`, standard input empty, standard output captured,
// standard error captured apart and dropped. The file run is the one the owner rule judged:
// `path` with every link on the way resolved (see ActingForProgram), given `path` as its
// argv[0], the name it was called by (a virtual environment's Python finds its environment
// by that name). When another user controls the program or its "#!" interpreter, it runs
// with that user's ids, groups, HOME, USER and LOGNAME, and of our Ansible settings only
// those that change what detection reads (ANSIBLE_CONFIG, ANSIBLE_HOME and
// ANSIBLE_CALLBACK_PLUGINS); when several do, or the way to either is shared or leads
// through /proc, or the database does not know the user, the probe fails without running
// anything. The output when it ended with status 0; `ran_as`, when given, receives that
// other user's id (nullopt when the program ran as the tool).
std::optional<std::string> RunProbe(const std::string& path, const std::vector<std::string>& args,
                                    ProbeKind kind, std::optional<uid_t>* ran_as = nullptr);

// The same rules, output discarded: whether it ended with status 0.
bool RunQuietProbe(const std::string& path, const std::vector<std::string>& args);

}  // namespace quillmar::setup
