// Inside the parser: walking the tree by command words, and the texts derived from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace quillmar::cli {

// A command and the commands above it, root first.
using Path = std::vector<const Command*>;

// The -h/--help flag that every command has, followed by the command's own flags.
std::vector<Flag> FlagsOf(const Command& cmd);

// Whether the word, while command words are looked for, takes the next word as its value:
// "--name" or "-x" without "=" that names no boolean flag of the command (all of its flags
// are boolean, so this is a flag that the command does not define).
bool SkipsNextWord(const Command& cmd, std::string_view word);

// The outcome of walking the command words from the root.
struct Found {
  Path path;  // never empty
  Args rest;  // the arguments with the command words taken out
  // Set when the root was reached with a word that names none of its commands.
  std::optional<std::string> unknown_word;
};

// The child of `cmd` whose name is `name`, if any.
const Command* ChildNamed(const Command& cmd, std::string_view name);

// Takes the first word that is neither a flag nor a flag's value as a command name, descends
// into that command and repeats there; "--" ends the search.
Found Find(const Command& root, const Args& args);

// "quillmar completion bash": the names along the path.
std::string CommandPath(const Path& path);

// Listed in help pages, suggested and completed: not hidden, not `help`, and runnable or with
// such a command below it.
bool IsAvailable(const Command& cmd);

// The usage text: "Usage:" through the hint on sub-command help, ending in a newline.
std::string UsageText(const Path& path);

// The help page: the long (else short) text without trailing white space and an empty line,
// then the usage text.
std::string HelpPage(const Path& path);

// "" or "\n\nDid you mean this?\n" and "\t<name>\n" per available command of the root whose
// name is within edit distance 2 of the word or begins with it, letter case ignored.
std::string Suggestions(const Command& root, std::string_view typed);

// Candidates for the last word (the one being completed) after the words before it, one per
// line: the name, and a tab and its description where there is one.
std::string CompletionCandidates(const Command& root, const Args& words);

// The completion script of "bash", "zsh", "fish" or "powershell" for the executable
// `program`; the script asks `program __complete <words>` for candidates and shows their
// descriptions unless `descriptions` is false.
std::string CompletionScript(std::string_view program, std::string_view shell, bool descriptions);

}  // namespace quillmar::cli
