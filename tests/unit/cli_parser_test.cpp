/*
 * Drives Execute on a small command tree and checks the exact text written to standard output and
 * standard error, the returned error, and which handlers ran. RunApp builds a fresh tree on every
 * call, with handlers that append their name and arguments to a shared list, so no case sees
 * another's calls. The cases cover dispatch and flag parsing, help pages, the completion command
 * that Execute adds with its per-shell scripts, and error reports with usage. They also cover
 * suggestions for unknown commands, unknown help topics, and the hidden __complete command that
 * prints completion candidates.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace quillmar::cli {
namespace {

// Which handler ran, with which arguments.
struct Call {
  std::string command;
  Args args;
  // The defaulted == lets whole lists of calls be compared with EXPECT_EQ.
  bool operator==(const Call&) const = default;
};

// Everything one Execute run leaves behind. error stays empty when Execute succeeded.
struct Outcome {
  std::optional<std::string> error;  // the returned error's message
  std::string out;
  std::string err;
  std::vector<Call> calls;
};

// Builds a leaf command whose handler appends {name, args} to calls and then succeeds. The name is
// the use text up to the first blank, so "start [name]" records as "start". Each copy of the
// handler holds the shared_ptr, which keeps the list alive.
Command Recording(const std::string& use, const std::string& short_text,
                  std::shared_ptr<std::vector<Call>> calls) {
  Command cmd;
  cmd.use = use;
  cmd.short_text = short_text;
  // For a use text without a blank, find returns npos and substr(0, npos) keeps the whole text.
  const std::string name = use.substr(0, use.find(' '));
  cmd.run = [name, calls](const Args& args) -> Status {
    calls->push_back({name, args});
    return {};
  };
  return cmd;
}

// A small tree: "stop" is added before "start" so that suggestion order (order of adding)
// and help order (by name) differ.
Outcome RunApp(const Args& args) {
  auto calls = std::make_shared<std::vector<Call>>();
  Command root;
  root.use = "app";
  root.short_text = "Test app";
  // The help page shows this text with its leading line feed kept and its trailing blanks and line
  // ends cut, followed by one blank line, as kRootHelp spells out.
  root.long_text = "\nThe app.\n \t\n";
  root.children.push_back(Recording("stop", "Stops", calls));
  Command start = Recording("start [name]", "Starts one", calls);
  // start takes exactly one argument. The error cases check the message for zero arguments and for
  // two.
  start.args = ArgRule::kExact;
  start.arg_count = 1;
  root.children.push_back(start);
  root.children.push_back(Recording("run", "Runs", calls));
  Command fail;
  fail.use = "fail";
  fail.short_text = "Always fails";
  // Fails with the message "boom" and error number 5. Execute returns the error and prints it to
  // standard error together with this command's usage.
  fail.run = [](const Args&) -> Status { return Fail(Error{"boom", 5}); };
  root.children.push_back(fail);
  Command secret = Recording("secret", "", calls);
  // Hidden: it still runs and has a help page, but it is left out of command lists, suggestions
  // and completions.
  secret.hidden = true;
  root.children.push_back(secret);

  std::ostringstream out, err;
  Outcome outcome;
  const Status status = Execute(root, args, out, err);
  // Only the message is kept here; the error number has a test of its own.
  if (!status) outcome.error = status.error().message;
  outcome.out = out.str();
  outcome.err = err.str();
  outcome.calls = *calls;
  return outcome;
}

// Commands are listed by name, including the completion and help commands that Execute adds, and
// secret is left out. The name column is as wide as the longest name plus two blanks: "completion"
// takes 10 characters, so "fail" is followed by 8 blanks.
const std::string kRootUsage =
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  fail        Always fails\n"
    "  help        Help about any command\n"
    "  run         Runs\n"
    "  start       Starts one\n"
    "  stop        Stops\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for app\n"
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";
const std::string kRootHelp = "\nThe app.\n\n" + kRootUsage;

// Usage of a leaf that has only the help flag. use and name differ for start, whose use text
// carries its argument.
std::string LeafUsage(const std::string& use, const std::string& name) {
  return "Usage:\n  app " + use + " [flags]\n\nFlags:\n  -h, --help   help for " + name + "\n";
}

TEST(CliParserTest, DispatchesToTheNamedCommandWithItsArguments) {
  struct Case {
    Args args;
    Call want;
  } cases[] = {
      {{"run"}, {"run", {}}},
      {{"run", "a", "b"}, {"run", {"a", "b"}}},
      {{"run", "--", "-h", "--x"}, {"run", {"-h", "--x"}}},  // "--" ends the flags
      {{"run", "-", "x"}, {"run", {"-", "x"}}},              // "-" alone is an argument
      {{"", "run", ""}, {"run", {"", ""}}},                  // empty words name nothing
      {{"--help=false", "run", "x"}, {"run", {"x"}}},        // flags before the command
      {{"run", "-h=0", "x", "--help=F"}, {"run", {"x"}}},
      {{"run", "-hh=0"}, {"run", {}}},  // a cluster; the last value wins
      {{"start", "one"}, {"start", {"one"}}},
      {{"start", "--", "-h"}, {"start", {"-h"}}},
      {{"run", "start"}, {"run", {"start"}}},  // only the first word names a command
      {{"secret", "x"}, {"secret", {"x"}}},    // hidden commands run
  };
  // Each case must run exactly one handler, with the flags removed from its arguments, and must
  // print nothing.
  for (const Case& c : cases) {
    const Outcome got = RunApp(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error, std::nullopt) << label;
    EXPECT_EQ(got.calls, std::vector<Call>{c.want}) << label;
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.err, "") << label;
  }
}

TEST(CliParserTest, ShowsHelpPagesOnStandardOutput) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"--help=true"}, kRootHelp},
      {{"--help=false"}, kRootHelp},  // the root has no handler
      {{"run", "-h", "extra"}, "Runs\n\n" + LeafUsage("run", "run")},
      {{"--help", "run"}, "Runs\n\n" + LeafUsage("run", "run")},
      {{"run", "-hh"}, "Runs\n\n" + LeafUsage("run", "run")},
      {{"start", "-h"}, "Starts one\n\n" + LeafUsage("start [name]", "start")},  // no arg check
      {{"start", "a", "b", "--help=1"}, "Starts one\n\n" + LeafUsage("start [name]", "start")},
      {{"help", "run", "extra"}, "Runs\n\n" + LeafUsage("run", "run")},
      {{"help", "secret"}, LeafUsage("secret", "secret")},  // no short text, hidden
      {{"help", "--", "stop"}, "Stops\n\n" + LeafUsage("stop", "stop")},
      {{"help", "help"},
       "Help provides help for any command in the application.\n"
       "Simply type app help [path to command] for full details.\n\n" +
           LeafUsage("help [command]", "help")},
  };
  // Help never runs a handler. It also skips the argument check, so start with zero or two
  // arguments still shows its help.
  for (const Case& c : cases) {
    const Outcome got = RunApp(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error, std::nullopt) << label;
    EXPECT_EQ(got.out, c.want) << label;
    EXPECT_EQ(got.err, "") << label;
    EXPECT_TRUE(got.calls.empty()) << label;
  }
}

TEST(CliParserTest, CompletionHasShellCommandsWithTheirOwnFlag) {
  // Any word after "completion" that is not a shell still shows the group's help, listing the four
  // shell commands by name.
  const Outcome group = RunApp({"completion", "whatever"});
  EXPECT_EQ(group.error, std::nullopt);
  EXPECT_NE(group.out.find("Usage:\n"
                           "  app completion [command]\n"
                           "\n"
                           "Available Commands:\n"
                           "  bash        Generate the autocompletion script for bash\n"
                           "  fish        Generate the autocompletion script for fish\n"
                           "  powershell  Generate the autocompletion script for powershell\n"
                           "  zsh         Generate the autocompletion script for zsh\n"
                           "\n"
                           "Flags:\n"
                           "  -h, --help   help for completion\n"
                           "\n"
                           "Use \"app completion [command] --help\" for more information about "
                           "a command.\n"),
            std::string::npos)
      << group.out;

  // Each shell command has its own --no-descriptions flag, which widens the flag column on its
  // help page.
  const Outcome shell = RunApp({"completion", "zsh", "-h"});
  EXPECT_TRUE(
      shell.out.ends_with("\n\nUsage:\n"
                          "  app completion zsh [flags]\n"
                          "\n"
                          "Flags:\n"
                          "  -h, --help              help for zsh\n"
                          "      --no-descriptions   disable completion descriptions\n"))
      << shell.out;

  struct Script {
    const char* shell;
    const char* registers;  // how the script attaches itself to the executable
  } scripts[] = {
      {"bash", "\ncomplete -F __app_complete app\n"},
      {"zsh", "\n    compdef _app app\n"},
      {"fish", "\ncomplete -c app -f -a '(__app_complete)'\n"},
      {"powershell", "\nRegister-ArgumentCompleter -CommandName 'app' -Native"},
  };
  // For each shell, the script must contain the line that attaches it to the executable and must
  // call __complete. Adding the flag must change the script.
  for (const Script& s : scripts) {
    const Outcome with = RunApp({"completion", s.shell});
    const Outcome without = RunApp({"completion", s.shell, "--no-descriptions"});
    EXPECT_EQ(with.error, std::nullopt) << s.shell;
    EXPECT_EQ(without.error, std::nullopt) << s.shell;
    EXPECT_NE(with.out.find(s.registers), std::string::npos) << s.shell << with.out;
    EXPECT_NE(with.out.find(" __complete "), std::string::npos) << s.shell << with.out;
    EXPECT_NE(with.out, without.out) << s.shell;
    EXPECT_EQ(with.err + without.err, "") << s.shell;
  }
}

TEST(CliParserTest, ReportsErrorsWithUsageOnStandardError) {
  struct Case {
    Args args;
    std::string message;
    std::string usage;
  } cases[] = {
      {{"start"}, "accepts 1 arg(s), received 0", LeafUsage("start [name]", "start")},
      {{"start", "a", "b"}, "accepts 1 arg(s), received 2", LeafUsage("start [name]", "start")},
      {{"run", "-z"}, "unknown shorthand flag: 'z' in -z", LeafUsage("run", "run")},
      {{"run", "-hz"}, "unknown shorthand flag: 'z' in -z", LeafUsage("run", "run")},
      {{"run", "-zh"}, "unknown shorthand flag: 'z' in -zh", LeafUsage("run", "run")},
      {{"run", "-h", "-\x01"}, "unknown shorthand flag: '\\x01' in -\x01", LeafUsage("run", "run")},
      {{"run", "--nope=1", "-h"}, "unknown flag: --nope", LeafUsage("run", "run")},
      {{"--unknown", "x", "run"}, "unknown flag: --unknown", LeafUsage("run", "run")},
      {{"--version"}, "unknown flag: --version", kRootUsage},
      {{"run", "---x"}, "bad flag syntax: ---x", LeafUsage("run", "run")},
      {{"run", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: parsing "
       "\"maybe\": invalid syntax",
       LeafUsage("run", "run")},
      {{"run", "-h=yes"},
       "invalid argument \"yes\" for \"-h, --help\" flag: parsing "
       "\"yes\": invalid syntax",
       LeafUsage("run", "run")},
      {{"completion", "bash", "--no-descriptions=2"},
       "invalid argument \"2\" for \"--no-descriptions\" flag: parsing "
       "\"2\": invalid syntax",
       ""},
      // The flag belongs to the shell commands: before one is named it is unknown, and the
      // word after it is taken as its value.
      {{"completion", "--no-descriptions", "bash"}, "unknown flag: --no-descriptions", ""},
      {{"completion", "bash", "x"}, "unknown command \"x\" for \"app completion bash\"", ""},
      {{"fail"}, "boom", LeafUsage("fail", "fail")},
  };
  // When usage is empty, only the start and the closing blank line are checked, because the
  // completion usage is long. Otherwise standard error must be exactly the "Error:" line, the
  // usage, and one more line feed. An error is reported even when -h is also present, as the cases
  // with -h show.
  for (const Case& c : cases) {
    const Outcome got = RunApp(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error, c.message) << label;
    EXPECT_EQ(got.out, "") << label;
    if (c.usage.empty()) {
      EXPECT_TRUE(got.err.starts_with("Error: " + c.message + "\nUsage:\n")) << label << got.err;
      EXPECT_TRUE(got.err.ends_with("\n\n")) << label << got.err;
    } else {
      EXPECT_EQ(got.err, "Error: " + c.message + "\n" + c.usage + "\n") << label;
    }
    EXPECT_TRUE(got.calls.empty()) << label;
  }
}

TEST(CliParserTest, HandlerErrorKeepsItsSystemErrorNumber) {
  auto calls = std::make_shared<std::vector<Call>>();
  Command root;
  root.use = "app";
  Command fail;
  fail.use = "fail";
  // The error number 13 given by the handler must come back from Execute unchanged.
  fail.run = [](const Args&) -> Status { return Fail(Error{"boom", 13}); };
  root.children.push_back(fail);
  std::ostringstream out, err;
  const Status status = Execute(root, {"fail"}, out, err);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().sys_errno, 13);
}

TEST(CliParserTest, UnknownCommandSuggestsSimilarVisibleCommandsInOrderOfAdding) {
  struct Case {
    Args args;
    std::string word;
    std::string suggestions;
  } cases[] = {
      {{"st"}, "\"st\"", "\n\nDid you mean this?\n\tstop\n\tstart\n"},
      {{"RU"}, "\"RU\"", "\n\nDid you mean this?\n\trun\n"},
      {{"stpo", "-h"}, "\"stpo\"", "\n\nDid you mean this?\n\tstop\n"},
      {{"complet"}, "\"complet\"", "\n\nDid you mean this?\n\tcompletion\n"},
      {{"hepl"}, "\"hepl\"", ""},    // help is never suggested
      {{"secre"}, "\"secre\"", ""},  // nor hidden commands
      {{"-h", "zzz"}, "\"zzz\"", ""},
      {{"a\"b\n\xff"}, "\"a\\\"b\\n\\xff\"", ""},
  };
  // An unknown first word gives an error that carries any suggestions in the order the commands
  // were added. "st" lists stop before start, and "RU" still finds run. Standard error then points
  // at --help instead of printing the usage.
  for (const Case& c : cases) {
    const Outcome got = RunApp(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    const std::string message = "unknown command " + c.word + " for \"app\"" + c.suggestions;
    EXPECT_EQ(got.error, message) << label;
    EXPECT_EQ(got.err, "Error: " + message + "\nRun 'app --help' for usage.\n") << label;
    EXPECT_EQ(got.out, "") << label;
  }
}

TEST(CliParserTest, UnknownHelpTopicListsTheWordsAndTheRootUsage) {
  struct Case {
    Args args;
    std::string topic;
  } cases[] = {
      {{"help", "nosuch", "more"}, "[`nosuch` `more`]"},
      {{"help", "a`b", "c\td", "\x01"}, "[\"a`b\" `c\td` \"\\x01\"]"},
  };
  // An unknown help topic is not an error. Standard error gets the words and the root usage. Each
  // word is quoted in backquotes, unless it holds a backquote or a byte such as \x01, in which
  // case it gets escaped double quotes.
  for (const Case& c : cases) {
    const Outcome got = RunApp(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error, std::nullopt) << label;
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.err, "Unknown help topic " + c.topic + "\n" + kRootUsage) << label;
  }
}

TEST(CliParserTest, CompletesCommandsAndFlags) {
  struct Case {
    Args words;  // after "__complete"; the last is being completed
    std::string want;
  } cases[] = {
      {{},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "fail\tAlways fails\nhelp\tHelp about any command\nrun\tRuns\nstart\tStarts one\n"
       "stop\tStops\n"},
      {{"st"}, "start\tStarts one\nstop\tStops\n"},
      {{"se"}, ""},  // hidden
      {{"__"}, ""},  // nor the completion command itself
      {{"-h", "ru"}, "run\tRuns\n"},
      {{"completion", ""},
       "bash\tGenerate the autocompletion script for bash\n"
       "fish\tGenerate the autocompletion script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n"
       "zsh\tGenerate the autocompletion script for zsh\n"},
      {{"help", "comp"},
       "completion\tGenerate the autocompletion script for the specified shell\n"},
      {{"help", "completion", "z"}, "zsh\tGenerate the autocompletion script for zsh\n"},
      {{"run", "-"}, "--help\thelp for run\n-h\thelp for run\n"},
      {{"completion", "fish", "--n"}, "--no-descriptions\tdisable completion descriptions\n"},
      {{"run", ""}, ""},
      {{"nosuch", ""}, ""},
      {{"--", ""}, ""},
      {{"--x", "run", ""},  // "run" is the value of the unknown flag
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "fail\tAlways fails\nhelp\tHelp about any command\nrun\tRuns\nstart\tStarts one\n"
       "stop\tStops\n"},
  };
  // Each case runs "__complete" followed by its words and expects one "name\tdescription" line per
  // match. The last word is the one being completed, so {"run", ""} asks for what follows run and
  // gets nothing.
  for (const Case& c : cases) {
    Args args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome got = RunApp(args);
    const std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(got.error, std::nullopt) << label;
    EXPECT_EQ(got.out, c.want) << label;
    EXPECT_EQ(got.err, "") << label;
  }
}

TEST(CliParserTest, TheCompletionCommandNeverShowsInHelp) {
  // The hidden completion command is absent from the root help, and a prefix of its name is an
  // unknown command with no suggestions.
  EXPECT_EQ(RunApp({}).out.find("__complete"), std::string::npos);
  EXPECT_EQ(RunApp({"__complet"}).error, "unknown command \"__complet\" for \"app\"");
}

}  // namespace
}  // namespace quillmar::cli
