// The one way the tool starts programs: by name on the search path or by path, with an
// argument vector and never through a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/user.h"

namespace quillmar::exec {

enum class Input {
  kEmpty,    // the null device
  kText,     // Command::stdin_text, then end of input
  kInherit,  // our own standard input
};

enum class Output {
  kCapture,  // collected into Outcome::out or Outcome::err
  kDiscard,  // the null device
  kInherit,  // our own stream
  kMerge,    // standard error only: into the same capture as standard output, in order
};

// The most a run keeps of a child's captured output, standard output and standard error
// together. Far above any answer the tool reads from a program (`ansible-config dump`, the
// largest, is some 12 KB; a remote Loki installation over ssh prints a few kilobytes), yet a
// child that floods us cannot take the node's memory: one that writes more is ended at once
// and its run fails (see Outcome::error).
inline constexpr std::size_t kMaxCapturedBytes = std::size_t{16} << 20;

// The identity a child takes before it starts the program.
using Identity = user::Identity;

struct Command {
  std::string program;            // a name without "/" is looked up on PATH
  std::vector<std::string> args;  // the arguments after the program's name
  // The name the program is given as its argv[0]; empty: `program`. A program reached through
  // a link that is run by its resolved path keeps the name it was called by (a Python
  // interpreter finds its virtual environment from it).
  std::string argv0;
  Input stdin_mode = Input::kEmpty;
  std::string stdin_text;
  Output stdout_mode = Output::kCapture;
  Output stderr_mode = Output::kCapture;
  // Zero means no limit. With a limit the child runs in a process group of its own, the
  // whole group is killed at the deadline and reading stops there, even when a grandchild
  // still holds a pipe open. The limit counts from the fork: a child held before its program
  // starts (inside execve) is killed at the deadline too, and its run has timed out without
  // starting.
  std::chrono::milliseconds timeout{0};
  // Drop to these ids in the child. Such a program belongs to another user, who may have
  // written it to act against us, so it is cut off from us before it starts: it begins a
  // session of its own (no controlling terminal: it cannot open /dev/tty, nor type into
  // ours; it also leads its own process group, for the time limit), it gets none of our
  // standard streams (standard input must be Input::kEmpty and no output Output::kInherit, or
  // the run fails unstarted: a terminal descriptor would let it read what is typed at ours),
  // no other descriptor of ours, and an environment built for it rather than ours: PATH and
  // the locale (LANG, LANGUAGE, LC_*) from our environment, the variables that `pass_env`
  // names, then the changes of `env` below (the caller gives HOME, USER and LOGNAME of that
  // user). Nothing else of ours, a token exported in our shell included, reaches it. It joins
  // a session keyring of its own once it has the user's ids, as a login does (where the
  // kernel has keyrings and that fails, it does not start), so it can neither read nor add to
  // ours. Without `dir` it starts in our working directory only when the user can enter that
  // by its path with her own rights, else in "/". And nothing it starts outlives it: when it
  // ends, or is ended at the deadline or the output bound, every process it started is killed
  // and reaped, also those that left its process group or session (we are a child subreaper
  // for the run, so they become our children as their parents die; any child of ours that
  // we did not have when the run began counts as the program's, so no other thread of ours
  // may start processes meanwhile), and the reading ends with them. Our own programs (no
  // `user`) are left to end as they will: what they leave running (an ssh connection master,
  // say) is theirs.
  std::optional<Identity> user;
  // Names of our environment variables that a program run as another user also gets, when
  // we have them: what the caller knows the program needs of ours. Without `user` the child
  // has our whole environment anyway.
  std::vector<std::string> pass_env;
  // Changes to the child's environment (ours, or the one built for another user): set to a
  // value, or removed (nullopt). A program that runs as root (no `user`, and our effective
  // user id is 0) gets root's own HOME from the user database, whatever ours is (under
  // `sudo -E` it is the invoking user's, and root's files would land in her home), unless
  // these changes set or remove HOME.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Working directory of the child, entered with its own ids; empty keeps ours (for another
  // user's program, see `user`).
  std::string dir;
};

struct Outcome {
  std::string out;  // captured standard output (with standard error when merged)
  std::string err;  // captured standard error
  bool started = false;
  int exit_code = -1;  // when the program exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
  // Empty when the program started and exited with status 0. Otherwise why not: the start
  // error (`exec: "ssh": executable file not found in $PATH`, `fork/exec /x: Permission
  // denied`, `exec /x: a program run as uid N gets none of our standard streams`), "exit
  // status N", "signal: killed", "timed out after Ns" or "output larger than 16 MiB" (each
  // with how it ended, as "(signal: killed)"). Output larger than the bound is dropped: `out`
  // and `err` are empty then.
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Runs the command to its end (or its deadline, or until its captured output passes
// kMaxCapturedBytes) and reports what happened. Never throws; every descriptor it opens is
// closed on exec and closed again before it returns, both output pipes are drained together
// so that a flooding child cannot block us, and the child is always waited for.
Outcome Run(const Command& command);

// The full path that `name` resolves to on PATH (only absolute directories are searched: a
// relative entry would make the result depend on the working directory), or an empty text.
// A name with "/" is returned as it is when it is an executable regular file.
std::string LookPath(const std::string& name);

// The entries of a search path such as PATH, in order, empty ones kept: what each program
// makes of an empty or relative entry is its own (LookPath passes over them).
std::vector<std::string> PathEntries(std::string_view path);

// Something that stat finds at the path (links followed) is a regular file that this process
// may execute.
bool IsExecutableFile(const std::string& path);

}  // namespace quillmar::exec
