#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/exec.h"
#include "grafana/ssh.h"
#include "test_support.h"

namespace quillmar::grafana {
namespace {

using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteText;
using Args = std::vector<std::string>;

TEST(BuildSSHArgsTest, OptionsFollowTheSettings) {
  const Args fixed = {"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=15"};
  struct Case {
    const char* user;
    const char* key;
    const char* port;
    Args tail;
  };
  const Case cases[] = {
      {"", "", "", {"ec2-user@loki.example"}},
      {"admin", "", "22", {"admin@loki.example"}},
      {"", "", "2222", {"-p", "2222", "ec2-user@loki.example"}},
      {"", "", "022", {"-p", "022", "ec2-user@loki.example"}},
      {"root", "~/.ssh/id_rsa", "", {"-i", "~/.ssh/id_rsa", "root@loki.example"}},
      {"root", "/k ey", " 22", {"-i", "/k ey", "-p", " 22", "root@loki.example"}},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.LokiSSHHost = "loki.example";
    cfg.LokiSSHUser = c.user;
    cfg.LokiSSHKey = c.key;
    cfg.LokiSSHPort = c.port;
    Args want = fixed;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(buildSSHArgs(cfg), want) << c.user << "|" << c.key << "|" << c.port;
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated tail
  return lines;
}

TEST(BuildInstallScriptTest, IsTheFixtureWithTheVersionFilledIn) {
  const std::string script = buildInstallScript();
  // The whole script, byte for byte: a word changed anywhere (the architecture of a download,
  // an option of unzip) is a different script.
  EXPECT_EQ(script, ReadText(QUILLMAR_SOURCE_DIR "/tests/unit/data/loki_install_script.sh"));
  ASSERT_EQ(script.back(), '\n');
  const std::vector<std::string> lines = Lines(script);
  ASSERT_EQ(lines.size(), 78u);
  EXPECT_EQ(lines[3], "LOKI_VERSION=\"" + std::string(lokiVersion) + "\"");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: " << line;
  }
}

TEST(BuildInstallScriptTest, IsValidBash) {
  exec::Command cmd;
  cmd.program = "/bin/bash";
  cmd.args = {"-n"};
  cmd.stdin_mode = exec::Input::kText;
  cmd.stdin_text = buildInstallScript();
  const exec::Outcome outcome = exec::Run(cmd);
  EXPECT_TRUE(outcome.ok()) << outcome.err;
}

// Makes a stand-in `ssh` the only program on the search path for one test.
class FakeSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // `body` is a shell fragment; "$last" holds the remote command, and every run appends
  // its arguments to calls, each argument on its own line and each run ended by "--end--".
  void Install(const std::string& body) {
    WriteText(dir_ / "ssh",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                  dir_.path() +
                  "/calls'; last=\"$a\"; done\n"
                  "echo --end-- >> '" +
                  dir_.path() + "/calls'\n" + body);
    ::chmod((dir_ / "ssh").c_str(), 0755);
  }
  std::string Calls() const { return ReadText(dir_ / "calls"); }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(FakeSSH, RunReturnsStandardOutputAndPassesTheCommandLast) {
  Install("echo out; echo noise >&2\n");
  auto out = sshRun({"-o", "X=1", "u@h"}, "echo 'a b'; true");
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, "out\n");
  EXPECT_EQ(Calls(), "-o\nX=1\nu@h\necho 'a b'; true\n--end--\n");
}

TEST_F(FakeSSH, RunFailureCarriesExitStatusAndStandardError) {
  Install("echo partial; echo 'Permission denied (publickey).' >&2; exit 255\n");
  auto out = sshRun({"u@h"}, "true");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "ssh command failed: exit status 255\nstderr: Permission denied (publickey).\n");
}

TEST_F(FakeSSH, RunWithoutSSHOnThePath) {
  auto out = sshRun({"u@h"}, "true");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "ssh command failed: exec: \"ssh\": executable file not found in $PATH\nstderr: ");
}

TEST_F(FakeSSH, InstallProbesThenSendsTheScriptWithTheSameArguments) {
  Install(
      "case \"$last\" in\n"
      "  cat*) printf ' \\tdebian\\n\\n' ;;\n"
      "  *) echo 'script output is dropped' ;;\n"
      "esac\n");
  config::Config cfg;
  cfg.LokiSSHHost = "10.0.0.5";
  cfg.LokiSSHPort = "2200";
  Status result;
  const std::string printed = test_support::CaptureStdout([&] { result = sshInstallLoki(cfg); });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(printed, "  → Remote OS: debian\n");
  const std::string args =
      "-o\nStrictHostKeyChecking=accept-new\n-o\nConnectTimeout=15\n-p\n2200\nec2-user@10.0.0.5\n";
  EXPECT_EQ(Calls(), args +
                         "cat /etc/os-release | grep '^ID=' | cut -d= -f2 | tr -d '\"'\n"
                         "--end--\n" +
                         args + buildInstallScript() + "\n--end--\n");
}

TEST_F(FakeSSH, InstallErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    std::string printed;
  };
  const Case cases[] = {
      {"probe fails", "echo 'ssh: connect to host h port 22: Connection refused' >&2; exit 255\n",
       "could not detect remote OS: ssh command failed: exit status 255\n"
       "stderr: ssh: connect to host h port 22: Connection refused\n",
       ""},
      {"script fails",
       "case \"$last\" in cat*) echo rhel ;; *) echo 'Unsupported arch: sparc'; exit 1 ;; esac\n",
       "ssh command failed: exit status 1\nstderr: ", "  → Remote OS: rhel\n"},
      {"script step fails",
       "case \"$last\" in cat*) ;; *) echo 'mkdir: Permission denied' >&2; exit 1 ;; esac\n",
       "ssh command failed: exit status 1\nstderr: mkdir: Permission denied\n",
       "  → Remote OS: \n"},
  };
  for (const Case& c : cases) {
    Install(c.body);
    config::Config cfg;
    cfg.LokiSSHHost = "h";
    Status result;
    const std::string printed = test_support::CaptureStdout([&] { result = sshInstallLoki(cfg); });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.want) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
}

}  // namespace
}  // namespace quillmar::grafana
