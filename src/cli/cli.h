// The command-line parser: a tree of commands, dispatch by command words, the -h/--help
// flag, help and usage pages, error reports with suggestions, and shell completion.
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmar::cli {

using Args = std::vector<std::string>;
using Handler = std::function<Status(const Args&)>;

// How many arguments a command takes once flags are removed.
enum class ArgRule {
  kAny,    // any number, the handler decides what to do with them
  kExact,  // exactly Command::arg_count: "accepts N arg(s), received M"
  kNone,   // none: an argument is reported as an unknown command
};

// A boolean flag. Every command has -h/--help; a few have more.
struct Flag {
  std::string name;       // long form, without "--"
  char shorthand = '\0';  // short form, '\0' when none
  std::string usage;      // the text of the flag's line in the help page
};

struct Command {
  std::string use;         // "show [filename]": the name is the first word
  std::string short_text;  // the line in the parent's command list and atop the help page
  std::string long_text;   // replaces short_text atop the help page when set
  bool hidden = false;     // runs, but is never listed, suggested or completed
  ArgRule args = ArgRule::kAny;
  int arg_count = 0;  // for ArgRule::kExact
  // Flags are not parsed: every word after the command word reaches the handler as typed.
  bool raw_args = false;
  std::vector<Flag> flags;  // besides -h/--help
  Handler run;              // empty: the command only shows its help page
  std::vector<Command> children;

  std::string Name() const;
};

// Runs the command that `args` (the process's arguments without the program name) name in
// the tree below `root`, after adding the parser's own commands `help` and `completion` (and
// the hidden `__complete`, which the completion scripts ask for candidates). Help pages go
// to `out`; the parser's error reports go to `err`. Returns the error of the parser or of
// the handler so that the caller can report it and set the exit status; success also covers
// a help page that was shown.
[[nodiscard]] Status Execute(Command root, const Args& args, std::ostream& out, std::ostream& err);

// The six rows of block letters spelling QUILLMAR, each without trailing blanks and without
// its line end.
const std::array<std::string_view, 6>& BannerRows();

}  // namespace quillmar::cli
