/*
 * Checks the setup wizard's console helpers by capturing stdout, with and without ANSI colour.
 * Answers reach the prompts through a LineReader, fed either by a pipe that holds all input at
 * once or by a pseudo-terminal. The cases pin how answers are trimmed, when a default replaces
 * them, how end of input is handled, and that several kinds of question sharing one reader each
 * take exactly one line.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "setup/console.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

using test_support::CaptureStdout;

// A command's line reader over answers piped in at once.
struct PipedAnswers {
  // The reader is built from pipe.fd(), so pipe must stay declared before reader, since members
  // initialise in declaration order.
  explicit PipedAnswers(const std::string& input) : pipe(input), reader(NewLineReader(pipe.fd())) {}
  test_support::PipedInput pipe;
  LineReader reader;
};

// The box-drawing "─" is a multi-byte UTF-8 character, so the 41-wide rule is built by repetition
// rather than as a count of one char.
const std::string kRule41 = [] {
  std::string rule;
  for (int i = 0; i < 41; ++i) rule += "─";
  return rule;
}();

TEST(SetupConsoleTest, BannerWithoutColour) {
  const std::string out = CaptureStdout([] { printBanner(false); });
  const std::string want =
      "\n"
      " ██████╗   ██╗   ██╗██╗██╗     ██╗     ███╗   ███╗ █████╗ ██████╗\n"
      "██╔═══██╗  ██║   ██║██║██║     ██║     ████╗ ████║██╔══██╗██╔══██╗\n"
      "██║   ██║  ██║   ██║██║██║     ██║     ██╔████╔██║███████║██████╔╝\n"
      "██║   ██║  ██║   ██║██║██║     ██║     ██║╚██╔╝██║██╔══██║██╔══██╗\n"
      "╚██████╔██╗╚██████╔╝██║███████╗███████╗██║ ╚═╝ ██║██║  ██║██║  ██║\n"
      " ╚═════╝╚═╝ ╚═════╝ ╚═╝╚══════╝╚══════╝╚═╝     ╚═╝╚═╝  ╚═╝╚═╝  ╚═╝\n"
      "\n"
      "  Ansible Execution Monitor — Setup Wizard\n"
      "  " +
      kRule41 + "\n";
  EXPECT_EQ(out, want);
}

TEST(SetupConsoleTest, BannerWithColourEndsEachLinePrintWithItsOwnReset) {
  const std::string out = CaptureStdout([] { printBanner(true); });
  ASSERT_EQ(out.rfind("\x1b[36m\n ██████╗", 0), 0u) << out;
  // The cyan reset must follow the last banner line itself. Bold must open before the blank line
  // and close with code 22 after the subtitle, and the rule must follow unstyled.
  EXPECT_NE(
      out.find("╚═╝  ╚═╝\x1b[0m\n\x1b[1m\n  Ansible Execution Monitor — Setup Wizard\x1b[22m\n  " +
               kRule41 + "\n"),
      std::string::npos)
      << out;
  // Exactly the two spans: cyan letters and bold subtitle.
  std::size_t escapes = 0;
  for (char c : out) escapes += c == '\x1b';
  // Four ESC bytes are one opening and one closing code per span; any extra code raises the count.
  EXPECT_EQ(escapes, 4u);
}

TEST(SetupConsoleTest, LinesWithAndWithoutColour) {
  struct Case {
    const char* name;
    void (*print)(bool);
    std::string plain;
    std::string coloured;
  } cases[] = {
      {"step header", [](bool c) { stepHeader(3, "Configuration", c); }, "\n  [3] Configuration\n",
       "\n\x1b[1m  [3] Configuration\n\x1b[0m"},
      {"success", [](bool c) { printOK("Config written", c); }, "      ✓ Config written\n",
       "      \x1b[32;1m✓ \x1b[0mConfig written\n"},
      {"warning", [](bool c) { printWarn("Cannot reach Loki: 100% gone", c); },
       "      ⚠ Cannot reach Loki: 100% gone\n",
       "      \x1b[33m⚠ \x1b[0mCannot reach Loki: 100% gone\n"},
  };
  // In the coloured forms only the mark is tinted and reset before the message, while the header's
  // reset comes after its newline. The warning's "%" must come out as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaptureStdout([&] { c.print(false); }), c.plain);
    EXPECT_EQ(CaptureStdout([&] { c.print(true); }), c.coloured);
  }
}

// Spaces, tabs, a trailing CR and the Unicode spaces U+3000 and U+00A0 are trimmed from both ends,
// but an inner space stays. A blank answer or end of input gives the default, and "[3]" is shown
// only for a non-empty default.
TEST(SetupConsoleTest, PromptAnswers) {
  struct Case {
    std::string input;
    std::string def;
    std::string question;
    std::string want;
  } cases[] = {
      {"\n", "3", "  Log retention (days) [3]: ", "3"},
      {"  \t \n", "3", "  Log retention (days) [3]: ", "3"},
      {"  7  \n", "3", "  Log retention (days) [3]: ", "7"},
      {"14\r\n", "3", "  Log retention (days) [3]: ", "14"},
      {"\u3000x y\u00a0\n", "3", "  Log retention (days) [3]: ", "x y"},
      {"\n", "", "  Log retention (days): ", ""},
      {"", "3", "  Log retention (days) [3]: ", "3"},               // end of input: the default
      {"partial", "3", "  Log retention (days) [3]: ", "partial"},  // no line end before the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    PipedAnswers in(c.input);
    std::string got;
    const std::string out =
        CaptureStdout([&] { got = prompt(in.reader, "Log retention (days)", c.def); });
    EXPECT_EQ(out, c.question);
    EXPECT_EQ(got, c.want);
  }
}

// With every answer already in the pipe, a question that read past its own line would starve the
// next one. prompt adds two spaces before labels that already start with two, while AskYesNo
// prints its text unchanged.
TEST(SetupConsoleTest, AnswersPipedAtOnceAreTakenOnePerQuestion) {
  // Every answer is in the pipe before the first question, as with `printf ... | quillmar init`.
  PipedAnswers in("5\nhttp://127.0.0.1:3100\n\nY\nsecret\n");
  std::vector<std::string> got;
  bool yes = false;
  const std::string out = CaptureStdout([&] {
    got.push_back(prompt(in.reader, "  Log retention (days)", "3"));
    got.push_back(prompt(in.reader, "  Loki endpoint (leave blank to skip)", ""));
    got.push_back(prompt(in.reader, "  Loki username (or blank)", ""));
    yes = AskYesNo(in.reader, "  Continue? [y/N]: ");
    got.push_back(PromptSecret(in.reader, "  Loki password / API key", ""));
    // Five lines answer five questions, so this sixth finds the pipe empty and returns its default
    // "22".
    got.push_back(prompt(in.reader, "  SSH port", "22"));  // input has ended
  });
  EXPECT_EQ(got, (std::vector<std::string>{"5", "http://127.0.0.1:3100", "", "secret", "22"}));
  EXPECT_TRUE(yes);
  EXPECT_EQ(out,
            "    Log retention (days) [3]:     Loki endpoint (leave blank to skip):     Loki "
            "username (or blank):   Continue? [y/N]:     Loki password / API key:     SSH port "
            "[22]: ");
}

// ReadLine, unlike prompt, keeps the newline, returns a 10000-byte line whole, and returns ""
// after the last line.
TEST(SetupConsoleTest, ALineLongerThanOneReadIsNotSplit) {
  const std::string long_answer(10000, 'a');
  PipedAnswers in(long_answer + "\nnext\n");
  EXPECT_EQ(ReadLine(in.reader), long_answer + "\n");
  EXPECT_EQ(ReadLine(in.reader), "next\n");
  EXPECT_EQ(ReadLine(in.reader), "");
}

// Ctrl-D on an empty line gives "", and after typed text it returns that text without a newline.
// Either way the question after it still reads "y".
TEST(SetupConsoleTest, OnATerminalAnEndOfInputAnswersOnlyItsQuestion) {
  test_support::PseudoTerminal tty;
  LineReader reader = NewLineReader(tty.terminal());
  tty.Type("5\n\x04");
  EXPECT_EQ(ReadLine(reader), "5\n");
  EXPECT_EQ(ReadLine(reader), "");  // Ctrl-D on an empty line
  tty.Type("ab\x04\x04");           // typed, then ended twice
  EXPECT_EQ(ReadLine(reader), "ab");
  tty.Type("y\n");  // the next question still reads
  bool yes = false;
  const std::string out = CaptureStdout([&] { yes = AskYesNo(reader, "  Continue? [y/N]: "); });
  EXPECT_TRUE(yes);
  EXPECT_EQ(out, "  Continue? [y/N]: ");
}

// Only a lone y or Y after trimming is yes; "yy", "yes", the two-byte "ÿ" and end of input are no.
TEST(SetupConsoleTest, YesOnlyForASingleY) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {{"y\n", true}, {"Y\n", true}, {"  y \r\n", true}, {"yes\n", false}, {"n\n", false},
               {"\n", false}, {"", false},   {"y", true},        {"yy\n", false},  {"ÿ\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    PipedAnswers in(c.input);
    bool got = !c.want;
    const std::string out =
        CaptureStdout([&] { got = AskYesNo(in.reader, "  Continue? [y/N]: "); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out, "  Continue? [y/N]: ");
  }
}

}  // namespace
}  // namespace quillmar::setup
