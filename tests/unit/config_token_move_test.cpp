/*
 * Tests moving the grafana_api_key setting out of a key = value configuration and into a separate
 * secrets file. TakeToken is checked on text alone: it gives the last token and the text with
 * every token line replaced by TokenExampleLine, or nothing when a load would take no token from
 * that text. MoveTokenToSecretsIn is then checked on real files: it writes the secrets file first
 * and rewrites the configuration after, so a failure at either step still leaves the token
 * loadable, and a second run changes nothing. LoadFrom is called before and after to show the
 * loaded record is the same.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/internal.h"
#include "test_support.h"

namespace quillmar::config {
namespace {

using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteText;

// The commented line expected in place of each token line; TheExampleLineIsTheTemplates checks it
// against the rendered template.
constexpr const char* kExample = "# grafana_api_key = glsa_xxxxxxxxxxxx";

// The lines an earlier release's init wrote around the token, with an admin's own notes.
const std::string kEarlier =
    "# ── Grafana (optional) ───\n"
    "# Required for: quillmar loki-setup (auto dashboard import).\n"
    "#\n"
    "grafana_endpoint = http://10.0.0.5:3000\n";
// Lines after the token that the move must keep byte for byte; the wide spacing after
// loki_ssh_host shows the rewrite does not realign keys.
const std::string kNotes =
    "\n"
    "# ops: token rotated 2024-05-01, ask Kim\n"
    "loki_ssh_host    = 10.0.0.5\n"
    "callback_dir = /cb\n"
    "ansible_cfg_path = /a.cfg\n";

TEST(ConfigTokenMoveTest, TakesTheTokenLineAndLeavesEveryOtherByte) {
  // One row per input text; the uneven spacing, CRLF and missing final line feed in the rows show
  // that only the token lines' text changes and their endings stay.
  struct Case {
    std::string name;
    std::string conf;
    std::optional<std::string> want_conf;  // nullopt: nothing to take
    // The value of the last non-empty token line, checked only when want_conf is set; with
    // glsa_old then glsa_new, both lines become kExample and glsa_new is taken.
    std::string want_token;
  } cases[] = {
      {"the token line amid comments and notes",
       kEarlier + "grafana_api_key  = glsa_secret\n" + kNotes, kEarlier + kExample + "\n" + kNotes,
       "glsa_secret"},
      {"indented, no spaces around =, last line without a line feed",
       kNotes + "   grafana_api_key=glsa_secret", kNotes + kExample, "glsa_secret"},
      {"CRLF lines keep their ending",
       "callback_dir = /cb\r\ngrafana_api_key = glsa_secret\r\n# note\r\n",
       "callback_dir = /cb\r\n" + std::string(kExample) + "\r\n# note\r\n", "glsa_secret"},
      {"a carriage return ending the text", "callback_dir = /cb\ngrafana_api_key = glsa_secret\r",
       "callback_dir = /cb\n" + std::string(kExample) + "\r", "glsa_secret"},
      {"two lines: the last one's token, both taken out",
       "grafana_api_key = glsa_old\n# note\ngrafana_api_key = glsa_new\n",
       std::string(kExample) + "\n# note\n" + kExample + "\n", "glsa_new"},
      {"an empty line above the token stays", "grafana_api_key =\ngrafana_api_key = glsa_new\n",
       "grafana_api_key =\n" + std::string(kExample) + "\n", "glsa_new"},
      {"no token", kEarlier + kNotes, std::nullopt, ""},
      {"already moved: the commented example", kEarlier + kExample + "\n" + kNotes, std::nullopt,
       ""},
      {"a commented token is a note", "#grafana_api_key = glsa_secret\n", std::nullopt, ""},
      {"an empty value", "grafana_api_key =   \n", std::nullopt, ""},
      {"an empty last line wins, as for a load", "grafana_api_key = glsa_old\ngrafana_api_key =\n",
       std::nullopt, ""},
      {"another key that begins alike", "grafana_api_keys = glsa_secret\n", std::nullopt, ""},
      {"the JSON form is left to its author",
       R"({"grafana_api_key": "glsa_secret", "callback_dir": "/cb"})", std::nullopt, ""},
      {"a key = value line inside the JSON form is no setting of a load either",
       "  {\"callback_dir\": \"/cb\",\ngrafana_api_key = glsa_secret\n}\n", std::nullopt, ""},
      {"an over-long line fails every load: nothing is touched",
       "grafana_api_key = glsa_secret\n#" + std::string(70000, 'x') + "\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on the string only; no file is read or written here.
    const auto taken = TakeToken(c.conf);
    if (!c.want_conf) {
      // The streamed text is only evaluated when the expectation fails, so taken->conf is
      // dereferenced only when a value was wrongly returned.
      EXPECT_FALSE(taken.has_value()) << taken->conf;
      continue;
    }
    // ASSERT ends the whole test on failure, so the dereferences below never run on an empty
    // result.
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->conf, *c.want_conf);
    EXPECT_EQ(taken->token, c.want_token);
  }
}

// The line that replaces the token is the one today's template has in its place, so that a
// file init wrote reads as if today's init had written it.
TEST(ConfigTokenMoveTest, TheExampleLineIsTheTemplates) {
  // A default Config renders today's template; the example must stand as a whole line between line
  // feeds, not inside another line.
  const std::string rendered = Render(Config{});
  EXPECT_NE(rendered.find("\n" + TokenExampleLine() + "\n"), std::string::npos) << rendered;
  EXPECT_EQ(TokenExampleLine(), kExample);
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type; a failed stat is
// reported and the zeroed struct then gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The earlier layout moves once: the token lands in a secrets file of the writer's alone, the
// configuration keeps every other byte, its mode, owner and group, and loads the same; a
// second run finds nothing to do and changes nothing.
TEST(ConfigTokenMoveTest, MovesOnceAndLoadsTheSame) {
  TempDir dir;
  const std::string path = dir / "quillmar.conf";
  const std::string secrets = dir / "secrets.conf";
  const std::string before = kEarlier + "grafana_api_key = glsa_secret\n" + kNotes;
  WriteText(path, before);
  // A mode other than the usual default, so the check after the move shows it was kept.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Only root can give the file arbitrary owner and group ids, so the ownership checks run as root
  // only.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  }
  // The record before the move, compared with the one after.
  const Loaded loaded_before = LoadFrom(path, secrets);

  // Converts to false on failure and carries an error; the inner bool tells whether a token was
  // moved.
  auto moved = MoveTokenToSecretsIn(path, secrets);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(*moved);
  EXPECT_EQ(ReadText(path), kEarlier + kExample + "\n" + kNotes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  Config token;
  token.GrafanaAPIKey = "glsa_secret";
  // The secrets file holds exactly what RenderSecrets gives for a Config with only the token set.
  EXPECT_EQ(ReadText(secrets), RenderSecrets(token));
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const Loaded loaded_after = LoadFrom(path, secrets);
  EXPECT_FALSE(loaded_after.error.has_value());
  // The move must not change any loaded field, not just the token.
  EXPECT_EQ(loaded_after.record, loaded_before.record);
  EXPECT_EQ(loaded_after.record.GrafanaAPIKey, "glsa_secret");

  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // An unchanged inode after the second run shows the configuration was not replaced by a new
  // file.
  const ino_t inode = st.st_ino;
  moved = MoveTokenToSecretsIn(path, secrets);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_FALSE(*moved);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(ReadText(secrets), RenderSecrets(token));
}

// A token in quillmar.conf wins over the secrets file's: the move keeps it so.
TEST(ConfigTokenMoveTest, TheTokenByHandReplacesTheSecretsFiles) {
  TempDir dir;
  const std::string path = dir / "quillmar.conf";
  const std::string secrets = dir / "secrets.conf";
  WriteText(path, "grafana_api_key = glsa_hand\n" + kNotes);
  // A secrets file that already holds an older token and is readable by others; after the move the
  // token from the configuration wins and the file is narrowed to 0600.
  WriteText(secrets, "grafana_api_key = glsa_older\n");
  ASSERT_EQ(::chmod(secrets.c_str(), 0644), 0);
  auto moved = MoveTokenToSecretsIn(path, secrets);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(LoadFrom(path, secrets).record.GrafanaAPIKey, "glsa_hand");
  EXPECT_EQ(ModeOf(secrets), 0600u);
}

TEST(ConfigTokenMoveTest, NothingToMoveTouchesNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> conf;
  } cases[] = {
      {"no configuration", std::nullopt},
      {"no token", kEarlier + kNotes},
      {"the JSON form", R"({"grafana_api_key": "glsa_secret"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The first case writes no configuration at all, so the move meets a missing file.
    if (c.conf) WriteText(dir / "quillmar.conf", *c.conf);
    auto moved = MoveTokenToSecretsIn(dir / "quillmar.conf", dir / "secrets.conf");
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_FALSE(*moved);
    // When nothing moves, no secrets file is created, not even an empty one.
    EXPECT_FALSE(dir.Exists("secrets.conf"));
    if (c.conf) {
      EXPECT_EQ(ReadText(dir / "quillmar.conf"), *c.conf);
    }
  }
}

// The secrets file is written first: when it cannot be, quillmar.conf keeps the token; when
// quillmar.conf cannot be rewritten after it, the token is in both, and loads the same.
TEST(ConfigTokenMoveTest, AFailedMoveNeverLosesTheToken) {
  const std::string conf = "grafana_api_key = glsa_secret\n" + kNotes;
  {
    SCOPED_TRACE("secrets file cannot be written");
    TempDir dir;
    WriteText(dir / "quillmar.conf", conf);
    // The parent directory of the secrets path does not exist, so the first write fails with a
    // system errno and the configuration is left whole.
    auto moved = MoveTokenToSecretsIn(dir / "quillmar.conf", dir / "absent/secrets.conf");
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().sys_errno, 0);
    EXPECT_EQ(ReadText(dir / "quillmar.conf"), conf);
  }
  {
    SCOPED_TRACE("quillmar.conf cannot be rewritten");
    TempDir dir;
    // Long enough that the file-size limit cuts its rewrite short, but not the secrets file's.
    const std::string big = conf + "# " + std::string(4000, 'n') + "\n";
    WriteText(dir / "quillmar.conf", big);
    // The size limit of 2000 bytes lets the small secrets file be written but cuts short the
    // rewrite of the roughly 4100-byte configuration; SIGXFSZ is ignored so that the write fails
    // with EFBIG rather than killing the test process.
    struct rlimit saved_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    auto* saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_limit;
    small.rlim_cur = 2000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the handler are put back before any assertion, so a failing check cannot leave
    // them in place for later tests.
    auto moved = MoveTokenToSecretsIn(dir / "quillmar.conf", dir / "secrets.conf");
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    ::signal(SIGXFSZ, saved_handler);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().sys_errno, EFBIG);
    // The configuration is not truncated: the rewrite that failed left the old bytes.
    EXPECT_EQ(ReadText(dir / "quillmar.conf"), big);
    EXPECT_EQ(LoadFrom(dir / "quillmar.conf", dir / "secrets.conf").record.GrafanaAPIKey,
              "glsa_secret");
    // Both hold it: the secrets file alone would give the same.
    WriteText(dir / "quillmar.conf", kNotes);
    EXPECT_EQ(LoadFrom(dir / "quillmar.conf", dir / "secrets.conf").record.GrafanaAPIKey,
              "glsa_secret");
  }
  {
    SCOPED_TRACE("a carriage return inside the token");
    TempDir dir;
    // A carriage return inside the value could not be written back as one line, so the move
    // refuses before writing either file.
    const std::string odd = "grafana_api_key = glsa_a\rb\n" + kNotes;
    WriteText(dir / "quillmar.conf", odd);
    auto moved = MoveTokenToSecretsIn(dir / "quillmar.conf", dir / "secrets.conf");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message,
              "grafana_api_key holds a line break: refusing to write the configuration");
    EXPECT_EQ(ReadText(dir / "quillmar.conf"), odd);
    EXPECT_FALSE(dir.Exists("secrets.conf"));
  }
}

}  // namespace
}  // namespace quillmar::config
