/*
 * Walks a command tree by the command words among the arguments and builds the usage, help and
 * suggestion texts for the command reached. Find repeatedly asks FirstCommandWord for the next
 * word that is neither a flag nor a flag's value, descends through ChildNamed and removes that
 * word from the rest. SkipsNextWord and FlagsOf decide which words are flag values, with the help
 * flag counted for every command. IsAvailable filters the children that the usage text lists and
 * that Suggestions offers.
 */
#include "cli/tree.h"

#include <algorithm>

#include "base/text.h"

namespace quillmar::cli {
namespace {

// The least width of the name column in "Available Commands"; a longer child name widens it.
constexpr std::size_t kMinNamePadding = 11;

// Removes white space (Unicode White_Space) from the end only.
std::string TrimRight(std::string_view s) {
  // Ends up just past the last rune that is not white space; invalid bytes count as text and are
  // kept, so "ab \t" gives end 2.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Rune rune = text::DecodeRune(s, pos);
    pos += rune.len;
    if (!rune.valid || !text::IsSpace(rune.cp)) end = pos;
  }
  return std::string(s.substr(0, end));
}

// Index of the first command word of `args` for `cmd`, if any.
std::optional<std::size_t> FirstCommandWord(const Command& cmd, const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are plain arguments, even when one matches a command name.
    if (s == "--") return std::nullopt;
    // Steps over the word and its value together, so the value is never taken as a command name.
    if (SkipsNextWord(cmd, s)) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') return i;
  }
  return std::nullopt;
}

bool HasAvailableChildren(const Command& cmd) {
  return std::any_of(cmd.children.begin(), cmd.children.end(),
                     [](const Command& c) { return IsAvailable(c); });
}

