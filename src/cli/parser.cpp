/*
 * Execute adds help, completion and the hidden __complete to its own copy of the root, so the
 * caller's tree is untouched. It resolves the command words with Find, separates flags from
 * arguments with ParseFlags, checks the argument rule, then runs the handler. The closures of the
 * added commands hold references to that copy, to the streams and to Execute's `values` map. They
 * are valid only while Execute runs. `values` is filled after parsing and before any handler runs,
 * which is how a completion subcommand reads its own flag.
 */
#include <map>
#include <optional>

#include "base/quote.h"
#include "base/term.h"
#include "cli/cli.h"
#include "cli/tree.h"

namespace quillmar::cli {
namespace {

using quote::Quote;
using quote::QuoteByte;
using quote::QuoteList;

// The value of every flag of the command after parsing, by long name.
using FlagValues = std::map<std::string, bool>;

// `values` holds every flag of the command, set or not. `positional` keeps the order in which the
// arguments were typed.
struct Parsed {
  Args positional;
  FlagValues values;
};

// The spellings of true and false that boolean flags accept after "=".
std::optional<bool> ParseBool(std::string_view s) {
  // Any other spelling, such as "yes" or "on", is no boolean.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

Status SetFlag(const Flag& flag, std::optional<std::string_view> value, FlagValues& values) {
  // A flag named without "=value" means true.
  if (!value) {
    values[flag.name] = true;
    return {};
  }
  const std::optional<bool> parsed = ParseBool(*value);
  if (!parsed) {
    const std::string shown = flag.shorthand != '\0'
                                  ? std::string("-") + flag.shorthand + ", --" + flag.name
                                  : "--" + flag.name;
    // For example, "--help=yes" fails with a message that quotes "yes" and names the flag in both
    // of its forms.
    return Fail("invalid argument " + Quote(*value) + " for " + Quote(shown) + " flag: parsing " +
                Quote(*value) + ": invalid syntax");
  }
  values[flag.name] = *parsed;
  return {};
}

// Reads the flags of `cmd` anywhere among `args`; "--" ends the flags, "-" alone is an
// argument. Clusters of short flags ("-hh") are allowed.
Result<Parsed> ParseFlags(const Command& cmd, const Args& args) {
  const std::vector<Flag> flags = FlagsOf(cmd);
  Parsed parsed;
  // Every flag starts out false, so later lookups with values.at always find each flag of the
  // command.
  for (const Flag& flag : flags) parsed.values[flag.name] = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view s = args[i];
    // The empty word and "-" alone are arguments.
    if (s.size() < 2 || s[0] != '-') {
      parsed.positional.emplace_back(s);
      continue;
    }
    if (s == "--") {
      // Every word after "--" is taken as an argument, flag-like or not.
      parsed.positional.insert(parsed.positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (s.starts_with("--")) {
      const std::string_view body = s.substr(2);
      // This rejects "---x" and "--=x". A lone "--" was handled above.
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return Fail("bad flag syntax: " + std::string(s));
      }
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      std::optional<std::string_view> value;
      if (eq != std::string_view::npos) value = body.substr(eq + 1);
      const Flag* flag = nullptr;
      // If two flags share a name, the last one declared wins.
      for (const Flag& f : flags) {
        if (f.name == name) flag = &f;
      }
      if (flag == nullptr) return Fail("unknown flag: --" + std::string(name));
      if (Status set = SetFlag(*flag, value, parsed.values); !set)
        return std::unexpected(set.error());
      continue;
    }
    // Each character of a cluster is a flag of its own, so "-hh" sets help twice. "-h=false" gives
    // the value "false" to h and ends the cluster.
    for (std::string_view shorthands = s.substr(1); !shorthands.empty();) {
      const char c = shorthands[0];
      const Flag* flag = nullptr;
      for (const Flag& f : flags) {
        if (f.shorthand != '\0' && f.shorthand == c) flag = &f;
      }
      if (flag == nullptr) {
        // The report shows the cluster from the unknown character on.
        return Fail("unknown shorthand flag: " + QuoteByte(static_cast<unsigned char>(c)) +
                    " in -" + std::string(shorthands));
      }
      std::optional<std::string_view> value;
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        shorthands = {};
      } else {
        shorthands.remove_prefix(1);
      }
      if (Status set = SetFlag(*flag, value, parsed.values); !set)
        return std::unexpected(set.error());
    }
  }
  return parsed;
}

// The help command captures the root and the streams by reference, so it must not be run after
// they are gone. An unknown topic is reported on `err` with the root's usage, yet still counts as
// success.
Command HelpCommand(const Command& root, std::ostream& out, std::ostream& err) {
  Command help;
  help.use = "help [command]";
  help.short_text = "Help about any command";
  help.long_text = "Help provides help for any command in the application.\nSimply type " +
                   root.Name() + " help [path to command] for full details.";
  help.run = [&root, &out, &err](const Args& words) -> Status {
    const Found found = Find(root, words);
    if (found.unknown_word) {
      err << "Unknown help topic " << QuoteList(words) << "\n" << UsageText({&root});
    } else {
      out << HelpPage(found.path);
    }
    return {};
  };
  return help;
}

// `values` is read only when a subcommand runs. By then Execute has filled it from that
// subcommand's flags, and ParseFlags has seeded "no-descriptions" there.
Command CompletionCommand(const Command& root, std::ostream& out, const FlagValues& values) {
  const std::string program = root.Name();
  Command completion;
  completion.use = "completion";
  completion.short_text = "Generate the autocompletion script for the specified shell";
  completion.long_text = "Writes to standard output a script that lets the named shell complete " +
                         program + "'s commands and flags.\nRun \"" + program +
                         " completion <shell> --help\" to see how to load it.\n";
  // `completion` has no handler of its own, so Execute shows its help page.
  completion.args = ArgRule::kNone;
  struct Shell {
    const char* name;
    std::string load_now;
    std::string load_always;
  };
  // Each entry holds the two load commands that the shell's help page shows.
  const Shell shells[] = {
      {"bash", "source <(" + program + " completion bash)",
       program + " completion bash > /etc/bash_completion.d/" + program},
      {"zsh", "source <(" + program + " completion zsh)",
       program + " completion zsh > \"${fpath[1]}/_" + program + "\"\n\n" +
           "Completion must be enabled in zsh (autoload -U compinit; compinit)."},
      {"fish", program + " completion fish | source",
       program + " completion fish > ~/.config/fish/completions/" + program + ".fish"},
      {"powershell", program + " completion powershell | Out-String | Invoke-Expression",
       "add the line above to your PowerShell profile ($PROFILE)"},
  };
  for (const Shell& shell : shells) {
    Command sub;
    const std::string name = shell.name;
    sub.use = name;
    sub.short_text = "Generate the autocompletion script for " + name;
    sub.long_text = "Generate the autocompletion script for " + program + " for " + name +
                    ".\n\nTo load completions in the current shell session:\n\n\t" +
                    shell.load_now + "\n\nTo load completions for every new session:\n\n\t" +
                    shell.load_always + "\n";
    sub.args = ArgRule::kNone;
    sub.flags = {{"no-descriptions", '\0', "disable completion descriptions"}};
    // `program` and `name` are copied into the closure, because the loop's strings do not outlive
    // it.
    sub.run = [program, name, &out, &values](const Args&) -> Status {
      out << CompletionScript(program, name, !values.at("no-descriptions"));
      return {};
    };
    completion.children.push_back(std::move(sub));
  }
  return completion;
}

Command CandidatesCommand(const Command& root, std::ostream& out) {
  Command complete;
  complete.use = "__complete [words]";
  complete.short_text = "Print the completion candidates for the words typed so far";
  complete.hidden = true;
  // Words reach CompletionCandidates as typed, so "__complete show --h" offers the flag instead of
  // parsing it.
  complete.raw_args = true;
  complete.run = [&root, &out](const Args& words) -> Status {
    out << CompletionCandidates(root, words);
    return {};
  };
  return complete;
}

}  // namespace

Status Execute(Command root, const Args& args, std::ostream& out, std::ostream& err) {
  FlagValues values;
  // The built-ins are appended after the caller's commands. They capture this parameter, which
  // outlives them within this call.
  root.children.push_back(HelpCommand(root, out, err));
  root.children.push_back(CompletionCommand(root, out, values));
  root.children.push_back(CandidatesCommand(root, out));

  const Found found = Find(root, args);
  if (found.unknown_word) {
    // Suggestions adds any close command names to the message.
    const std::string message = "unknown command " + Quote(*found.unknown_word) + " for " +
                                Quote(root.Name()) + Suggestions(root, *found.unknown_word);
    err << "Error: " << message << "\n"
        << "Run '" << root.Name() << " --help' for usage.\n";
    return Fail(message);
  }
  const Command& cmd = *found.path.back();
  // A handler's error is written with the usage of the command path found, then returned unchanged
  // for the exit status.
  const auto report = [&](const Error& error) -> Status {
    // A handler's error may carry outside text (names typed or found, a peer's reply).
    err << "Error: " << term::ForStderr(error.message) << "\n" << UsageText(found.path) << "\n";
    return std::unexpected(error);
  };

  Args positional = found.rest;
  // A raw_args command skips flag parsing entirely, so -h is not treated as a help request for it.
  if (!cmd.raw_args) {
    Result<Parsed> parsed = ParseFlags(cmd, found.rest);
    if (!parsed) return report(parsed.error());
    values = parsed->values;
    // The help flag is checked before the argument rule. For example, "show -h a b" shows the page
    // even when "show" takes one argument.
    if (values.at("help") || !cmd.run) {
      out << HelpPage(found.path);
      return {};
    }
    positional = std::move(parsed->positional);
  }

  // For example, with arg_count 1 and two arguments, the report reads "accepts 1 arg(s), received
  // 2".
  if (cmd.args == ArgRule::kExact && static_cast<int>(positional.size()) != cmd.arg_count) {
    return report(MakeError("accepts " + std::to_string(cmd.arg_count) + " arg(s), received " +
                            std::to_string(positional.size())));
  }
  // Only the first stray argument is named, as an unknown command of the full command path.
  if (cmd.args == ArgRule::kNone && !positional.empty()) {
    return report(MakeError("unknown command " + Quote(positional[0]) + " for " +
                            Quote(CommandPath(found.path))));
  }
  // A handler's failure is reported with the usage; success returns an empty Status.
  if (Status result = cmd.run(positional); !result) return report(result.error());
  return {};
}

}  // namespace quillmar::cli
