#include <gtest/gtest.h>

#include <string>

#include "setup/plugin.h"

namespace quillmar::setup {
namespace {

constexpr const char* kOtherDir = "/usr/share/ansible/plugins/callback";
constexpr const char* kFallback = "/etc/quillmar/callback_plugins";
constexpr const char* kBlock = "callbacks_enabled = quillmar_callback\nstdout_callback = default\n";

TEST(AnsibleCfgTest, PatchedText) {
  struct Case {
    const char* name;
    std::string text;
    std::string dir;
    std::string want;
  } cases[] = {
      {"only the header", "[defaults]\n", kOtherDir, "[defaults]\n" + std::string(kBlock) + "\n"},
      {"no header, no final newline", "[ssh_connection]\npipelining = True", kOtherDir,
       "[ssh_connection]\npipelining = True\n[defaults]\n" + std::string(kBlock)},
      {"no header, final newline", "[ssh_connection]\npipelining = True\n", kOtherDir,
       "[ssh_connection]\npipelining = True\n\n[defaults]\n" + std::string(kBlock)},
      {"empty file", "", kOtherDir, "\n[defaults]\n" + std::string(kBlock)},
      {"header named in a comment before the real one",
       "# settings go under [defaults]\n[defaults]\nforks = 5\n", kOtherDir,
       "# settings go under [defaults]\n[defaults]\n" + std::string(kBlock) + "\nforks = 5\n"},
      {"header named only in comments", "; [defaults]\n#[defaults]\n", kOtherDir,
       "; [defaults]\n#[defaults]\n\n[defaults]\n" + std::string(kBlock)},
      {"header with an inline comment", "[defaults] ; main\nforks = 5\n", kOtherDir,
       "[defaults]\n" + std::string(kBlock) + " ; main\nforks = 5\n"},
      {"indented header", "  [defaults]\n", kOtherDir,
       "  [defaults]\n" + std::string(kBlock) + "\n"},
      {"line ends of a Windows editor", "[defaults]\r\nforks = 5\r\n", kOtherDir,
       "[defaults]\n" + std::string(kBlock) + "\r\nforks = 5\r\n"},
      {"fallback directory", "[defaults]\n", kFallback,
       "[defaults]\n" + std::string(kBlock) + "callback_plugins = " + kFallback + "\n\n"},
      {"a directory that merely ends in callback_plugins", "[defaults]\n",
       "/opt/ansible/callback_plugins", "[defaults]\n" + std::string(kBlock) + "\n"},
      {"callbacks_enabled already set: the name joins its list",
       "[defaults]\ncallbacks_enabled = profile_tasks, timer\n", kOtherDir,
       "[defaults]\nstdout_callback = default\n\ncallbacks_enabled = quillmar_callback, "
       "profile_tasks, timer\n"},
      {"any letter case and a colon", "[defaults]\nCallbacks_Enabled: timer\n", kOtherDir,
       "[defaults]\nstdout_callback = default\n\nCallbacks_Enabled: quillmar_callback, timer\n"},
      {"an empty list", "[defaults]\ncallbacks_enabled =\n", kOtherDir,
       "[defaults]\nstdout_callback = default\n\ncallbacks_enabled = quillmar_callback\n"},
      {"a list continued on the next line",
       "[defaults]\ncallbacks_enabled = timer,\n  profile_tasks\n", kOtherDir,
       "[defaults]\nstdout_callback = default\n\ncallbacks_enabled = quillmar_callback, timer,\n  "
       "profile_tasks\n"},
      {"only the older callback_whitelist", "[defaults]\ncallback_whitelist = timer\n", kOtherDir,
       "[defaults]\nstdout_callback = default\n\ncallback_whitelist = quillmar_callback, timer\n"},
      {"stdout_callback already set is left", "[defaults]\nstdout_callback = yaml\n", kOtherDir,
       "[defaults]\ncallbacks_enabled = quillmar_callback\n\nstdout_callback = yaml\n"},
      {"both already set", "[defaults]\nstdout_callback=yaml\ncallbacks_enabled=timer\n", kOtherDir,
       "[defaults]\nstdout_callback=yaml\ncallbacks_enabled=quillmar_callback, timer\n"},
      {"callback_plugins already set, fallback directory",
       "[defaults]\ncallback_plugins = /opt/cb\n", kFallback,
       "[defaults]\n" + std::string(kBlock) + "\ncallback_plugins = " + kFallback + ":/opt/cb\n"},
      {"the same options in another section do not count",
       "[defaults]\nforks = 5\n[other]\ncallbacks_enabled = timer\nstdout_callback = yaml\n",
       kOtherDir,
       "[defaults]\n" + std::string(kBlock) +
           "\nforks = 5\n[other]\ncallbacks_enabled = timer\nstdout_callback = yaml\n"},
      {"an indented continuation is no option",
       "[defaults]\nvault_identity_list = a,\n  stdout_callback = x\n", kOtherDir,
       "[defaults]\n" + std::string(kBlock) +
           "\nvault_identity_list = a,\n  stdout_callback = x\n"},
      {"product word in a comment: left alone", "# quillmar was here\n[defaults]\n", kOtherDir,
       "# quillmar was here\n[defaults]\n"},
      {"the older enabling line counts as patched", "[defaults]\ncallbacks_enabled = quillmar\n",
       kOtherDir, "[defaults]\ncallbacks_enabled = quillmar\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PatchedCfgText(c.text, c.dir), c.want);
    // A second patch changes nothing.
    EXPECT_EQ(PatchedCfgText(c.want, c.dir), c.want);
  }
}

TEST(AnsibleCfgTest, UnpatchedText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"the patch's own lines go, stdout_callback and the header stay",
       "[defaults]\n" + std::string(kBlock) + "callback_plugins = " + kFallback + "\n\n",
       "[defaults]\nstdout_callback = default\n\n"},
      {"the older line goes too", "[defaults]\ncallbacks_enabled = quillmar\n", "[defaults]\n"},
      {"any line naming the product goes", "# quillmar notes\nforks = 5\n", "forks = 5\n"},
      {"only line, no final newline", "callbacks_enabled = quillmar_callback", ""},
      {"no product word: unchanged", "[defaults]\nforks = 5", "[defaults]\nforks = 5"},
      {"carriage returns stay with their lines", "a\r\nquillmar\r\nb\r\n", "a\r\nb\r\n"},
      {"first of a list", "callbacks_enabled = quillmar_callback, profile_tasks, timer\n",
       "callbacks_enabled = profile_tasks, timer\n"},
      {"middle of a list", "callbacks_enabled = timer, quillmar_callback, profile_tasks\n",
       "callbacks_enabled = timer, profile_tasks\n"},
      {"last of a list, carriage return", "CALLBACKS_ENABLED: timer,quillmar\r\n",
       "CALLBACKS_ENABLED: timer\r\n"},
      {"a list of the tool's names alone", "callbacks_enabled = quillmar_callback,\n", ""},
      {"the plugin directory in a path list",
       "callback_plugins = /etc/quillmar/callback_plugins:/opt/cb\n",
       "callback_plugins = /opt/cb\n"},
      {"another option naming the product goes whole", "log_path = /var/log/quillmar.log\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnpatchedCfgText(c.text), c.want);
  }
}

TEST(AnsibleCfgTest, UnpatchGivesBackAFileWhoseOptionsWereAlreadySet) {
  const std::string texts[] = {
      "[defaults]\nstdout_callback = yaml\ncallbacks_enabled = profile_tasks, timer\n",
      "[defaults]\r\nstdout_callback: yaml\r\ncallbacks_enabled:timer\r\n",
      "[defaults]\nstdout_callback = yaml\ncallbacks_enabled = timer,\n  profile_tasks\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string patched = PatchedCfgText(text, kOtherDir);
    ASSERT_NE(patched, text);
    EXPECT_EQ(UnpatchedCfgText(patched), text);
  }
  const std::string with_plugins =
      "[defaults]\ncallback_plugins = /opt/cb\nstdout_callback = yaml\n"
      "callbacks_enabled = timer\n";
  EXPECT_EQ(UnpatchedCfgText(PatchedCfgText(with_plugins, kFallback)), with_plugins);
}

}  // namespace
}  // namespace quillmar::setup