std::string UseLine(const Path& path) {
  std::string line;
  // The parent commands' names come first, then the command's own use text.
  if (path.size() > 1) {
    line = CommandPath(Path(path.begin(), path.end() - 1)) + " ";
  }
  line += path.back()->use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// The flag table: "  -h, --help" or "      --name", the usage texts aligned one column after
// the longest of those, in order of the long names.
std::string FlagUsages(const Command& cmd) {
  std::vector<Flag> flags = FlagsOf(cmd);
  std::sort(flags.begin(), flags.end(),
            [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Flag& flag : flags) {
    // Both forms are 12 bytes for a one-letter name, so "help" gives "  -h, --help". Each usage
    // starts three spaces past the longest head: heads of 12 and 16 give width 16 and 7 spaces
    // after the shorter.
    std::string head = flag.shorthand != '\0'
                           ? std::string("  -") + flag.shorthand + ", --" + flag.name
                           : "      --" + flag.name;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += heads[i] + std::string(width - heads[i].size() + 3, ' ') + flags[i].usage + "\n";
  }
  return out;
}

// Byte-wise edit distance of two texts.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the table: before row j is overwritten, it holds the distance between the first i-1
  // bytes of a and the first j of b. `diagonal` keeps that row's j-1 entry, so "abc" against "abd"
  // ends at 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = a[i - 1] == b[j - 1] ? diagonal : 1 + std::min({diagonal, above, row[j - 1]});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// The whole use text when it has no space.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

const Command* ChildNamed(const Command& cmd, std::string_view name) {
  for (const Command& child : cmd.children) {
    if (child.Name() == name) return &child;
  }
  return nullptr;
}

std::vector<Flag> FlagsOf(const Command& cmd) {
  std::vector<Flag> flags{{"help", 'h', "help for " + cmd.Name()}};
  flags.insert(flags.end(), cmd.flags.begin(), cmd.flags.end());
  return flags;
}

bool SkipsNextWord(const Command& cmd, std::string_view word) {
  // A word with "=" carries its own value.
  if (word.find('=') != std::string_view::npos) return false;
  const std::vector<Flag> flags = FlagsOf(cmd);
  if (word.size() > 2 && word.starts_with("--")) {
    const std::string_view name = word.substr(2);
    return std::none_of(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
  }
  // Only a two-byte "-x" is looked up; a longer word such as "-xy" never skips.
  if (word.size() == 2 && word[0] == '-') {
    return std::none_of(flags.begin(), flags.end(), [&](const Flag& f) {
      return f.shorthand != '\0' && f.shorthand == word[1];
    });
  }
  return false;
}

Found Find(const Command& root, const Args& args) {
  // The path starts at the root, and the rest is a copy of all the arguments.
  Found found{{&root}, args, std::nullopt};
  for (;;) {
    const Command& cmd = *found.path.back();
    const std::optional<std::size_t> pos = FirstCommandWord(cmd, found.rest);
    if (!pos) break;
    const Command* child = ChildNamed(cmd, found.rest[*pos]);
    if (child == nullptr) {
      // Only a word unknown to the root is reported; below the root it stays in `rest` as an
      // argument.
      if (found.path.size() == 1) found.unknown_word = found.rest[*pos];
      break;
    }
    // The search restarts from the front of the shortened rest, now with the child's flags.
    found.rest.erase(found.rest.begin() + static_cast<std::ptrdiff_t>(*pos));
    found.path.push_back(child);
  }
  return found;
}

std::string CommandPath(const Path& path) {
  std::string out;
  for (const Command* cmd : path) {
    if (!out.empty()) out += ' ';
    out += cmd->Name();
  }
  return out;
}

bool IsAvailable(const Command& cmd) {
  if (cmd.hidden || cmd.Name() == "help") return false;
  return static_cast<bool>(cmd.run) || HasAvailableChildren(cmd);
}

std::string UsageText(const Path& path) {
  const Command& cmd = *path.back();
  const bool lists_children = HasAvailableChildren(cmd);
  std::string out = "Usage:";
  if (cmd.run) out += "\n  " + UseLine(path);
  if (lists_children) {
    out += "\n  " + CommandPath(path) + " [command]";
    out += "\n\nAvailable Commands:";
    std::size_t padding = kMinNamePadding;
    // Hidden children also widen the column, although they are not listed.
    for (const Command& child : cmd.children) padding = std::max(padding, child.Name().size());
    std::vector<const Command*> sorted;
    for (const Command& child : cmd.children) sorted.push_back(&child);
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* child : sorted) {
      // The help command is listed even though IsAvailable always rejects it.
      if (!IsAvailable(*child) && child->Name() != "help") continue;
      out += "\n  " + text::PadRight(child->Name(), padding) + " " + child->short_text;
    }
  }
  // TrimRight drops the flag table's last line feed, so the next part sets its own spacing.
  out += "\n\nFlags:\n" + TrimRight(FlagUsages(cmd));
  if (lists_children) {
    out += "\n\nUse \"" + CommandPath(path) +
           " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string HelpPage(const Path& path) {
  const Command& cmd = *path.back();
  std::string out;
  const std::string& about = cmd.long_text.empty() ? cmd.short_text : cmd.long_text;
  if (!about.empty()) out = TrimRight(about) + "\n\n";
  // Children that are all hidden still count, so such a command gets a usage text.
  if (cmd.run || !cmd.children.empty()) out += UsageText(path);
  return out;
}

std::string Suggestions(const Command& root, std::string_view typed) {
  const std::string word = text::ToLowerAscii(typed);
  std::string out;
  for (const Command& cmd : root.children) {
    if (!IsAvailable(cmd)) continue;
    const std::string name = text::ToLowerAscii(cmd.Name());
    // A prefix match needs no small distance: "co" matches "completion". "stauts" is two
    // substitutions from "status" and is offered. An empty typed word is a prefix of every name.
    if (EditDistance(word, name) <= 2 || name.starts_with(word)) {
      if (out.empty()) out = "\n\nDid you mean this?\n";
      out.append("\t").append(cmd.Name()).append("\n");
    }
  }
  return out;
}

}  // namespace quillmar::cli
