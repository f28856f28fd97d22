/*
 * Tests how the configuration is loaded and saved through LoadFrom, SaveTo and Render, each case
 * working in a fresh TempDir. A load reads either key = value lines or, when the first character
 * after blanks is '{', a scanner over JSON-like text. It fills required keys and defaults, stops
 * at an over-long line, and takes grafana_api_key from a separate secrets file unless the main
 * file sets it. Save tests check the exact template text, file modes and owners, that a failed or
 * refused save leaves old files whole with no leftovers, and that the token goes only to the
 * secrets file. Checks that must read as another user fork a child that drops to uid 65534 and
 * reports through its exit status.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace quillmar::config {
namespace {

using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteText;

namespace stdfs = std::filesystem;

// Error texts compared whole against Loaded::error.
constexpr const char* kNotInitialised = "quillmar is not initialised — run: sudo quillmar init";
constexpr const char* kMissingCallback = "config is missing callback_dir — run: sudo quillmar init";
constexpr const char* kMissingAnsibleCfg =
    "config is missing ansible_cfg_path — run: sudo quillmar init";

// The record a load starts from.
Config Defaults() { return Config{}; }

// Defaults plus the two required keys, as most files give them.
Config Required(const std::string& callback = "/cb", const std::string& cfg = "/a.cfg") {
  Config c;
  c.CallbackDir = callback;
  c.AnsibleCfgPath = cfg;
  return c;
}

// The two required settings, in line form and in JSON member form, appended to files whose other
// settings are under test.
constexpr const char* kRequiredLines = "callback_dir = /cb\nansible_cfg_path = /a.cfg\n";
constexpr const char* kRequiredJSON = R"("callback_dir": "/cb", "ansible_cfg_path": "/a.cfg")";

// want is compared whole, so every field a case does not set must keep its default. error, when
// set, is the exact message expected.
struct LoadCase {
  std::string name;
  std::string content;
  Config want;
  std::optional<std::string> error;
};

void RunLoadCases(const std::vector<LoadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case means no file from an earlier case is ever seen.
    TempDir dir;
    const std::string path = dir / "quillmar.conf";
    WriteText(path, c.content);
    const Loaded got = LoadFrom(path);
    // The record is compared even when the load reports an error, because a failed load still
    // keeps the values it read.
    EXPECT_EQ(got.record, c.want);
    if (c.error) {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->message, *c.error);
    } else {
      EXPECT_FALSE(got.error.has_value()) << got.error->message;
    }
  }
}

TEST(ConfigLoadTest, MissingFileOrDirectoryIsNotInitialised) {
  TempDir dir;
  // A missing file and a missing parent directory both give the not-initialised error and the
  // default record.
  for (const std::string& path : {dir / "quillmar.conf", dir / "absent/quillmar.conf"}) {
    SCOPED_TRACE(path);
    const Loaded got = LoadFrom(path);
    EXPECT_EQ(got.record, Defaults());
    EXPECT_EQ(got.record.RetentionDays, 3);
    EXPECT_EQ(got.record.LogDir, "/var/log/quillmar");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->message, kNotInitialised);
  }
}

TEST(ConfigLoadTest, OtherReadFailuresAreReadingErrors) {
  TempDir dir;
  // A directory where the file should be.
  const std::string path = dir / "quillmar.conf";
  // A directory in the file's place makes the read fail with EISDIR, and the record stays at its
  // defaults.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  WriteText(path + "/callback_dir", "x");
  const Loaded got = LoadFrom(path);
  EXPECT_EQ(got.record, Defaults());
  ASSERT_TRUE(got.error.has_value());
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix. The system error number
  // is kept as well.
  EXPECT_EQ(got.error->message.rfind("reading config: ", 0), 0u) << got.error->message;
  EXPECT_EQ(got.error->sys_errno, EISDIR);

  if (::geteuid() != 0) {  // root reads through any permission bits
    const std::string locked = dir / "locked.conf";
    WriteText(locked, kRequiredLines);
    // Mode 0 makes the read fail with EACCES for any user but root, and no setting from the file
    // reaches the record.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const Loaded denied = LoadFrom(locked);
    EXPECT_EQ(denied.record, Defaults());
    ASSERT_TRUE(denied.error.has_value());
    EXPECT_EQ(denied.error->message.rfind("reading config: ", 0), 0u);
    EXPECT_EQ(denied.error->sys_errno, EACCES);
  }
}

TEST(ConfigLoadTest, RequiredKeysAndDefaults) {
  // A record built from the first two lines of the case: keys read before the missing-key check
  // keep their values even though the load reports an error.
  Config only_callback = Defaults();
  only_callback.CallbackDir = "/cb";
  only_callback.RetentionDays = 9;
  only_callback.LokiEndpoint = "http://l";
  Config full = Required();
  full.RetentionDays = 14;
  full.LogDir = "/srv/logs";
  full.LokiEndpoint = "http://loki:3100";
  full.LokiUsername = "u";
  full.LokiPassword = "p w";
  full.GrafanaEndpoint = "http://g:3000";
  full.GrafanaAPIKey = "glsa_abc";
  full.LokiSSHHost = "h";
  full.LokiSSHUser = "ec2-user";
  full.LokiSSHKey = "~/.ssh/id";
  full.LokiSSHPort = "2222";
  RunLoadCases({
      {"empty file", "", Defaults(), kMissingCallback},
      {"blank lines and comments", "\n  \n# retention_days = 5\n\t# callback_dir = /x\r\n",
       Defaults(), kMissingCallback},
      {"only callback_dir", "retention_days = 9\ncallback_dir = /cb\nloki_endpoint = http://l\n",
       only_callback, kMissingAnsibleCfg},
      {"only ansible_cfg_path", "ansible_cfg_path = /a.cfg\n",
       [] {
         Config c;
         c.AnsibleCfgPath = "/a.cfg";
         return c;
       }(),
       kMissingCallback},
      {"every key",
       "retention_days = 14\nlog_dir = /srv/logs\ncallback_dir = /cb\n"
       "ansible_cfg_path = /a.cfg\nloki_endpoint = http://loki:3100\nloki_username = u\n"
       "loki_password = p w\ngrafana_endpoint = http://g:3000\ngrafana_api_key = glsa_abc\n"
       "loki_ssh_host = h\nloki_ssh_user = ec2-user\nloki_ssh_key = ~/.ssh/id\n"
       "loki_ssh_port = 2222",
       full, std::nullopt},
      {"empty log_dir gets the default", std::string("log_dir =\n") + kRequiredLines, Required(),
       std::nullopt},
      {"empty required value", "callback_dir =\nansible_cfg_path = /a.cfg\n",
       [] {
         Config c;
         c.AnsibleCfgPath = "/a.cfg";
         return c;
       }(),
       kMissingCallback},
  });
}

// Only plain decimal text, with an optional '+' and leading zeros, is taken, up to INT64_MAX.
// Zero, negatives, out-of-range numbers, fractions, hex and any other text end as the default 3.
TEST(ConfigLoadTest, RetentionDaysTakesOnlyIntegerText) {
  struct Case {
    std::string value;
    std::int64_t want;
  } cases[] = {
      {"0", 3},
      {"-4", 3},
      {"+7", 7},
      {"007", 7},
      {"7 days", 3},
      {"1_000", 3},
      {"7.0", 3},
      {"0x10", 3},
      {"", 3},
      {"\"7\"", 3},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 3},
      {"-9223372036854775809", 3},
      {"99999999999999999999", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Config want = Required();
    want.RetentionDays = c.want;
    RunLoadCases(
        {{"alone", "retention_days = " + c.value + "\n" + kRequiredLines, want, std::nullopt}});
    // An ignored value leaves what an earlier line set.
    if (c.want == 3 && !c.value.starts_with('-') && c.value != "0") {
      want.RetentionDays = 5;
      RunLoadCases(
          {{"after 5", "retention_days = 5\nretention_days = " + c.value + "\n" + kRequiredLines,
            want, std::nullopt}});
    }
  }
}

TEST(ConfigLoadTest, KeyValueLinesAreLiteral) {
  // with starts from Required() and applies one change, so each case states only what differs.
  auto with = [](auto set) {
    Config c = Required();
    set(c);
    return c;
  };
  // Key = value lines are taken literally. Keys and values are trimmed of blanks, Unicode ones
  // included, and a line splits at its first '='. Nothing is unquoted, and '#' starts a comment
  // only as a line's first non-blank character. Keys match with case, and a later line overrides
  // an earlier one, an empty value too. Lines without '=' or with an empty key are skipped. A lone
  // CR stays inside the value, and a byte-order mark becomes part of the first key, so that key is
  // not recognised.
  RunLoadCases({
      {"quotes are kept", std::string("loki_endpoint = \"http://l:3100\"\n") + kRequiredLines,
       with([](Config& c) { c.LokiEndpoint = "\"http://l:3100\""; }), std::nullopt},
      {"# inside a value",
       std::string("loki_password = se#cret # not a comment\n") + kRequiredLines,
       with([](Config& c) { c.LokiPassword = "se#cret # not a comment"; }), std::nullopt},
      {"split at the first =", std::string("loki_password= a=b = c \n") + kRequiredLines,
       with([](Config& c) { c.LokiPassword = "a=b = c"; }), std::nullopt},
      {"other letter case is another key",
       std::string("Loki_Endpoint = x\nLOG_DIR = /y\nRetention_Days = 9\n") + kRequiredLines,
       Required(), std::nullopt},
      {"last line wins",
       std::string("log_dir = /one\nretention_days = 4\n") + kRequiredLines +
           "log_dir = /two\nretention_days = 6\ncallback_dir = /cb2\n",
       with([](Config& c) {
         c.LogDir = "/two";
         c.RetentionDays = 6;
         c.CallbackDir = "/cb2";
       }),
       std::nullopt},
      {"a later empty value clears",
       std::string("loki_username = u\n") + kRequiredLines + "loki_username =\n", Required(),
       std::nullopt},
      {"indented comment",
       std::string("   # log_dir = /commented\n\t#callback_dir=/x\n") + kRequiredLines, Required(),
       std::nullopt},
      {"lines without = and section headers",
       std::string("[defaults]\nlog_dir /nothing\nloki_endpoint\n") + kRequiredLines, Required(),
       std::nullopt},
      {"empty key", std::string("= /x\n") + kRequiredLines, Required(), std::nullopt},
      {"CR LF line ends and Unicode blanks around key and value",
       "callback_dir\u00a0=\u3000/cb\r\nansible_cfg_path =\t/a.cfg\u2003\r\nlog_dir = /l\r\n",
       with([](Config& c) { c.LogDir = "/l"; }), std::nullopt},
      {"no line feed at the end", "callback_dir = /cb\nansible_cfg_path = /a.cfg", Required(),
       std::nullopt},
      {"a CR alone is not a line end", "callback_dir = /cb\rlog_dir = /l\nansible_cfg_path = /a",
       Required("/cb\rlog_dir = /l", "/a"), std::nullopt},
      {"a byte-order mark belongs to the first key",
       std::string("\xef\xbb\xbf") + "loki_endpoint = http://x\n" + kRequiredLines, Required(),
       std::nullopt},
  });
}

TEST(ConfigLoadTest, FormIsChosenByTheFirstCharacterAfterTrimming) {
  Config json = Required();
  json.LogDir = "/j";
  // The first character after blanks, no-break space included, picks the form. A byte-order mark
  // is not a blank, so that file is read as lines and sets nothing. A '{' on a later line does not
  // switch forms.
  RunLoadCases({
      {"white space then {", std::string(" \u00a0\n\t{\"log_dir\": \"/j\", ") + kRequiredJSON + "}",
       json, std::nullopt},
      {"byte-order mark then {",
       std::string("\xef\xbb\xbf{\"log_dir\": \"/j\", ") + kRequiredJSON + "}", Defaults(),
       kMissingCallback},
      {"JSON members one per line in the key = value form",
       std::string("x = 1\n{\n\"callback_dir\": \"/cb\"\n}\n"), Defaults(), kMissingCallback},
  });
}

TEST(ConfigLoadTest, JSONKeyScanner) {
  auto with = [](auto set) {
    Config c = Required();
    set(c);
    return c;
  };
  auto object = [](const std::string& members) {
    return "{" + members + ", " + kRequiredJSON + "}";
  };
  // The JSON form is scanned, not parsed. For each key, the first quoted occurrence of its name is
  // found, anywhere, even as a value, followed by the next ':' after it. A quoted value runs to
  // the next '"' with no escapes decoded. An unquoted value runs up to a ',', '}' or line feed. A
  // missing closing quote gives an empty value, and a key with no ':' after it sets nothing.
  // retention_days follows the same rules as the line form, whether written as a number or as
  // text.
  RunLoadCases({
      {"retention as number", object(R"("retention_days": 7)"),
       with([](Config& c) { c.RetentionDays = 7; }), std::nullopt},
      {"retention as text", object(R"("retention_days": "7")"),
       with([](Config& c) { c.RetentionDays = 7; }), std::nullopt},
      {"retention with a fraction", object(R"("retention_days": 7.5)"), Required(), std::nullopt},
      {"retention null", object(R"("retention_days": null)"), Required(), std::nullopt},
      {"retention zero and negative", object(R"("retention_days": -2)"), Required(), std::nullopt},
      {"retention last member", std::string("{") + kRequiredJSON + ", \"retention_days\": 12}",
       with([](Config& c) { c.RetentionDays = 12; }), std::nullopt},
      {"null reads as text", object(R"("loki_endpoint": null)"),
       with([](Config& c) { c.LokiEndpoint = "null"; }), std::nullopt},
      {"true and nested values read as their text",
       object(R"("loki_username": true, "loki_ssh_port": [22, 23], "loki_ssh_host": {"a": 1})"),
       with([](Config& c) {
         c.LokiUsername = "true";
         // [22, 23] is cut at its first comma, and {"a": 1} at its closing brace.
         c.LokiSSHPort = "[22";
         c.LokiSSHHost = "{\"a\": 1";
       }),
       std::nullopt},
      {"escaped quote ends the value", object(R"("loki_password": "ab\"cd")"),
       with([](Config& c) { c.LokiPassword = "ab\\"; }), std::nullopt},
      {"other escapes stay undecoded", object(R"("log_dir": "C:\\logs\n")"),
       with([](Config& c) { c.LogDir = "C:\\\\logs\\n"; }), std::nullopt},
      {"first occurrence wins", object(R"("log_dir": "/first", "log_dir": "/second")"),
       with([](Config& c) { c.LogDir = "/first"; }), std::nullopt},
      {"a key standing first as another member's value",
       object(R"("loki_username": "loki_password", "loki_password": "pw")"),
       // "loki_password" first occurs as a value; the next ":" after it is the real member's.
       with([](Config& c) {
         c.LokiUsername = "loki_password";
         c.LokiPassword = "pw";
       }),
       std::nullopt},
      {"a key's name inside an array value",
       std::string(R"({"hosts": ["grafana_endpoint"], "x": "y", )") + kRequiredJSON + "}",
       with([](Config& c) { c.GrafanaEndpoint = "y"; }), std::nullopt},
      {"value may span lines", object("\"loki_password\": \"a\nb\""),
       with([](Config& c) { c.LokiPassword = "a\nb"; }), std::nullopt},
      {"unquoted value ends at a line feed",
       std::string("{\"retention_days\": 8\n\"log_dir\" :  \"/l\"\n") + kRequiredJSON + "}",
       with([](Config& c) {
         c.RetentionDays = 8;
         c.LogDir = "/l";
       }),
       std::nullopt},
      {"missing closing quote reads as empty",
       std::string("{") + kRequiredJSON + R"(, "loki_endpoint": "http://l)", Required(),
       std::nullopt},
      {"key without a colon after it", std::string("{") + kRequiredJSON + R"(, "loki_endpoint")",
       Required(), std::nullopt},
      {"key = value lines are not read in the JSON form",
       std::string("{") + kRequiredJSON + "}\nlog_dir = /x\n", Required(), std::nullopt},
      {"invalid JSON without commas is still scanned",
       "{\n  \"callback_dir\": \"/cb\"\n  \"ansible_cfg_path\": \"/a.cfg\"\n"
       "  \"retention_days\": 10\n  \"log_dir\": \"\"\n",
       with([](Config& c) { c.RetentionDays = 10; }), std::nullopt},
      {"empty object", "{}", Defaults(), kMissingCallback},
      {"missing ansible_cfg_path", R"({"callback_dir": "/cb", "log_dir": null})",
       [] {
         Config c;
         c.CallbackDir = "/cb";
         c.LogDir = "null";
         return c;
       }(),
       kMissingAnsibleCfg},
  });
}

TEST(ConfigLoadTest, LineLimit) {
  // head sets values that are replaced after a complete read: an empty log_dir becomes the default
  // and -1 becomes 3. read shows the replacement, and before_failure shows it does not happen when
  // loading stops.
  const std::string head = "log_dir =\nretention_days = -1\nloki_username = early\n";
  const std::string tail = std::string(kRequiredLines) + "loki_password = late\n";
  // A comment line padded to exactly `bytes` before its line feed.
  auto comment = [](std::size_t bytes) { return "#" + std::string(bytes - 1, 'x'); };
  // The prefix "loki_password = " is 16 bytes, so the whole line is 16 + 65519 = 65535 bytes.
  const std::string value_65535 = std::string(65535 - 16, 'v');  // "loki_password = " + value

  Config read = Required();
  read.LokiUsername = "early";
  read.LokiPassword = "late";
  Config before_failure = Defaults();  // earlier lines only, no corrections
  before_failure.LogDir = "";
  before_failure.RetentionDays = -1;
  before_failure.LokiUsername = "early";
  Config long_value = Required();
  long_value.LokiUsername = "early";
  long_value.LokiPassword = value_65535;

  // Every case writes the same path, so the expected error text, which contains the path, is built
  // once.
  TempDir names;
  const std::string parse_error =
      "parsing config " + (names / "quillmar.conf") + ": line reader: token too long";
  // The path is per case, so build the expected text from the file each case writes.
  struct Case {
    std::string name;
    std::string content;
    Config want;
    bool fails;
  } cases[] = {
      {"65535-byte comment", head + comment(65535) + "\n" + tail, read, false},
      {"65535-byte setting", head + "loki_password = " + value_65535 + "\n" + kRequiredLines,
       long_value, false},
      {"65534 bytes and CR", head + comment(65534) + "\r\n" + tail, read, false},
      {"65535-byte last line without line feed", head + tail + comment(65535), read, false},
      {"65536-byte comment", head + comment(65536) + "\n" + tail, before_failure, true},
      {"65535 bytes and CR", head + comment(65535) + "\r\n" + tail, before_failure, true},
      {"65536-byte last line without line feed", head + comment(65536), before_failure, true},
      {"far longer", head + comment(200000) + "\n" + tail, before_failure, true},
  };
  // A line may hold up to 65535 bytes before its line feed, a CR counted among them, so 65534
  // bytes plus CR pass while 65535 plus CR fail. One byte more stops the load with the "token too
  // long" error. Earlier lines stay as read without defaults filled in, and later lines, the
  // required keys among them, are lost.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = names / "quillmar.conf";
    WriteText(path, c.content);
    const Loaded got = LoadFrom(path);
    EXPECT_EQ(got.record, c.want);
    if (c.fails) {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->message, parse_error);
    } else {
      EXPECT_FALSE(got.error.has_value()) << got.error->message;
    }
  }
}

// The exact text Render gives for a record whose optional values and log_dir are empty. Unset
// optional settings appear only as commented examples.
constexpr const char* kTemplateEmpty =
    "# ── quillmar configuration ────────────────────────────────────────────────\n"
    "# /etc/quillmar/quillmar.conf\n"
    "# Edit directly or run: sudo quillmar init\n"
    "# Lines starting with # are comments — uncomment a line to activate it.\n"
    "\n"
    "# ── Core ──────────────────────────────────────────────────────────────────\n"
    "\n"
    "retention_days   = 3\n"
    "log_dir          = \n"
    "callback_dir     = \n"
    "ansible_cfg_path = \n"
    "\n"
    "# ── Loki (optional) ────────────────────────────────────────────────────────\n"
    "# Push playbook results to Loki for Grafana dashboard visibility.\n"
    "# Scenario 1 — bare EC2/VM : http://<grafana-ip>:3100\n"
    "# Scenario 2 — k8s ingress : https://loki.example.com\n"
    "# Scenario 3 — Grafana Cloud: https://logs-prod-eu-west-0.grafana.net\n"
    "# After filling in, run: quillmar loki-setup\n"
    "#\n"
    "# loki_endpoint   = http://<grafana-ip>:3100\n"
    "# loki_username   =\n"
    "# loki_password   =\n"
    "\n"
    "# ── Grafana (optional) ─────────────────────────────────────────────────────\n"
    "# Required for: quillmar loki-setup (auto dashboard import).\n"
    "# grafana_api_key must be a service account token with Admin role.\n"
    "# init keeps it in /etc/quillmar/secrets.conf, which only root can read;\n"
    "# set here, root's next quillmar command moves it into that file.\n"
    "#\n"
    "# grafana_endpoint= http://<grafana-ip>:3000\n"
    "# grafana_api_key = glsa_xxxxxxxxxxxx\n"
    "\n"
    "# ── SSH auto-install (optional) ────────────────────────────────────────────\n"
    "# quillmar can install Loki on your Grafana EC2/VM automatically via SSH.\n"
    "# Leave commented if Loki is already running (k8s, Grafana Cloud, etc).\n"
    "#\n"
    "# loki_ssh_host   = <grafana-ip>\n"
    "# loki_ssh_user   = ec2-user\n"
    "# loki_ssh_key    = ~/.ssh/id_rsa\n"
    "# loki_ssh_port   = 22\n"
    "\n";

// With every value set, each optional setting becomes a live line, with its key padded so that the
// '=' lines up in one column. grafana_api_key stays commented, because its value is written to the
// secrets file instead.
constexpr const char* kTemplateFull =
    "# ── quillmar configuration ────────────────────────────────────────────────\n"
    "# /etc/quillmar/quillmar.conf\n"
    "# Edit directly or run: sudo quillmar init\n"
    "# Lines starting with # are comments — uncomment a line to activate it.\n"
    "\n"
    "# ── Core ──────────────────────────────────────────────────────────────────\n"
    "\n"
    "retention_days   = -12\n"
    "log_dir          = /var/log/runs\n"
    "callback_dir     = /usr/share/ansible/plugins/callback\n"
    "ansible_cfg_path = /etc/ansible/ansible.cfg\n"
    "\n"
    "# ── Loki (optional) ────────────────────────────────────────────────────────\n"
    "# Push playbook results to Loki for Grafana dashboard visibility.\n"
    "# Scenario 1 — bare EC2/VM : http://<grafana-ip>:3100\n"
    "# Scenario 2 — k8s ingress : https://loki.example.com\n"
    "# Scenario 3 — Grafana Cloud: https://logs-prod-eu-west-0.grafana.net\n"
    "# After filling in, run: quillmar loki-setup\n"
    "#\n"
    "loki_endpoint    = http://10.0.0.5:3100/\n"
    "loki_username    = 12345\n"
    "loki_password    = p#ss = \"wörd\"\n"
    "\n"
    "# ── Grafana (optional) ─────────────────────────────────────────────────────\n"
    "# Required for: quillmar loki-setup (auto dashboard import).\n"
    "# grafana_api_key must be a service account token with Admin role.\n"
    "# init keeps it in /etc/quillmar/secrets.conf, which only root can read;\n"
    "# set here, root's next quillmar command moves it into that file.\n"
    "#\n"
    "grafana_endpoint = http://10.0.0.5:3000\n"
    "# grafana_api_key = glsa_xxxxxxxxxxxx\n"
    "\n"
    "# ── SSH auto-install (optional) ────────────────────────────────────────────\n"
    "# quillmar can install Loki on your Grafana EC2/VM automatically via SSH.\n"
    "# Leave commented if Loki is already running (k8s, Grafana Cloud, etc).\n"
    "#\n"
    "loki_ssh_host    = 10.0.0.5\n"
    "loki_ssh_user    = admin\n"
    "loki_ssh_key     = ~/.ssh/grafana key\n"
    "loki_ssh_port    = 2222\n"
    "\n";

// The secrets file written for FullRecord: a header, then its one setting.
constexpr const char* kSecretsFull =
    "# ── quillmar secrets ──────────────────────────────────────────────────────\n"
    "# /etc/quillmar/secrets.conf — readable by root alone.\n"
    "# Written by: sudo quillmar init. Read by root's quillmar loki-setup.\n"
    "# A grafana_api_key set in quillmar.conf wins over this one.\n"
    "\n"
    "grafana_api_key  = glsa_realtoken_0123\n";

// Every field is set to a value other than its default. The record includes a negative retention,
// a '#', an '=' and quotes in the password, and a blank in a path.
Config FullRecord() {
  Config c;
  c.RetentionDays = -12;
  c.LogDir = "/var/log/runs";
  c.CallbackDir = "/usr/share/ansible/plugins/callback";
  c.AnsibleCfgPath = "/etc/ansible/ansible.cfg";
  c.LokiEndpoint = "http://10.0.0.5:3100/";
  c.LokiUsername = "12345";
  c.LokiPassword = "p#ss = \"wörd\"";
  c.GrafanaEndpoint = "http://10.0.0.5:3000";
  c.GrafanaAPIKey = "glsa_realtoken_0123";
  c.LokiSSHHost = "10.0.0.5";
  c.LokiSSHUser = "admin";
  c.LokiSSHKey = "~/.ssh/grafana key";
  c.LokiSSHPort = "2222";
  return c;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which for valid UTF-8 equals
// the number of code points; a three-byte character therefore counts once.
std::size_t CountCodePoints(const std::string& s) {
  std::size_t n = 0;
  for (const unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // 07777 is returned when stat fails, and no test expects that mode, so a missing file fails the
  // comparison.
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The names in a directory, to show that no temporary file was left behind.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // Sorted, so the comparison does not depend on the order the directory is read in.
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigSaveTest, WritesTheTemplate) {
  Config empty;
  empty.LogDir = "";
  struct Case {
    std::string name;
    Config record;
    std::string want;
  } cases[] = {
      {"optional values empty", empty, kTemplateEmpty},
      {"every value set", FullRecord(), kTemplateFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.record), c.want);
    TempDir dir;
    const std::string conf_dir = dir / "etc/quillmar";
    const std::string path = conf_dir + "/quillmar.conf";
    // SaveTo takes the directory, the config path and the secrets path. conf_dir does not exist
    // yet, so this also checks that it is created.
    ASSERT_TRUE(SaveTo(conf_dir, path, conf_dir + "/secrets.conf", c.record));
    EXPECT_EQ(ReadText(path), c.want);
    // The token goes to the secrets file alone; without one there is no such file.
    if (c.record.GrafanaAPIKey.empty()) {
      EXPECT_EQ(Names(conf_dir), std::vector<std::string>{"quillmar.conf"});
    } else {
      EXPECT_EQ(ReadText(conf_dir + "/secrets.conf"), kSecretsFull);
      EXPECT_EQ(ReadText(path).find(c.record.GrafanaAPIKey), std::string::npos);
    }
  }
  // The headings' widths in code points, as the template's readers see them.
  std::vector<std::size_t> widths;
  // Byte lengths would count each multi-byte character several times, which is why CountCodePoints
  // is used.
  std::string text = std::string(kTemplateEmpty) + kSecretsFull;
  for (std::size_t pos = 0; pos < text.size();) {
    // Both texts end in a line feed, so find never returns npos here.
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    if (line.starts_with("# ──")) widths.push_back(CountCodePoints(line));
    pos = end + 1;
  }
  EXPECT_EQ(widths, (std::vector<std::size_t>{76, 76, 77, 77, 77, 76}));
}

TEST(ConfigSaveTest, SavedRecordLoadsBack) {
  Config minimal = Required("/cb", "/etc/ansible/ansible.cfg");
  Config full = FullRecord();
  // FullRecord's -12 would load back as the default 3, so a retention value that round-trips is
  // set instead.
  full.RetentionDays = 30;
  Config only_grafana = Required();
  only_grafana.GrafanaEndpoint = "http://g";
  only_grafana.LokiSSHPort = "22";
  // Each record is saved and then loaded with the same secrets path, and must come back equal,
  // token included.
  for (const Config& record : {minimal, full, only_grafana}) {
    TempDir dir;
    const std::string path = dir / "quillmar.conf";
    ASSERT_TRUE(SaveTo(dir.path(), path, dir / "secrets.conf", record));
    const Loaded got = LoadFrom(path, dir / "secrets.conf");
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(got.record, record);
  }
}

TEST(ConfigSaveTest, NewFileIs0644WhateverTheUmask) {
  TempDir dir;
  const std::string conf_dir = dir / "etc/quillmar";
  const std::string path = conf_dir + "/quillmar.conf";
  // Under umask 077 a new file would otherwise get 0600, so 0644 here shows that the mode does not
  // come from the umask.
  const mode_t old_umask = ::umask(077);
  const Status saved = SaveTo(conf_dir, path, conf_dir + "/secrets.conf", Required());
  ::umask(old_umask);
  // The umask is restored before any assertion can end the test, so later tests run with the old
  // one.
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Names(conf_dir), std::vector<std::string>{"quillmar.conf"});
}

TEST(ConfigSaveTest, ExistingFileKeepsModeOwnerAndGroup) {
  TempDir dir;
  const std::string path = dir / "quillmar.conf";
  WriteText(path, "old\n");
  // With an existing file at 0600 and, as root, another owner and group, the save must keep all
  // three. The directory must hold only the two files afterwards, with no temporary file left.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(SaveTo(dir.path(), path, dir / "secrets.conf", FullRecord()));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 8765u);
  }
  EXPECT_EQ(ReadText(path), kTemplateFull);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"quillmar.conf", "secrets.conf"}));
}

TEST(ConfigSaveTest, DirectoryThatCannotBeCreated) {
  TempDir dir;
  WriteText(dir / "etc", "a file where a directory belongs\n");
  // Both a config dir that is a file and a config dir below a file fail with ENOTDIR, and the file
  // in the way is left as it was.
  for (const std::string& conf_dir : {dir / "etc", dir / "etc/quillmar"}) {
    SCOPED_TRACE(conf_dir);
    const Status saved =
        SaveTo(conf_dir, conf_dir + "/quillmar.conf", conf_dir + "/secrets.conf", FullRecord());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message.rfind("creating config dir: ", 0), 0u) << saved.error().message;
    EXPECT_EQ(saved.error().sys_errno, ENOTDIR);
  }
  EXPECT_EQ(ReadText(dir / "etc"), "a file where a directory belongs\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"etc"});
}

TEST(ConfigSaveTest, FailedSaveLeavesTheOldFileWhole) {
  const std::string old = std::string(kTemplateEmpty) + "callback_dir = /old\n";
  {
    SCOPED_TRACE("directory in the file's place");
    TempDir dir;
    const std::string path = dir / "quillmar.conf";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    WriteText(path + "/inside", old);
    // With no token no secrets file is written, so the failure comes from the config file's own
    // place. Any nonzero error number is accepted.
    Config no_token = FullRecord();
    no_token.GrafanaAPIKey = "";
    const Status saved = SaveTo(dir.path(), path, dir / "secrets.conf", no_token);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().sys_errno, 0);
    EXPECT_EQ(ReadText(path + "/inside"), old);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"quillmar.conf"});
  }
  {
    // The write itself fails after some bytes: the file-size limit stops it part-way.
    SCOPED_TRACE("write cut short");
    TempDir dir;
    const std::string path = dir / "quillmar.conf";
    WriteText(path, old);
    struct rlimit saved_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of killing the
    // test process.
    auto* saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_limit;
    // 100 bytes is less than either file's text, so both writes stop part-way.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The secrets file comes first and is cut short too: neither file changes.
    const Status saved = SaveTo(dir.path(), path, dir / "secrets.conf", FullRecord());
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    ::signal(SIGXFSZ, saved_handler);
    // The limit and handler are restored before any assertion can end the test.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().sys_errno, EFBIG);
    EXPECT_EQ(ReadText(path), old);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"quillmar.conf"});
  }
  if (::geteuid() != 0) {  // root writes into read-only directories
    SCOPED_TRACE("read-only directory");
    TempDir dir;
    const std::string path = dir / "quillmar.conf";
    WriteText(path, old);
    // Mode 0555 lets the directory be read but not written, so the save fails with EACCES and the
    // old file stays as it was.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    const Status saved = SaveTo(dir.path(), path, dir / "secrets.conf", FullRecord());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().sys_errno, EACCES);
    EXPECT_EQ(ReadText(path), old);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"quillmar.conf"});
  }
}

// A value with a line break would put a line of its own into the file ("x\nlog_dir = /etc"
// sets log_dir): whatever the key, a secret's too, the save is refused and names the key but
// not the value, and neither file changes, byte for byte.
TEST(ConfigSaveTest, RefusesALineBreakInAnyValue) {
  // Member pointers let one loop set each string field in turn.
  struct Field {
    const char* key;
    std::string Config::*field;
  } fields[] = {
      {"log_dir", &Config::LogDir},
      {"callback_dir", &Config::CallbackDir},
      {"ansible_cfg_path", &Config::AnsibleCfgPath},
      {"loki_endpoint", &Config::LokiEndpoint},
      {"loki_username", &Config::LokiUsername},
      {"loki_password", &Config::LokiPassword},
      {"grafana_endpoint", &Config::GrafanaEndpoint},
      {"grafana_api_key", &Config::GrafanaAPIKey},
      {"loki_ssh_host", &Config::LokiSSHHost},
      {"loki_ssh_user", &Config::LokiSSHUser},
      {"loki_ssh_key", &Config::LokiSSHKey},
      {"loki_ssh_port", &Config::LokiSSHPort},
  };
  const std::string old_conf = std::string(kTemplateEmpty) + "callback_dir = /old\n";
  const std::string old_secrets = "grafana_api_key = glsa_old\n";
  for (const auto& f : fields) {
    // LF, CR and CRLF are all refused, CR alone too, even though the loader does not treat a lone
    // CR as a line end.
    for (const std::string brk : {"\n", "\r", "\r\n"}) {
      SCOPED_TRACE(std::string(f.key) + (brk == "\n" ? " LF" : brk == "\r" ? " CR" : " CRLF"));
      TempDir dir;
      const std::string path = dir / "quillmar.conf";
      const std::string secrets = dir / "secrets.conf";
      WriteText(path, old_conf);
      WriteText(secrets, old_secrets);
      // A successful save would set the secrets file to 0600, so keeping 0640 shows the refused
      // save left even its mode alone.
      ASSERT_EQ(::chmod(secrets.c_str(), 0640), 0);
      Config record = FullRecord();
      record.*f.field = "sec-value" + brk + "log_dir = /etc/target";
      const Status saved = SaveTo(dir.path(), path, secrets, record);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message,
                std::string(f.key) + " holds a line break: refusing to write the configuration");
      // The message names the key but must not contain the value, which may be a secret.
      EXPECT_EQ(saved.error().message.find("sec-value"), std::string::npos);
      EXPECT_EQ(ReadText(path), old_conf);
      EXPECT_EQ(ReadText(secrets), old_secrets);
      EXPECT_EQ(ModeOf(secrets), 0640u);
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"quillmar.conf", "secrets.conf"}));
    }
  }
  // Nothing is made either: not even the directory.
  TempDir dir;
  // The line break is caught before anything touches the file system, so the etc directory is not
  // created either.
  Config record = Required("/cb\nlog_dir = /etc/target");
  const Status saved =
      SaveTo(dir / "etc", dir / "etc/quillmar.conf", dir / "etc/secrets.conf", record);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "callback_dir holds a line break: refusing to write the configuration");
  EXPECT_TRUE(Names(dir.path()).empty());
}

// The Grafana token is readable by root alone: quillmar.conf, which every user reads, never
// holds it, and the secrets file is the writer's own with mode 0600, also when it was there
// before with a looser mode or another owner, and whatever the umask.
TEST(ConfigSaveTest, TokenGoesToAFileOfTheWritersAlone) {
  struct Case {
    std::string name;
    std::optional<mode_t> before;  // an existing secrets file's mode
    mode_t umask;
  } cases[] = {
      {"new file, umask 0", std::nullopt, 0},
      {"new file, umask 022", std::nullopt, 022},
      {"existing 0644 file of another owner", 0644, 0},
      {"existing 0666 file", 0666, 022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "quillmar.conf";
    const std::string secrets = dir / "secrets.conf";
    if (c.before) {
      WriteText(secrets, "grafana_api_key = glsa_old\n");
      ASSERT_EQ(::chmod(secrets.c_str(), *c.before), 0);
      // Only root can give the file another owner; for any other user the existing file already
      // belongs to the writer.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(secrets.c_str(), 4321, 8765), 0);
      }
    }
    const mode_t old_umask = ::umask(c.umask);
    const Status saved = SaveTo(dir.path(), path, secrets, FullRecord());
    ::umask(old_umask);
    ASSERT_TRUE(saved) << saved.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(ReadText(secrets), kSecretsFull);
    EXPECT_EQ(ModeOf(path), 0644u);
    // Besides the secrets file's mode and owner, quillmar.conf itself stays 0644 and never
    // contains the token text.
    EXPECT_EQ(ReadText(path).find("glsa_realtoken_0123"), std::string::npos);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"quillmar.conf", "secrets.conf"}));
  }
}

TEST(ConfigSaveTest, EmptyTokenRemovesTheSecretsFile) {
  TempDir dir;
  const std::string path = dir / "quillmar.conf";
  const std::string secrets = dir / "secrets.conf";
  ASSERT_TRUE(SaveTo(dir.path(), path, secrets, FullRecord()));
  ASSERT_TRUE(dir.Exists("secrets.conf"));
  Config no_token = FullRecord();
  // The second save clears the token and sets a retention that round-trips. The load must then
  // give the same record with no error and no secrets file left behind.
  no_token.RetentionDays = 30;
  no_token.GrafanaAPIKey = "";
  ASSERT_TRUE(SaveTo(dir.path(), path, secrets, no_token));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"quillmar.conf"});
  const Loaded got = LoadFrom(path, secrets);
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(got.record, no_token);
}

// A load tells a secrets file that is there but may not be read (by every user but root)
// from one that is missing, so that loki-setup can say why it has no token; neither is an
// error. Loaded as a user other than root: as nobody when the tests run as root.
TEST(ConfigLoadTest, TellsASecretsFileThatCannotBeRead) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::string conf;               // besides the required lines
    std::optional<mode_t> secrets;  // the secrets file's mode; none: no such file
    bool directory = false;         // a directory in the secrets file's place
    bool want_unreadable;
    std::string want_token;
  } cases[] = {
      {"no secrets file", "", std::nullopt, false, false, ""},
      {"readable", "", 0644, false, false, "glsa_root"},
      {"root's alone", "", root ? 0600 : 0, false, true, ""},
      {"root's alone, but set by hand in quillmar.conf", "grafana_api_key = glsa_hand\n",
       root ? 0600 : 0, false, false, "glsa_hand"},
      {"a directory in its place that the user may open", "", std::nullopt, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // for nobody
    const std::string path = dir / "quillmar.conf";
    const std::string secrets = dir / "secrets.conf";
    WriteText(path, c.conf + kRequiredLines);
    if (c.secrets) {
      WriteText(secrets, "grafana_api_key = glsa_root\n");
      ASSERT_EQ(::chmod(secrets.c_str(), *c.secrets), 0);
    }
    if (c.directory) {
      ASSERT_EQ(::mkdir(secrets.c_str(), 0755), 0);
    }
    // A child process does the load, so the parent keeps its own user. The child reports its
    // result through its exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // setgid has to come before setuid, because after setuid to 65534 the process could no
      // longer change its group.
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      try {
        const Loaded got = LoadFrom(path, secrets);
        // Exit codes 3 to 6 mark each way the child can fail; 0 and 1 report secrets_unreadable.
        if (got.error) ::_exit(4);
        if (got.record.GrafanaAPIKey != c.want_token) ::_exit(5);
        ::_exit(got.secrets_unreadable ? 1 : 0);
      } catch (...) {
        ::_exit(6);  // never back into the test runner from the child
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.want_unreadable ? 1 : 0)
        << "1: unreadable, 0: not, 3-6: see the child";
  }
}

// The token comes from the secrets file unless quillmar.conf sets one by hand, which wins;
// nothing else of the secrets file counts, and a secrets file that cannot be read is no error.
TEST(ConfigLoadTest, GrafanaTokenFromTheSecretsFile) {
  struct Case {
    std::string name;
    std::string conf;                    // besides the required lines
    std::optional<std::string> secrets;  // the secrets file's text; none: no such file
    std::string want;
  } cases[] = {
      {"secrets file", "", "grafana_api_key = glsa_root\n", "glsa_root"},
      {"no secrets file", "", std::nullopt, ""},
      {"set by hand in quillmar.conf wins", "grafana_api_key = glsa_hand\n",
       "grafana_api_key = glsa_root\n", "glsa_hand"},
      {"set by hand without a secrets file", "grafana_api_key = glsa_hand\n", std::nullopt,
       "glsa_hand"},
      {"an empty line in quillmar.conf leaves the secrets file's", "grafana_api_key =\n",
       "grafana_api_key = glsa_root\n", "glsa_root"},
      {"a commented example is no setting", "# grafana_api_key = glsa_xxxxxxxxxxxx\n",
       "grafana_api_key = glsa_root\n", "glsa_root"},
      {"the secrets file's other keys do not count", "",
       "log_dir = /etc/target\nloki_endpoint = http://x\nretention_days = 1\n"
       "grafana_api_key = glsa_root\n",
       "glsa_root"},
      {"a JSON secrets file", "", R"({"grafana_api_key": "glsa_json"})", "glsa_json"},
      {"an over-long line keeps what came before", "",
       "grafana_api_key = glsa_root\n#" + std::string(70000, 'x') + "\n", "glsa_root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "quillmar.conf";
    WriteText(path, c.conf + kRequiredLines);
    if (c.secrets) WriteText(dir / "secrets.conf", *c.secrets);
    const Loaded got = LoadFrom(path, dir / "secrets.conf");
    EXPECT_FALSE(got.error.has_value()) << got.error->message;
    Config want = Required();
    want.GrafanaAPIKey = c.want;
    // The whole record must equal Required() with only the token changed, which is how the case
    // with extra keys in the secrets file shows those keys are dropped.
    EXPECT_EQ(got.record, want);
  }
  // Something other than a file in its place reads as no token, without an error.
  TempDir dir;
  WriteText(dir / "quillmar.conf", kRequiredLines);
  // Mode 0700 keeps the directory open to its owner, so the empty token does not come from a
  // permission failure.
  ASSERT_EQ(::mkdir((dir / "secrets.conf").c_str(), 0700), 0);
  const Loaded got = LoadFrom(dir / "quillmar.conf", dir / "secrets.conf");
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(got.record, Required());
}

// Every user's post-run loads the configuration: the secrets file, root's alone, is then
// simply not read, and the Loki settings come through as ever.
TEST(ConfigLoadTest, SecretsFileAUserCannotReadIsNoError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // for nobody
  const std::string path = dir / "quillmar.conf";
  const std::string secrets = dir / "secrets.conf";
  Config record = FullRecord();
  record.RetentionDays = 7;
  // Run as root, SaveTo writes a secrets file of mode 0600 owned by root, which uid 65534 cannot
  // read.
  ASSERT_TRUE(SaveTo(dir.path(), path, secrets, record));
  Config want = record;
  // The child cannot read the token, so the expected record has none.
  want.GrafanaAPIKey = "";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // First makes sure the file really is unreadable to this user, so the pass cannot come from
    // reading it.
    if (::access(secrets.c_str(), R_OK) == 0) ::_exit(4);  // readable after all
    try {
      const Loaded got = LoadFrom(path, secrets);
      ::_exit(got.error ? 1 : got.record == want ? 0 : 2);
    } catch (...) {
      ::_exit(5);  // never back into the test runner from the child
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an error, 2: another record, 3-5: see the child";
}

}  // namespace
}  // namespace quillmar::config
