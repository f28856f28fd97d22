/*
 * Unit tests for finding Ansible's callback plugin directory: reading ansible-config's dump and an
 * interpreter probe's output, the table of known install paths, a bounded walk of a directory
 * tree, and the size of the probe script. Expected text uses "$T" for the TempDir, expanded by In.
 * The ownership test needs root, hands directories to kStranger and the next uid, and passes
 * ran_as so a directory named by another user's program is taken only when that user alone
 * controls it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "setup/internal.h"
#include "setup_test_support.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

// Adds no members; all fixture behaviour is inherited from test_support::RootsOwnTempDirs.
class SetupCallbackDirTest : public test_support::RootsOwnTempDirs {};

using test_support::kStranger;
using test_support::TempDir;

// Same expansion as in the Ansible tests: "$T" becomes the TempDir path, and an expected "" stays
// "" for the no-match cases.
std::string In(const TempDir& t, std::string text) {
  for (std::size_t at; (at = text.find("$T")) != std::string::npos;) {
    text.replace(at, 2, t.path());
  }
  return text;
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

// The first line naming DEFAULT_CALLBACK_PLUGIN_PATH with an = decides: the text after the first =
// is read as a list, nested brackets and either quote allowed, and the first of at most eight
// items that is an existing directory wins. Splitting at the first = leaves "$T/a=b" as the one
// item, which does not exist, so that case yields nothing.
TEST_F(SetupCallbackDirTest, DumpLines) {
  TempDir t;
  MakeDirs(t.At("a"));
  MakeDirs(t.At("b"));
  struct Case {
    std::string what, output, want;
  } const cases[] = {
      {"ansible-config's own form",
       "DEFAULT_CALLBACK_PLUGIN_PATH(default) = ['$T/missing', '$T/a']\n", "$T/a"},
      {"items in order: the first existing directory",
       "X\nDEFAULT_CALLBACK_PLUGIN_PATH = [[ \"$T/b\" , '$T/a' ]]", "$T/b"},
      {"a line without = is passed over, later lines still count",
       "DEFAULT_CALLBACK_PLUGIN_PATH $T/a\nDEFAULT_CALLBACK_PLUGIN_PATH=$T/b\n", "$T/b"},
      // The dump prints each setting once: its first line decides.
      {"a matching line that yields nothing ends the search",
       "DEFAULT_CALLBACK_PLUGIN_PATH = ['$T/missing']\nfoo DEFAULT_CALLBACK_PLUGIN_PATH: x = "
       "'$T/a'\n",
       ""},
      {"eight items are examined",
       "DEFAULT_CALLBACK_PLUGIN_PATH = ['$T/m1', '$T/m2', '$T/m3', '$T/m4', '$T/m5', '$T/m6', "
       "'$T/m7', '$T/a']\n",
       "$T/a"},
      {"a ninth is not",
       "DEFAULT_CALLBACK_PLUGIN_PATH = ['$T/m1', '$T/m2', '$T/m3', '$T/m4', '$T/m5', '$T/m6', "
       "'$T/m7', '$T/m8', '$T/a']\n",
       ""},
      {"split at the first =", "DEFAULT_CALLBACK_PLUGIN_PATH = $T/a=b\n", ""},
      {"a file is no directory", "DEFAULT_CALLBACK_PLUGIN_PATH = $T/file\n", ""},
      {"an empty list", "DEFAULT_CALLBACK_PLUGIN_PATH(default) = []\n", ""},
      {"other settings", "DEFAULT_MODULE_PATH = ['$T/a']\n", ""},
      // Never through a process file system, nor with a control character, even from root's
      // own dump: the next item counts.
      {"through /proc", "DEFAULT_CALLBACK_PLUGIN_PATH = ['/proc/self/root$T/b', '$T/a']\n", "$T/a"},
      {"a control character", "DEFAULT_CALLBACK_PLUGIN_PATH = ['$T/c\x7f', '$T/a']\n", "$T/a"},
  };
  // Made here, before the loop: file is a regular file for the "no directory" case, and the
  // directory c with its trailing control character really exists, so that item is refused for its
  // name and not for being missing.
  t.Write("file", "");
  MakeDirs(t.At("c\x7f"));
  for (const Case& c : cases) {
    EXPECT_EQ(CallbackDirFromDump(In(t, c.output)), In(t, c.want)) << c.what;
  }
}

// What a dump or an interpreter probe that ran as another user names is that user's word:
// a directory is taken only when that user alone controls it, else passed over as if not
// named. Root's own probes keep the plain rule.
TEST_F(SetupCallbackDirTest, DirectoriesNamedByAnotherUsersProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  // hers and hers/cb are the stranger's; theirs/cb is hers but its parent belongs to the next uid;
  // world is mode 01777, writable by all with the sticky bit, holding her world/cb; hers/to-roots
  // is her own link in her own directory, leading to root's directory.
  for (const char* dir : {"roots", "hers/cb", "theirs/cb", "world/cb"}) MakeDirs(t.At(dir));
  ASSERT_EQ(::chown(t.At("hers").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(t.At("hers/cb").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(t.At("theirs").c_str(), kStranger + 1, kStranger + 1), 0);
  ASSERT_EQ(::chown(t.At("theirs/cb").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chmod(t.At("world").c_str(), 01777), 0);
  ASSERT_EQ(::chown(t.At("world/cb").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::symlink(t.At("roots").c_str(), t.At("hers/to-roots").c_str()), 0);
  ASSERT_EQ(::lchown(t.At("hers/to-roots").c_str(), kStranger, kStranger), 0);
  // Root takes world/cb under the plain rule; the stranger is refused a directory she does not
  // own, one whose parent another uid owns or all can write, and the next uid is refused hers; her
  // link is taken though it leads to root's directory.
  struct Case {
    std::string named;
    std::optional<uid_t> ran_as;
    bool taken;
  } const cases[] = {
      {"roots", std::nullopt, true},  {"world/cb", std::nullopt, true},
      {"hers/cb", kStranger, true},   {"hers/to-roots", kStranger, true},  // her link: hers
      {"roots", kStranger, false},    {"theirs/cb", kStranger, false},     // two hands
      {"world/cb", kStranger, false}, {"hers/cb", kStranger + 1, false},
  };
  for (const Case& c : cases) {
    const std::string dir = t.At(c.named);
    const std::string want = c.taken ? dir : "";
    const std::string who = c.ran_as ? std::to_string(*c.ran_as) : "root";
    EXPECT_EQ(CallbackDirFromDump("DEFAULT_CALLBACK_PLUGIN_PATH = ['" + dir + "']\n", c.ran_as),
              want)
        << c.named << " as " << who;
    // The probe form is the bare path on a line; both readers must give the same verdict.
    EXPECT_EQ(CallbackDirFromProbeOutput(dir + "\n", c.ran_as), want) << c.named << " as " << who;
  }
  // An item passed over leaves the search to the next one.
  EXPECT_EQ(CallbackDirFromDump("DEFAULT_CALLBACK_PLUGIN_PATH = ['" + t.At("world/cb") + "', '" +
                                    t.At("hers/cb") + "']\n",
                                kStranger),
            t.At("hers/cb"));
}

// With a home, seven Python versions, 3.13 first and 3.7 last, for .local, pipx, three conda roots
// interleaved per version, venv, ansible-venv, .venv and env give 7+7+21+7+7+7+7 = 63 entries
// ahead of the 51 shared ones: /usr/local site and dist per version (14),
// /usr/lib/python3/dist-packages (1), /usr/lib dist and site per version (14), /usr/share (1) and
// three /opt conda roots per version (21); all 114 differ.
TEST_F(SetupCallbackDirTest, KnownPathsTable) {
  const std::vector<std::string> with_home = buildKnownCallbackPaths("/h");
  const std::vector<std::string> without = buildKnownCallbackPaths("");
  ASSERT_EQ(with_home.size(), 114u);
  ASSERT_EQ(without.size(), 51u);
  EXPECT_EQ(std::vector<std::string>(with_home.begin() + 63, with_home.end()), without);
  EXPECT_EQ(std::set<std::string>(with_home.begin(), with_home.end()).size(), 114u);
  struct Case {
    std::size_t index;
    std::string want;
  } const cases[] = {
      {0, "/h/.local/lib/python3.13/site-packages/ansible/plugins/callback"},
      {6, "/h/.local/lib/python3.7/site-packages/ansible/plugins/callback"},
      {7, "/h/.local/pipx/venvs/ansible/lib/python3.13/site-packages/ansible/plugins/callback"},
      {14, "/h/anaconda3/lib/python3.13/site-packages/ansible/plugins/callback"},
      {15, "/h/miniconda3/lib/python3.13/site-packages/ansible/plugins/callback"},
      {16, "/h/miniforge3/lib/python3.13/site-packages/ansible/plugins/callback"},
      {17, "/h/anaconda3/lib/python3.12/site-packages/ansible/plugins/callback"},
      {35, "/h/venv/lib/python3.13/site-packages/ansible/plugins/callback"},
      {42, "/h/ansible-venv/lib/python3.13/site-packages/ansible/plugins/callback"},
      {49, "/h/.venv/lib/python3.13/site-packages/ansible/plugins/callback"},
      {62, "/h/env/lib/python3.7/site-packages/ansible/plugins/callback"},
      {63, "/usr/local/lib/python3.13/site-packages/ansible/plugins/callback"},
      {64, "/usr/local/lib/python3.13/dist-packages/ansible/plugins/callback"},
      {77, "/usr/lib/python3/dist-packages/ansible/plugins/callback"},
      {78, "/usr/lib/python3.13/dist-packages/ansible/plugins/callback"},
      {79, "/usr/lib/python3.13/site-packages/ansible/plugins/callback"},
      {92, "/usr/share/ansible/plugins/callback"},
      {93, "/opt/conda/lib/python3.13/site-packages/ansible/plugins/callback"},
      {94, "/opt/anaconda3/lib/python3.13/site-packages/ansible/plugins/callback"},
      {95, "/opt/miniconda3/lib/python3.13/site-packages/ansible/plugins/callback"},
      {113, "/opt/miniconda3/lib/python3.7/site-packages/ansible/plugins/callback"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_home[c.index], c.want) << c.index;
  // The home goes in as it is, without normalising.
  EXPECT_EQ(buildKnownCallbackPaths("h/")[0],
            "h//.local/lib/python3.13/site-packages/ansible/plugins/callback");
}

// The walk takes names in byte order, depth first, down to nine components below the root, and
// returns the first directory whose path ends in "ansible/plugins/callback" without entering it;
// "python3" comes before "python3.11" because it is a prefix, and a path holding a line feed is
// skipped.
TEST_F(SetupCallbackDirTest, WalkFindsTheFirstMatchInByteOrderWithinNineLevels) {
  struct Case {
    std::string what;
    std::vector<std::string> dirs;
    std::string want;  // relative to the root
  } const cases[] = {
      {"byte order: python3 before python3.11",
       {"python3.11/site-packages/ansible/plugins/callback",
        "python3/dist-packages/ansible/plugins/callback"},
       "python3/dist-packages/ansible/plugins/callback"},
      {"nine levels down is found",
       {"a/b/c/d/e/f/ansible/plugins/callback"},
       "a/b/c/d/e/f/ansible/plugins/callback"},
      {"ten levels down is not", {"a/b/c/d/e/f/g/ansible/plugins/callback"}, ""},
      {"the suffix has no separator in front",
       {"x/myansible/plugins/callback"},
       "x/myansible/plugins/callback"},
      {"depth first: a deep match in an early name wins",
       {"a/b/ansible/plugins/callback", "b/ansible/plugins/callback"},
       "a/b/ansible/plugins/callback"},
      {"a match is not entered",
       {"ansible/plugins/callback/x/ansible/plugins/callback"},
       "ansible/plugins/callback"},
      {"nothing", {"ansible/plugins/callbacks"}, ""},
      {"a path with a line feed is passed over, and the walk goes on",
       {"x\nlog_dir = /etc/target\nz/ansible/plugins/callback", "y/ansible/plugins/callback"},
       "y/ansible/plugins/callback"},
  };
  for (const Case& c : cases) {
    TempDir t;
    for (const std::string& d : c.dirs) MakeDirs(t.At(d));
    EXPECT_EQ(walkForCallbackDir(t.path()), c.want.empty() ? "" : t.At(c.want)) << c.what;
  }
}

// tree reaches a match only through links, tree/a to real and tree/x/ansible/plugins/callback to a
// real callback directory, and the walk finds neither; a root that is itself a link, or missing,
// also gives "".
TEST_F(SetupCallbackDirTest, WalkNeverFollowsLinks) {
  TempDir t;
  MakeDirs(t.At("real/ansible/plugins/callback"));
  MakeDirs(t.At("tree/x/ansible/plugins"));
  ASSERT_EQ(::symlink(t.At("real").c_str(), t.At("tree/a").c_str()), 0);
  ASSERT_EQ(::symlink(t.At("real/ansible/plugins/callback").c_str(),
                      t.At("tree/x/ansible/plugins/callback").c_str()),
            0);
  ASSERT_EQ(::symlink(t.At("real").c_str(), t.At("rootlink").c_str()), 0);
  EXPECT_EQ(walkForCallbackDir(t.At("tree")), "");
  EXPECT_EQ(walkForCallbackDir(t.At("rootlink")), "");
  EXPECT_EQ(walkForCallbackDir(t.At("missing")), "");
  // A root given with a trailing "/" counts depth from below it.
  EXPECT_EQ(walkForCallbackDir(t.At("real") + "/"), t.At("real/ansible/plugins/callback"));
}

// Pins the embedded script's length, line-feed count and opening lines, so a change to its size,
// line count or opening fails here.
TEST_F(SetupCallbackDirTest, ProbeScriptIsTheElevenLinesOf228Bytes) {
  EXPECT_EQ(kCallbackProbeScript.size(), 228u);
  EXPECT_EQ(std::count(kCallbackProbeScript.begin(), kCallbackProbeScript.end(), '\n'), 11);
  EXPECT_TRUE(kCallbackProbeScript.starts_with("\nimport sys, os\ntry:\n    import ansible\n"));
}

}  // namespace
}  // namespace quillmar::setup
