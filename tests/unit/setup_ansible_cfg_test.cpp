#include <gtest/gtest.h>

#include <string>

#include "setup/internal.h"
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
      // An empty value is a list of one empty name; it stays in the list.
      {"an empty list", "[defaults]\ncallbacks_enabled =\n", kOtherDir,
       "[defaults]\nstdout_callback = default\n\ncallbacks_enabled = quillmar_callback,\n"},
      {"an empty list and a comment", "[defaults]\ncallbacks_enabled = ; none yet\n", kOtherDir,
       "[defaults]\nstdout_callback = default\n\ncallbacks_enabled = quillmar_callback, ; none "
       "yet\n"},
      {"a list that starts on the next line", "[defaults]\ncallbacks_enabled =\n    junit\n",
       kOtherDir,
       "[defaults]\nstdout_callback = default\n\ncallbacks_enabled = quillmar_callback,\n    "
       "junit\n"},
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
      // Unindented lines above indented options would take them in as their values.
      {"indented options", "[defaults]\n    forks = 7\n    host_key_checking = False\n", kOtherDir,
       "[defaults]\n    callbacks_enabled = quillmar_callback\n    stdout_callback = default\n\n"
       "    forks = 7\n    host_key_checking = False\n"},
      {"indented by a tab below a comment and an empty line", "[defaults]\n# mine\n\n\tforks = 7\n",
       kFallback,
       "[defaults]\n\tcallbacks_enabled = quillmar_callback\n\tstdout_callback = default\n"
       "\tcallback_plugins = /etc/quillmar/callback_plugins\n\n# mine\n\n\tforks = 7\n"},
      {"indented by a no-break space", "[defaults]\n\u00a0forks = 7\n", kOtherDir,
       "[defaults]\n\u00a0callbacks_enabled = quillmar_callback\n\u00a0stdout_callback = "
       "default\n\n\u00a0forks = 7\n"},
      {"an indented list option", "[defaults]\n  callbacks_enabled = timer\n  forks = 7\n",
       kOtherDir,
       "[defaults]\n  stdout_callback = default\n\n  callbacks_enabled = quillmar_callback, "
       "timer\n  forks = 7\n"},
      // configparser ignores text after a header; on a line of its own it would be read.
      {"text after the header", "[defaults] forks=3\nhost_key_checking = False\n", kOtherDir,
       "[defaults] forks=3\n" + std::string(kBlock) + "host_key_checking = False\n"},
      {"text after the last line's header", "[defaults] x", kOtherDir,
       "[defaults] x\n" + std::string(kBlock)},
      // The options of a DEFAULT section hold for [defaults] too.
      {"options of the DEFAULT section",
       "[DEFAULT]\nstdout_callback = minimal\ncallbacks_enabled = junit\n[defaults]\nforks = 7\n",
       kOtherDir,
       "[DEFAULT]\nstdout_callback = minimal\ncallbacks_enabled = quillmar_callback, junit\n"
       "[defaults]\nforks = 7\n"},
      // Ansible reads nothing of a DEFAULT section without a [defaults] section.
      {"the DEFAULT section alone", "[DEFAULT]\nstdout_callback = minimal\n", kOtherDir,
       "[DEFAULT]\nstdout_callback = minimal\n\n[defaults]\n" + std::string(kBlock)},
      {"[defaults] wins over DEFAULT",
       "[DEFAULT]\ncallbacks_enabled = timer\n[defaults]\ncallbacks_enabled = junit\n", kOtherDir,
       "[DEFAULT]\ncallbacks_enabled = timer\n[defaults]\nstdout_callback = default\n\n"
       "callbacks_enabled = quillmar_callback, junit\n"},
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
      {"the tool's name alone", "callbacks_enabled = quillmar_callback\n", ""},
      // What the patch made of an empty list.
      {"the tool's name before an empty name", "callbacks_enabled = quillmar_callback,\n",
       "callbacks_enabled =\n"},
      {"and a comment", "callbacks_enabled = quillmar_callback, ; none yet\n",
       "callbacks_enabled = ; none yet\n"},
      // The option's line stays while its value goes on below: without it, the lines below
      // would continue the option above.
      {"a list that goes on below",
       "[defaults]\ncallbacks_enabled = quillmar_callback,\n    junit\n",
       "[defaults]\ncallbacks_enabled =\n    junit\n"},
      {"the same without the comma, carriage returns",
       "[defaults]\r\ncallbacks_enabled = quillmar_callback\r\n    junit\r\n",
       "[defaults]\r\ncallbacks_enabled =\r\n    junit\r\n"},
      {"the tool's name on a line below",
       "callbacks_enabled = junit,\n  quillmar_callback,\n  timer\n",
       "callbacks_enabled = junit,\n  timer\n"},
      {"the last name on a line below takes the separator above with it",
       "callbacks_enabled = junit,\n  quillmar_callback\n", "callbacks_enabled = junit\n"},
      {"a list below of the tool's names alone",
       "forks = 5\ncallbacks_enabled =\n  quillmar_callback\n", "forks = 5\n"},
      {"among others on a line below", "callbacks_enabled = junit,\n  timer, quillmar_callback\n",
       "callbacks_enabled = junit,\n  timer\n"},
      {"the inserted lines at the options' indentation",
       "[defaults]\n    callbacks_enabled = quillmar_callback\n    stdout_callback = default\n\n"
       "    forks = 7\n",
       "[defaults]\n    stdout_callback = default\n\n    forks = 7\n"},
      {"an option naming the product goes with the lines that continue it",
       "[defaults]\nforks = 5\nlog_path = /var/log/quillmar.log\n  /var/log/other.log\n"
       "host_key_checking = False\n",
       "[defaults]\nforks = 5\nhost_key_checking = False\n"},
      // Without the header its options would join the section above.
      {"a section header naming the product stays",
       "[defaults]\nforks = 5\n[quillmar_notes]\nx = 1\n",
       "[defaults]\nforks = 5\n[quillmar_notes]\nx = 1\n"},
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
      "[defaults]\n  stdout_callback = yaml\n  callbacks_enabled =\n      junit\n  forks = 7\n",
      "[defaults]\nstdout_callback = yaml\ncallbacks_enabled =\n",
      "[defaults]\nstdout_callback = yaml\ncallbacks_enabled = ; none yet\n",
      "[DEFAULT]\nstdout_callback = yaml\ncallbacks_enabled = junit\n[defaults]\nforks = 7\n",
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
