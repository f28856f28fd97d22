#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::config {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kNotInitialised = "quillmar is not initialised — run: sudo quillmar init";
constexpr const char* kMissingCallback = "config is missing callback_dir — run: sudo quillmar init";
constexpr const char* kMissingAnsibleCfg =
    "config is missing ansible_cfg_path — run: sudo quillmar init";

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "quillmar-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Restore write permission where a test took it away, so that everything can go.
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(path_, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    stdfs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

[[maybe_unused]] std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The record a load starts from.
Config Defaults() { return Config{}; }

// Defaults plus the two required keys, as most files give them.
Config Required(const std::string& callback = "/cb", const std::string& cfg = "/a.cfg") {
  Config c;
  c.CallbackDir = callback;
  c.AnsibleCfgPath = cfg;
  return c;
}

constexpr const char* kRequiredLines = "callback_dir = /cb\nansible_cfg_path = /a.cfg\n";
constexpr const char* kRequiredJSON = R"("callback_dir": "/cb", "ansible_cfg_path": "/a.cfg")";

struct LoadCase {
  std::string name;
  std::string content;
  Config want;
  std::optional<std::string> error;
};

void RunLoadCases(const std::vector<LoadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "quillmar.conf";
    WriteText(path, c.content);
    const Loaded got = LoadFrom(path);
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
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  WriteText(path + "/callback_dir", "x");
  const Loaded got = LoadFrom(path);
  EXPECT_EQ(got.record, Defaults());
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message.rfind("reading config: ", 0), 0u) << got.error->message;
  EXPECT_EQ(got.error->sys_errno, EISDIR);

  if (::geteuid() != 0) {  // root reads through any permission bits
    const std::string locked = dir / "locked.conf";
    WriteText(locked, kRequiredLines);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const Loaded denied = LoadFrom(locked);
    EXPECT_EQ(denied.record, Defaults());
    ASSERT_TRUE(denied.error.has_value());
    EXPECT_EQ(denied.error->message.rfind("reading config: ", 0), 0u);
    EXPECT_EQ(denied.error->sys_errno, EACCES);
  }
}

TEST(ConfigLoadTest, RequiredKeysAndDefaults) {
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

TEST(ConfigLoadTest, RetentionDaysTakesOnlyIntegerText) {
  struct Case {
    std::string value;
    std::int64_t want;
  } cases[] = {
      {"0", 3},       {"-4", 3},       {"+7", 7},     {"007", 7},   {"7 days", 3},
      {"1_000", 3},   {"7.0", 3},      {"0x10", 3},   {"", 3},      {"\"7\"", 3},
      {"9223372036854775807", INT64_MAX},              {"9223372036854775808", 3},
      {"-9223372036854775809", 3},     {"99999999999999999999", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Config want = Required();
    want.RetentionDays = c.want;
    RunLoadCases({{"alone", "retention_days = " + c.value + "\n" + kRequiredLines, want,
                   std::nullopt}});
    // An ignored value leaves what an earlier line set.
    if (c.want == 3 && !c.value.starts_with('-') && c.value != "0") {
      want.RetentionDays = 5;
      RunLoadCases({{"after 5", "retention_days = 5\nretention_days = " + c.value + "\n" +
                                    kRequiredLines,
                     want, std::nullopt}});
    }
  }
}

}  // namespace
}  // namespace quillmar::config
