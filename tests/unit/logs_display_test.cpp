/*
 * Pins the text that the log commands print. RenderList and RenderRun are compared byte for byte
 * with strings built from kHeader, kSeparator and the B and Line padding helpers, first plain,
 * then with colour, then with control bytes escaped for a terminal. truncate, indentLines and
 * statusRank each get their own table of cases. List and Show run against real directories through
 * CaptureStdout, and their Status is checked alongside what they printed. ScopedTZ pins the zone
 * so each timestamp renders the same anywhere.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/term.h"
#include "logs/internal.h"
#include "logs/logs.h"
#include "logs_test_support.h"
#include "test_support.h"

namespace quillmar::logs {
namespace {

using test_support::CaptureStdout;
using test_support::ReadDocument;
using test_support::ScopedTZ;

// Columns are filled with plain spaces, so B(n) stands for n columns of padding.
std::string B(int n) { return std::string(n, ' '); }
// The box-drawing character is three bytes of UTF-8 but one column, so the separator is measured
// in characters, not bytes.
std::string Line(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u2500";
  return out;
}

// Each heading is padded to its column width plus a two-space gap: TIMESTAMP takes 9 + 12 = 21,
// that is 19 for the time and 2 of gap, and PLAYBOOK takes 8 + 14 = 22, a 20-wide playbook column.
const std::string kHeader =
    "  TIMESTAMP" + B(12) + "PLAYBOOK" + B(14) + "HOSTS  SUCCESS  FAILED  FILE\n";
// One rule per column, as wide as the column: 19 for the time, 20 for the playbook, 5, 7 and 6 for
// the three counts and 38 for the file name.
const std::string kSeparator = "  " + Line(19) + "  " + Line(20) + "  " + Line(5) + "  " + Line(7) +
                               "  " + Line(6) + "  " + Line(38) + "\n";

// Rows come out in the vector's order, times in local time, each count left-aligned in its column.
TEST(LogsDisplayTest, ListRowsWithoutColour) {
  ScopedTZ tz("UTC");
  const time_t t = 1714566030;  // 2024-05-01 12:20:30 UTC
  // Only the last three numbers of an entry are shown, as HOSTS, SUCCESS and FAILED, and the first
  // is not printed. A count wider than its column, as in the twenty row, is written whole and
  // pushes the rest of the row right, keeping the two-space gap.
  std::vector<LogMeta> metas = {
      {"site.yml_2024-05-01_12-20-30.json", "site.yml", {t, 0}, 10, 3, 2, 1},
      {"empty.json", "", {t - 3600, 0}, 0, 0, 0, 0},
      {"twenty.json", "abcdefghijklmnopqrst", {t - 7200, 0}, 1, 123456, 12345678, 1234567},
      {"long.json", "abcdefghijklmnopqrstu", {t - 7201, 0}, 1, 1, 0, 0},
      // 22 bytes of two-byte characters: cut after byte 19, inside the tenth character.
      {"multi.json",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       {t - 86400 * 366, 0},
       1,
       1,
       0,
       0},
  };
  // The playbook cell keeps up to 20 bytes, so 21 letters become 19 and an ellipsis. Padding
  // counts characters, with a stray byte as one. The multi row holds nine two-byte characters, the
  // lone lead byte and the ellipsis, which is 11 characters, so 9 spaces fill it to 20. 366 days
  // back crosses 29 February and lands a year earlier.
  const std::string want =
      "\n" + kHeader + kSeparator + "  2024-05-01 12:20:30  site.yml" + B(14) + "3" + B(6) + "2" +
      B(8) + "1" + B(7) +
      "site.yml_2024-05-01_12-20-30.json\n"
      "  2024-05-01 11:20:30  " +
      B(22) + "0" + B(6) + "0" + B(8) + "0" + B(7) +
      "empty.json\n"
      "  2024-05-01 10:20:30  abcdefghijklmnopqrst  123456  12345678  1234567  twenty.json\n"
      "  2024-05-01 10:20:29  abcdefghijklmnopqrs\u2026  1" +
      B(6) + "0" + B(8) + "0" + B(7) +
      "long.json\n"
      "  2023-05-01 12:20:30  \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\xc3\u2026" +
      B(9) + "  1" + B(6) + "0" + B(8) + "0" + B(7) +
      "multi.json\n"
      "\n";
  EXPECT_EQ(RenderList(metas, false), want);
}

// An empty listing prints the same note with or without colour, and List on a directory that does
// not exist prints that note and succeeds.
TEST(LogsDisplayTest, ListOfNothing) {
  const std::string want =
      "\n  No playbook runs recorded yet.\n"
      "  Run an ansible-playbook command and logs will appear here.\n\n";
  EXPECT_EQ(RenderList({}, false), want);
  EXPECT_EQ(RenderList({}, true), want);
  std::filesystem::path missing = std::filesystem::temp_directory_path() / "quillmar-no-such-dir";
  Status status;
  EXPECT_EQ(CaptureStdout([&] { status = List(missing.string()); }), want);
  EXPECT_TRUE(status.has_value());
}

// Text longer than 20 bytes keeps its first 19 and adds an ellipsis, whatever falls at the cut.
// Seven box characters are 21 bytes, so six whole ones and the first byte of the seventh remain.
TEST(LogsDisplayTest, TruncateCutsBytesNotCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901", "1234567890123456789\u2026"},
      {"\u2500\u2500\u2500\u2500\u2500\u2500\u2500",
       "\u2500\u2500\u2500\u2500\u2500\u2500\xe2\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in), c.want) << c.in;
}

// The whole text is trimmed once at both ends, Unicode spaces such as U+00A0 and U+2003 included.
// Then every later line, empty ones too, gets the prefix. Leading blanks inside a later line stay,
// and a carriage return stays ahead of its line feed.
TEST(LogsDisplayTest, IndentLinesTrimsTheWholeAndIndentsFollowingLines) {
  const std::string in13 = B(13);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"one line\n", "one line"},
      {"first\nsecond\n", "first\n" + in13 + "second"},
      {"  a\n  b \n", "a\n" + in13 + "  b"},
      {"a\r\nb\r\n", "a\r\n" + in13 + "b"},
      {"a\n\nb", "a\n" + in13 + "\n" + in13 + "b"},
      {"\u00a0x\u2003\n", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(indentLines(c.in, in13), c.want) << c.in;
}

// Only the exact lower-case words failed and unreachable rank 0; empty, differently cased or other
// text ranks 1.
TEST(LogsDisplayTest, StatusRank) {
  EXPECT_EQ(statusRank("failed"), 0);
  EXPECT_EQ(statusRank("unreachable"), 0);
  for (const char* s : {"success", "", "FAILED", "Unreachable", "other"}) {
    EXPECT_EQ(statusRank(s), 1) << s;
  }
}

// Failed and unreachable hosts come first, by name, then hosts whose status is exactly success. f
// and g, with Success and an empty status, are not shown at all. The Hosts line prints total_hosts
// as read, 9, not the number of entries.
TEST(LogsDisplayTest, RunHostByHostWithoutColour) {
  const auto run = ReadDocument(R"({
    "playbook": "site.yml", "start_time": "2024-05-01T10:20:30",
    "end_time": "2024-05-01T10:21:00.5", "total_hosts": 9,
    "hosts": {
      "b": {"status": "failed", "error_output": {"msg": "boom\nsecond", "stdout": "",
            "stderr": "err1\nerr2\n", "rc": 2, "module": "command"}},
      "a": {"status": "success", "summary": {"ok": 3, "changed": 1, "skipped": 2,
            "failures": 7, "unreachable": 8}},
      "c": {"status": "unreachable", "error_output": {"msg": "no route", "rc": 5,
            "module": "connection", "stderr": "hidden"}},
      "d": {"status": "failed", "error_output": null},
      "e": {"status": "failed", "error_output": {}},
      "f": {"status": "Success"},
      "g": {"status": ""},
      "h": {"status": "unreachable", "error_output": {"msg": ""}},
      "i": {"status": "failed", "error_output": {"stdout": "\n", "stderr": "x\r\ny",
            "rc": -1, "module": ""}},
      "abcdefghijklmnopqrstuvwxyz0123456789": {"status": "success"}
    }})");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  const std::string in13 = B(13);
  // A failed host with error output always gets Module and RC, and Msg, Stderr and Stdout appear
  // only when not empty. Msg keeps its breaks unindented, while Stderr goes through indentLines.
  // An unreachable host shows only a non-empty Msg, and d, with null error output, gets no detail
  // lines.
  const std::string want =
      "\n"
      "  Playbook : site.yml\n"
      "  Started  : 2024-05-01T10:20:30\n"
      "  Ended    : 2024-05-01T10:21:00.5\n"
      "  Hosts    : 9 total\n"
      "\n"
      "  \u2717 b" +
      B(34) +
      " FAILED\n"
      "    Module : command\n"
      "    Msg    : boom\nsecond\n"
      "    Stderr : err1\n" +
      in13 +
      "err2\n"
      "    RC     : 2\n"
      "  \u2717 c" +
      B(34) +
      " UNREACHABLE\n"
      "    Msg    : no route\n"
      "  \u2717 d" +
      B(34) +
      " FAILED\n"
      "  \u2717 e" +
      B(34) +
      " FAILED\n"
      "    Module : \n"
      "    RC     : 0\n"
      "  \u2717 h" +
      B(34) +
      " UNREACHABLE\n"
      "  \u2717 i" +
      B(34) +
      " FAILED\n"
      "    Module : \n"
      "    Stderr : x\r\n" +
      in13 +
      "y\n"
      "    Stdout : \n"
      "    RC     : -1\n"
      "  \u2713 a" +
      B(34) +
      " SUCCESS  (ok=3 changed=1 skipped=2)\n"
      "  \u2713 abcdefghijklmnopqrstuvwxyz0123456789 SUCCESS  (ok=0 changed=0 skipped=0)\n"
      "\n";
  EXPECT_EQ(RenderRun(*run, false), want);
}

// A Stderr or Stdout line appears when the raw text has any byte, even if trimming leaves nothing
// to show.
TEST(LogsDisplayTest, StderrAndStdoutLinesWhenNotEmptyBeforeTrimming) {
  struct Case {
    std::string stderr_text, stdout_text, want;
  } cases[] = {
      {"", "", ""},
      {" \n\t", "", "    Stderr : \n"},
      {"", "\u00a0\n", "    Stdout : \n"},
      {"\n", "\r\n ", "    Stderr : \n    Stdout : \n"},
      {"err", "", "    Stderr : err\n"},
      {"", " out ", "    Stdout : out\n"},
      {"e1\ne2\n", "o\n", "    Stderr : e1\n" + B(13) + "e2\n    Stdout : o\n"},
  };
  for (const auto& c : cases) {
    PlaybookRun run;
    // ErrorDetail takes message, stdout, stderr, return code and module in that order, so the
    // case's stdout goes before its stderr.
    run.Hosts["h"] =
        HostResult{"failed", ErrorDetail{"", c.stdout_text, c.stderr_text, 1, "m"}, {}};
    const std::string want =
        "\n  Playbook : \n  Started  : \n  Ended    : \n  Hosts    : 0 total\n\n"
        "  \u2717 h" +
        B(34) + " FAILED\n    Module : m\n" + c.want + "    RC     : 1\n\n";
    EXPECT_EQ(RenderRun(run, false), want) << c.stderr_text << "|" << c.stdout_text;
  }
}

// Colour wraps whole padded cells. The header is bold up to its line feed, a SUCCESS count is
// green and a non-zero FAILED red with their padding inside the colour, and a FAILED of 0 stays
// plain.
TEST(LogsDisplayTest, ListAndRunInColourByteForByte) {
  ScopedTZ tz("UTC");
  const time_t t = 1714566030;  // 2024-05-01 12:20:30 UTC
  const std::vector<LogMeta> metas = {
      {"bad.json", "site.yml", {t, 0}, 10, 3, 2, 1},
      {"good.json", "", {t - 60, 0}, 0, 1, 1, 0},
  };
  const std::string list = "\n\x1b[1m" + kHeader.substr(0, kHeader.size() - 1) + "\x1b[22m\n" +
                           kSeparator + "  2024-05-01 12:20:30  site.yml" + B(14) + "3" + B(6) +
                           "\x1b[32m2" + B(6) + "\x1b[0m  \x1b[31m1" + B(5) +
                           "\x1b[0m  bad.json\n" + "  2024-05-01 12:19:30  " + B(22) + "1" + B(6) +
                           "\x1b[32m1" + B(6) + "\x1b[0m  0" + B(7) + "good.json\n\n";
  EXPECT_EQ(RenderList(metas, true), list);

  PlaybookRun run;
  run.Playbook = "site.yml";
  run.TotalHosts = 2;
  run.Hosts["db"] = HostResult{"failed", ErrorDetail{"boom", "", "", 2, "command"}, {}};
  run.Hosts["gone"] = HostResult{"unreachable", ErrorDetail{"no route", "", "", -1, ""}, {}};
  run.Hosts["web"] = HostResult{"success", std::nullopt, {1, 0, 0, 2, 3}};
  // The Playbook line is bold, failing host lines red and bold, Module cyan, and a success line
  // green and bold up to SUCCESS, with its counts after the reset. The unreachable host's RC is
  // not printed. Summary fields go ok, failures, unreachable, changed, skipped.
  const std::string shown =
      "\n\x1b[1m  Playbook : site.yml\n\x1b[0m"
      "  Started  : \n  Ended    : \n  Hosts    : 2 total\n\n"
      "\x1b[31;1m  \u2717 db" +
      B(33) +
      " FAILED\n\x1b[0m"
      "\x1b[36m    Module : command\n\x1b[0m"
      "    Msg    : boom\n    RC     : 2\n"
      "\x1b[31;1m  \u2717 gone" +
      B(31) +
      " UNREACHABLE\n\x1b[0m"
      "    Msg    : no route\n"
      "\x1b[32;1m  \u2713 web" +
      B(32) + " SUCCESS\x1b[0m  (ok=1 changed=2 skipped=3)\n\n";
  EXPECT_EQ(RenderRun(run, true), shown);
}

// The last argument marks output bound for a terminal: control bytes from the logs, C0, DEL and C1
// alike, are then written as \xNN text, and with false they pass through. Colour and escaping are
// chosen separately.
TEST(LogsDisplayTest, OutsideTextIsDefusedOnlyForATerminal) {
  ScopedTZ tz("UTC");
  const std::string esc = "\x1b]52;c;eA==\x07";  // a clipboard write
  const std::vector<LogMeta> metas = {{"a\x1b[2J.json", "p\x9b", {0, 0}, 1, 1, 0, 0}};
  const std::string row_start = "\n" + kHeader + kSeparator + "  1970-01-01 00:00:00  ";
  EXPECT_EQ(RenderList(metas, false, true), row_start + "p\\x9b" + B(17) + "1" + B(6) + "0" + B(8) +
                                                "0" + B(7) + "a\\x1b[2J.json\n\n");
  EXPECT_EQ(RenderList(metas, false, false), row_start + "p\x9b" + B(20) + "1" + B(6) + "0" + B(8) +
                                                 "0" + B(7) + "a\x1b[2J.json\n\n");

  PlaybookRun run;
  run.Playbook = "pb" + esc;
  run.StartTime = "\r";
  // These two bytes encode U+0085, which is shown as \x85, the code point rather than its bytes.
  run.EndTime = "\xc2\x85";
  run.Hosts["h\x1b"] =
      HostResult{"failed", ErrorDetail{"m\x07", "o\x1bx\n", " e\r\ny ", 1, "\x7f"}, {}};
  run.Hosts["u\x1b"] = HostResult{"unreachable", ErrorDetail{"\x1b[8m", "", "", 0, ""}, {}};
  // Stderr is trimmed before escaping: its outer spaces go, the carriage return shows as \x0d, and
  // the line break itself stays.
  const std::string defused =
      "\n\x1b[1m  Playbook : pb\\x1b]52;c;eA==\\x07\n\x1b[0m"
      "  Started  : \\x0d\n  Ended    : \\x85\n  Hosts    : 0 total\n\n"
      "\x1b[31;1m  \u2717 h\\x1b" +
      B(30) +
      " FAILED\n\x1b[0m"
      "\x1b[36m    Module : \\x7f\n\x1b[0m"
      "    Msg    : m\\x07\n"
      "    Stderr : e\\x0d\n" +
      B(13) +
      "y\n"
      "    Stdout : o\\x1bx\n"
      "    RC     : 1\n"
      "\x1b[31;1m  \u2717 u\\x1b" +
      B(30) +
      " UNREACHABLE\n\x1b[0m"
      "    Msg    : \\x1b[8m\n\n";
  EXPECT_EQ(RenderRun(run, true, true), defused);
  const std::string raw = RenderRun(run, false, false);
  EXPECT_NE(raw.find("  Playbook : pb" + esc + "\n"), std::string::npos);
  EXPECT_NE(raw.find("    Stderr : e\r\n" + B(13) + "y\n"), std::string::npos);
  EXPECT_NE(raw.find("  \u2717 h\x1b" + B(33) + " FAILED\n"), std::string::npos);
}

TEST(LogsDisplayTest, OneLineFieldsCannotAddLinesOnATerminal) {
  // Names, times and the module show a line feed escaped on a terminal, so that they cannot
  // forge rows; the message and task output keep their lines. A pipe gets the bytes.
  ScopedTZ tz("UTC");
  // A line feed counts as one column when padding, so p, line feed and q take 3 of the 20 columns
  // and 19 spaces follow.
  const std::vector<LogMeta> metas = {{"r.json\n  fake", "p\nq", {0, 0}, 1, 1, 0, 0}};
  const std::string row_start = "\n" + kHeader + kSeparator + "  1970-01-01 00:00:00  ";
  EXPECT_EQ(RenderList(metas, false, true), row_start + "p\\x0aq" + B(16) + "1" + B(6) + "0" +
                                                B(8) + "0" + B(7) + "r.json\\x0a  fake\n\n");
  EXPECT_EQ(RenderList(metas, false, false), row_start + "p\nq" + B(19) + "1" + B(6) + "0" + B(8) +
                                                 "0" + B(7) + "r.json\n  fake\n\n");

  PlaybookRun run;
  run.Playbook = "pb\n";
  run.StartTime = "s\n";
  run.EndTime = "e\n";
  // The host name holds a line feed and a fake success mark. On a terminal it stays on its row,
  // ten characters padded to 35 columns.
  run.Hosts["h\n  \u2713 x"] = HostResult{"failed", ErrorDetail{"m\nn", "", "", 1, "mod\n"}, {}};
  EXPECT_EQ(RenderRun(run, false, true),
            "\n  Playbook : pb\\x0a\n  Started  : s\\x0a\n  Ended    : e\\x0a\n"
            "  Hosts    : 0 total\n\n"
            "  \u2717 h\\x0a  \u2713 x" +
                B(25) +
                " FAILED\n"
                "    Module : mod\\x0a\n"
                "    Msg    : m\nn\n"
                "    RC     : 1\n\n");
  const std::string raw = RenderRun(run, false, false);
  EXPECT_NE(raw.find("  \u2717 h\n  \u2713 x" + B(28) + " FAILED\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("  Playbook : pb\n\n"), std::string::npos) << raw;
}

// Any JSON object reads as a run. With no fields, the header shows empty values and a total of 0,
// and no host lines appear between the blank lines.
TEST(LogsDisplayTest, AnyObjectShowsAnEmptyHeader) {
  const auto run = ReadDocument(R"({"unrelated": true})");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(RenderRun(*run, false),
            "\n  Playbook : \n  Started  : \n  Ended    : \n  Hosts    : 0 total\n\n\n");
}

// Scratch tree for Show: a fresh mkdtemp directory with a logs directory inside, so names can
// reach files both in and beside it.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = "/tmp/quillmar-show-test-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directory(root_ + "/logs");
  }
  // The error code keeps a failed removal from throwing inside the destructor.
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string root() const { return root_; }
  std::string logs() const { return root_ + "/logs"; }
  void Write(const std::string& path, const std::string& content) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

 private:
  std::string root_;
};

// Show takes the name relative to the logs directory, or as an absolute path. sub does not exist,
// so the second case needs the .. resolved in the text of the path rather than by the file system.
TEST(LogsDisplayTest, ShowFindsTheFileByTheNameAsTyped) {
  TempTree tree;
  tree.Write(tree.logs() + "/site.json", R"({"playbook":"in logs"})");
  tree.Write(tree.root() + "/beside.json", R"({"playbook":"beside"})");
  const std::string absolute = tree.root() + "/beside.json";
  struct Case {
    std::string name;
    std::string playbook;
  } cases[] = {
      {"site.json", "in logs"},
      {"./sub/../site.json", "in logs"},
      {"../beside.json", "beside"},
      {absolute, "beside"},
  };
  for (const auto& c : cases) {
    Status status;
    const std::string out = CaptureStdout([&] { status = Show(tree.logs(), c.name); });
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().message;
    EXPECT_NE(out.find("  Playbook : " + c.playbook + "\n"), std::string::npos) << c.name << out;
    PlaybookRun want;
    want.Playbook = c.playbook;
    // Show prints exactly what RenderRun gives for the run it read, coloured as term::ColorEnabled
    // decides.
    EXPECT_EQ(out, RenderRun(want, term::ColorEnabled())) << c.name;
  }
}

// A failed Show prints nothing. Its error starts with the step and the name as typed, cannot open
// or parsing, and is followed by a reason.
TEST(LogsDisplayTest, ShowErrorsNameTheArgumentAndPrintNothing) {
  TempTree tree;
  tree.Write(tree.logs() + "/bad.json", R"({"total_hosts":1.0})");
  tree.Write(tree.logs() + "/empty.json", "");
  std::filesystem::create_directory(tree.logs() + "/dir.json");
  struct Case {
    std::string name;
    std::string prefix;
  } cases[] = {
      {"missing.json", "cannot open missing.json: "},
      {"", "cannot open : "},  // the log directory itself
      {"dir.json", "cannot open dir.json: "},
      {"bad.json", "parsing bad.json: "},
      {"empty.json", "parsing empty.json: "},
      {"./bad.json", "parsing ./bad.json: "},
  };
  for (const auto& c : cases) {
    Status status;
    const std::string out = CaptureStdout([&] { status = Show(tree.logs(), c.name); });
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().message.rfind(c.prefix, 0), 0u) << status.error().message;
    EXPECT_GT(status.error().message.size(), c.prefix.size()) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
}

// Unlike a missing directory, which List treats as no runs, a path that exists but is not a
// directory is an error, with nothing printed.
TEST(LogsDisplayTest, ListFailsSilentlyOnAnUnreadableDirectory) {
  TempTree tree;
  tree.Write(tree.root() + "/file", "x");
  Status status;
  const std::string out = CaptureStdout([&] { status = List(tree.root() + "/file"); });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message.rfind("reading log dir: ", 0), 0u) << status.error().message;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quillmar::logs
