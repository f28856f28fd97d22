/*
 * Unit tests for the setup code that reads Ansible's version report and builds the lists of
 * ansible and Python binaries to try. Most tests make fixture files in a TempDir, write report
 * text with "$T" where that directory's path belongs, expand it with In, and compare what
 * ReadAnsibleVersionOutput returns field by field. The ownership tests skip unless run as root,
 * because they chown fixtures to kStranger and the next uid and pass that uid as ran_as, so paths
 * are judged by what that user controls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "setup/internal.h"
#include "setup_test_support.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

// Adds no members; all fixture behaviour is inherited from test_support::RootsOwnTempDirs.
class SetupAnsibleTest : public test_support::RootsOwnTempDirs {};

using test_support::kStranger;
using test_support::ScopedEnv;
using test_support::TempDir;

// Replaces every "$T" with the directory.
std::string In(const TempDir& t, std::string text) {
  // Each pass finds the first "$T" left and replaces its two characters, so with a path of /tmp/x,
  // "$T/mod" becomes "/tmp/x/mod"; text without "$T", such as an empty expected value, comes back
  // unchanged.
  for (std::size_t at; (at = text.find("$T")) != std::string::npos;) {
    text.replace(at, 2, t.path());
  }
  return text;
}

// A path field is filled only when it names something that exists here, so the fixtures are made
// first; names under $T left uncreated, such as missing and none.cfg, exercise the rejections.
TEST_F(SetupAnsibleTest, VersionOutputLines) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.At("mod").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t.At("mod2").c_str(), 0755), 0);
  t.Write("ansible.cfg", "[defaults]\n");
  t.Write("python3", "");
  // The same with a control character at the end.
  ASSERT_EQ(::mkdir(t.At("mod\x1b").c_str(), 0755), 0);
  // These twins exist on disk, so the last case is refused for the character and not for a missing
  // path.
  t.Write("ansible.cfg\x7f", "[defaults]\n");
  t.Write("python3\x01", "");
  // Debian's full report: the whole first line is the version, and the module location, the
  // interpreter in the last parentheses of "python version" and the config file come from their
  // labelled lines; the rest contribute nothing.
  const std::string debian =
      "ansible [core 2.14.18]\n"
      "  config file = $T/ansible.cfg\n"
      "  configured module search path = ['/root/.ansible/plugins/modules']\n"
      "  ansible python module location = $T/mod\n"
      "  ansible collection location = /root/.ansible/collections:/usr/share/ansible\n"
      "  executable location = /usr/bin/ansible\n"
      "  python version = 3.11.2 (main, Apr 28 2025, 14:11:48) [GCC 12.2.0] ($T/python3)\n"
      "  jinja version = 3.1.2\n"
      "  libyaml = True\n";
  // In "each fact from its first line only", the first module, config and python lines all fail,
  // so the valid later ones are not consulted and every field is empty. For "python version",
  // parenthesised texts are tried in order, four at most, and the first naming an existing file is
  // kept untrimmed: in "(main) ( $T/python3) ($T/python3)" the second fails on its leading space
  // and the third gives $T/python3.
  struct Case {
    std::string what, output;
    AnsibleVersionInfo want;
  } const cases[] = {
      {"Debian's 2.14",
       debian,
       {"ansible [core 2.14.18]", "$T/mod", "$T/python3", "$T/ansible.cfg"}},
      {"2.9 without collections, last line unterminated",
       "ansible 2.9.27\n  python version = 3.8.10 ($T/python3)",
       {"ansible 2.9.27", "", "$T/python3", ""}},
      // Ansible prints each fact once: its first line decides, taken or not.
      {"the first ansible line stands",
       "ansible 2.9\nansible-core 2.15.0\n",
       {"ansible 2.9", "", "", ""}},
      {"each fact from its first line only",
       "ansible python module location = $T/missing\nconfig file = None\n"
       "python version = 3.11.2 ($T/missing)\nansible python module location = $T/mod\n"
       "config file = $T/ansible.cfg\npython version = 3.11.2 ($T/python3)\n",
       {"", "", "", ""}},
      {"a module line is never the version, even when its directory is missing",
       "ansible 1\nansible python module location = $T/missing\n",
       {"ansible 1", "", "", ""}},
      {"a bracketed list of quoted paths gives its first",
       "ansible python module location = [ '$T/mod2', \"$T/mod\" ]\n",
       {"", "$T/mod2", "", ""}},
      {"only the first of the list counts",
       "ansible python module location = ['$T/missing', '$T/mod']\n",
       {"", "", "", ""}},
      {"config None, then a missing file: nothing",
       "config file = None\nconfig file = $T/none.cfg\nconfig file =\n",
       {"", "", "", ""}},
      {"python without parentheses", "python version = 3.11.2 $T/python3\n", {"", "", "", ""}},
      {"the first ) before the first (", "python version = 3) ($T/python3)\n", {"", "", "", ""}},
      {"the first parenthesised text that names a file, taken untrimmed",
       "python version = 3.11 (main) ( $T/python3) ($T/python3) ($T/mod)\n",
       {"", "", "$T/python3", ""}},
      {"four parenthesised texts are examined",
       "python version = 3.11 (a) (b) (c) ($T/python3)\n",
       {"", "", "$T/python3", ""}},
      {"a fifth is not", "python version = 3.11 (a) (b) (c) (d) ($T/python3)\n", {"", "", "", ""}},
      {"lines are trimmed of Unicode white space",
       "\t\u00a0ansible 7\u3000\r\n",
       {"ansible 7", "", "", ""}},
      {"empty", "", {"", "", "", ""}},
      {"never a path through /proc",
       "ansible python module location = /proc/self/root$T/mod\n"
       "config file = /proc/self/root$T/ansible.cfg\n"
       "python version = 3.11.2 (/proc/self/root$T/python3)\n",
       {"", "", "", ""}},
      {"never a path with a control character",
       "ansible python module location = $T/mod\x1b\n"
       "config file = $T/ansible.cfg\x7f\n"
       "python version = 3.11.2 ($T/python3\x01)\n",
       {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    const AnsibleVersionInfo got = ReadAnsibleVersionOutput(In(t, c.output));
    // Compared as given, since no expected version contains "$T".
    EXPECT_EQ(got.Version, c.want.Version) << c.what;
    EXPECT_EQ(got.ModuleLocation, In(t, c.want.ModuleLocation)) << c.what;
    EXPECT_EQ(got.PythonBin, In(t, c.want.PythonBin)) << c.what;
    EXPECT_EQ(got.AnsibleCfgPath, In(t, c.want.AnsibleCfgPath)) << c.what;
  }
}

// Output of a program that ran as another user is that user's word: it names an ansible.cfg
// only when that is the user's own regular file (or Ansible's system file, which the
// end-to-end suite checks in its sandbox).
TEST_F(SetupAnsibleTest, ConfigFileOfAnotherUsersProgram) {
  // Giving files to another uid with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir t;
  t.Write("mine.cfg", "[defaults]\n");
  t.Write("root.cfg", "[defaults]\n");
  t.Write("others.cfg", "[defaults]\n");
  ASSERT_EQ(::mkdir(t.At("dir.cfg").c_str(), 0755), 0);
  // link-to-mine resolves to the stranger's file and is taken; link-to-root is itself the
  // stranger's after the lchown below, yet resolves to root's file and is refused, so the owner
  // that counts is the target's.
  ASSERT_EQ(::symlink(t.At("root.cfg").c_str(), t.At("link-to-root.cfg").c_str()), 0);
  ASSERT_EQ(::symlink(t.At("mine.cfg").c_str(), t.At("link-to-mine.cfg").c_str()), 0);
  // mine.cfg becomes the stranger's own, others.cfg belongs to the next uid, and dir.cfg is a
  // directory the stranger owns, refused as not a regular file.
  ASSERT_EQ(::chown(t.At("mine.cfg").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(t.At("others.cfg").c_str(), kStranger + 1, kStranger), 0);
  ASSERT_EQ(::chown(t.At("dir.cfg").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::lchown(t.At("link-to-root.cfg").c_str(), kStranger, kStranger), 0);
  // An empty ran_as stands for root's own probe: there root.cfg, mine.cfg and even dir.cfg are
  // taken, so the directory is refused only in the stranger's case.
  struct Case {
    std::string name;
    std::optional<uid_t> ran_as;
    bool taken;
  } const cases[] = {
      {"root.cfg", std::nullopt, true},  // root's own probe: the rule as it was
      {"mine.cfg", std::nullopt, true},       {"mine.cfg", kStranger, true},
      {"link-to-mine.cfg", kStranger, true},  {"root.cfg", kStranger, false},
      {"link-to-root.cfg", kStranger, false}, {"others.cfg", kStranger, false},
      {"dir.cfg", kStranger, false},          {"dir.cfg", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const std::string path = t.At(c.name);
    const AnsibleVersionInfo got =
        ReadAnsibleVersionOutput("config file = " + path + "\n", c.ran_as);
    EXPECT_EQ(got.AnsibleCfgPath, c.taken ? path : "")
        << c.name << " as " << (c.ran_as ? std::to_string(*c.ran_as) : "root");
  }
}

// The module location and the interpreter that another user's Ansible names are taken only
// when that user alone controls them, and the location only when its callback directory is
// that user's alone too.
TEST_F(SetupAnsibleTest, LocationsNamedByAnotherUsersProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  for (const char* dir :
       {"roots/plugins/callback", "hers/plugins/callback", "mixed/plugins/callback"}) {
    std::filesystem::create_directories(t.At(dir));
  }
  // hers is the stranger's at every level down to plugins/callback; mixed is hers at the top but
  // mixed/plugins goes to the next uid, so her module location there is refused while her
  // interpreter is still taken.
  for (const char* path : {"hers", "hers/plugins", "hers/plugins/callback", "mixed"}) {
    ASSERT_EQ(::chown(t.At(path).c_str(), kStranger, kStranger), 0);
  }
  ASSERT_EQ(::chown(t.At("mixed/plugins").c_str(), kStranger + 1, kStranger), 0);
  t.Write("roots/python", "");
  t.Write("hers/python", "");
  // Only hers/python is given away; roots/python stays root's and is refused once ran_as is the
  // stranger's, and the next uid is refused even hers.
  ASSERT_EQ(::chown(t.At("hers/python").c_str(), kStranger, kStranger), 0);
  struct Case {
    std::string module, python;
    std::optional<uid_t> ran_as;
    std::string want_module, want_python;
  } const cases[] = {
      {"roots", "roots/python", std::nullopt, "roots", "roots/python"},
      {"hers", "hers/python", kStranger, "hers", "hers/python"},
      {"roots", "roots/python", kStranger, "", ""},
      {"mixed", "hers/python", kStranger, "",
       "hers/python"},  // its callback directory has two hands
      {"hers", "hers/python", kStranger + 1, "", ""},
  };
  for (const Case& c : cases) {
    const AnsibleVersionInfo got = ReadAnsibleVersionOutput(
        "  ansible python module location = " + t.At(c.module) +
            "\n  python version = 3.11.2 (main) [GCC 12.2.0] (" + t.At(c.python) + ")\n",
        c.ran_as);
    const std::string what = c.module + " as " + (c.ran_as ? std::to_string(*c.ran_as) : "root");
    EXPECT_EQ(got.ModuleLocation, c.want_module.empty() ? "" : t.At(c.want_module)) << what;
    EXPECT_EQ(got.PythonBin, c.want_python.empty() ? "" : t.At(c.want_python)) << what;
  }
}

// A line of 65535 bytes plus its line feed still lets the next line be read; at 65536 the reading
// stops, so the later "ansible 2" is lost, and a single line starting "ansible" that runs past the
// limit gives no version either.
TEST_F(SetupAnsibleTest, ALineOf64KiBEndsTheReading) {
  const std::string fits(65535, 'x');
  const std::string too_long(65536, 'x');
  EXPECT_EQ(ReadAnsibleVersionOutput(fits + "\nansible 2\n").Version, "ansible 2");
  EXPECT_EQ(ReadAnsibleVersionOutput(too_long + "\nansible 2\n").Version, "");
  EXPECT_EQ(ReadAnsibleVersionOutput("ansible" + too_long).Version, "");
}

// Order as the cases show: preferred if not empty, then with a home its .local/bin and pipx
// copies, then the PATH hit for ansible if any, then /usr/bin and /usr/local/bin. Duplicates are
// kept, so the first case has hit twice and the third /usr/bin/ansible twice; the home is joined
// with "/" as given, giving "/h//.local".
TEST_F(SetupAnsibleTest, AnsibleCandidatesKeepTheirDuplicates) {
  TempDir t;
  t.Write("ansible", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(t.At("ansible").c_str(), 0755), 0);
  const std::string hit = t.At("ansible");
  struct Case {
    std::string path_env, preferred, home;
    std::vector<std::string> want;
  } const cases[] = {
      {t.path(),
       hit,
       "/home/u",
       {hit, "/home/u/.local/bin/ansible", "/home/u/.local/pipx/venvs/ansible/bin/ansible", hit,
        "/usr/bin/ansible", "/usr/local/bin/ansible"}},
      {t.path(), "", "", {hit, "/usr/bin/ansible", "/usr/local/bin/ansible"}},
      {"/nonexistent",
       "/usr/bin/ansible",
       "",
       {"/usr/bin/ansible", "/usr/bin/ansible", "/usr/local/bin/ansible"}},
      {"/nonexistent",
       "",
       "/h/",
       {"/h//.local/bin/ansible", "/h//.local/pipx/venvs/ansible/bin/ansible", "/usr/bin/ansible",
        "/usr/local/bin/ansible"}},
  };
  for (const Case& c : cases) {
    // PATH is set through ScopedEnv for each case: t's directory to find hit, or /nonexistent to
    // find nothing.
    ScopedEnv path{{"PATH", c.path_env.c_str()}};
    EXPECT_EQ(buildAnsibleBinCandidates(c.preferred, c.home), c.want) << c.preferred;
  }
}

// Without a home the list is the five fixed entries; a home puts its .local/bin python3 and
// python, then pipx's interpreters from 3.12 down to 3.8, in front of them.
TEST_F(SetupAnsibleTest, PythonCandidates) {
  const std::vector<std::string> fixed = {"python3", "python", "/usr/bin/python3",
                                          "/usr/local/bin/python3", "/usr/bin/python"};
  EXPECT_EQ(BuildPythonCandidates(""), fixed);
  std::vector<std::string> with_home = {"/h/.local/bin/python3", "/h/.local/bin/python"};
  for (const char* v : {"3.12", "3.11", "3.10", "3.9", "3.8"}) {
    with_home.push_back(std::string("/h/.local/pipx/venvs/ansible/bin/python") + v);
  }
  with_home.insert(with_home.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(BuildPythonCandidates("/h"), with_home);
}

}  // namespace
}  // namespace quillmar::setup
