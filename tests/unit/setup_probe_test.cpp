#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "setup/probe.h"
#include "setup_test_support.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

class SetupProbeTest : public test_support::RootsOwnTempDirs {};

using namespace std::chrono_literals;
using test_support::TempDir;

using test_support::kStranger;

class ScopedLimit {
 public:
  explicit ScopedLimit(std::chrono::milliseconds limit) : old_(ProbeTimeLimit()) {
    SetProbeTimeLimit(limit);
  }
  ~ScopedLimit() { SetProbeTimeLimit(old_); }

 private:
  std::chrono::milliseconds old_;
};

void Script(const TempDir& t, const std::string& name, const std::string& body) {
  t.Write(name, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(t.At(name).c_str(), 0755), 0);
}

TEST_F(SetupProbeTest, GenerousDefaultLimit) { EXPECT_EQ(ProbeTimeLimit(), 30s); }

TEST_F(SetupProbeTest, OutputOnlyOnStatusZeroAndStandardErrorKeptApart) {
  TempDir t;
  Script(t, "ok", "echo out; echo err >&2\n");
  Script(t, "fails", "echo out; exit 1\n");
  EXPECT_EQ(RunProbe(t.At("ok"), {}, ProbeKind::kProgram), "out\n");
  EXPECT_EQ(RunProbe(t.At("fails"), {}, ProbeKind::kProgram), std::nullopt);
  EXPECT_EQ(RunProbe(t.At("missing"), {}, ProbeKind::kProgram), std::nullopt);
  EXPECT_EQ(RunProbe(t.path(), {}, ProbeKind::kProgram), std::nullopt);  // a directory
  EXPECT_TRUE(RunQuietProbe(t.At("ok"), {}));
  EXPECT_FALSE(RunQuietProbe(t.At("fails"), {}));
}

TEST_F(SetupProbeTest, InterpreterProbesRunInTheRootWithSafePath) {
  TempDir t;
  Script(t, "py", "pwd; echo \"$PYTHONSAFEPATH\"\n");
  EXPECT_EQ(RunProbe(t.At("py"), {}, ProbeKind::kInterpreter), "/\n1\n");
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(RunProbe(t.At("py"), {}, ProbeKind::kProgram), here + "\n\n");
}

TEST_F(SetupProbeTest, AProbeThatNeverEndsIsKilledAtTheLimit) {
  TempDir t;
  // The shell's child keeps the output pipe open after the shell is killed.
  Script(t, "hang", "echo started; sleep 30\n");
  ScopedLimit limit(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProbe(t.At("hang"), {}, ProbeKind::kProgram), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SetupProbeTest, AProgramOfAnUnknownOwnerIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership only matters to root";
  TempDir t;
  Script(t, "prog", "touch \"$0.ran\"; echo hi\n");
  ASSERT_EQ(::chown(t.At("prog").c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(RunProbe(t.At("prog"), {}, ProbeKind::kProgram), std::nullopt);
  EXPECT_FALSE(t.Exists("prog.ran"));
}

// The file run is the one that was judged: the program's path with every link resolved, so
// that a link flipped between the check and the start cannot swap in another program.
TEST_F(SetupProbeTest, RunsTheResolvedPathItChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule only judges for root";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  std::filesystem::create_directories(t.At("real/bin"));
  Script(t, "real/bin/prog", "echo \"$0\"\n");
  ASSERT_EQ(::symlink(t.At("real/bin/prog").c_str(), t.At("link").c_str()), 0);
  ASSERT_EQ(::symlink("link", t.At("link-to-link").c_str()), 0);
  ASSERT_EQ(::symlink("real/bin", t.At("bin").c_str()), 0);
  for (const char* named : {"real/bin/prog", "link", "link-to-link", "bin/prog"}) {
    EXPECT_EQ(RunProbe(t.At(named), {}, ProbeKind::kProgram), t.At("real/bin/prog") + "\n")
        << named;
  }
}

// An interpreter of a virtual environment is a link to the system's Python, which finds the
// environment by the name it was called by: run by its resolved path, it keeps that name.
TEST_F(SetupProbeTest, AnInterpreterReachedThroughALinkKeepsItsVirtualEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule only judges for root";
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  std::filesystem::create_directories(t.At("venv/bin"));
  t.Write("venv/pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
  ASSERT_EQ(::symlink(python.c_str(), t.At("venv/bin/python").c_str()), 0);
  EXPECT_EQ(RunProbe(t.At("venv/bin/python"), {"-c", "import sys; print(sys.prefix)"},
                     ProbeKind::kInterpreter),
            t.At("venv") + "\n");
}

// Nothing runs where root may not act: a shared place on the way, or a hand that the user
// database does not know.
TEST_F(SetupProbeTest, AProgramRootMayNotJudgeIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule only judges for root";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  for (const char* dir : {"world", "theirs"}) ASSERT_EQ(::mkdir(t.At(dir).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(t.At("world").c_str(), 01777), 0);
  Script(t, "world/prog", "touch \"$0.ran\"; echo hi\n");
  Script(t, "prog", "touch \"$0.ran\"; echo hi\n");
  // Root's link to a stranger's link to root's own program.
  ASSERT_EQ(::symlink(t.At("prog").c_str(), t.At("theirs/link").c_str()), 0);
  ASSERT_EQ(::lchown(t.At("theirs/link").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::symlink(t.At("theirs/link").c_str(), t.At("via-theirs").c_str()), 0);
  for (const char* named : {"world/prog", "via-theirs"}) {
    EXPECT_EQ(RunProbe(t.At(named), {}, ProbeKind::kProgram), std::nullopt) << named;
  }
  EXPECT_FALSE(t.Exists("world/prog.ran"));
  EXPECT_FALSE(t.Exists("prog.ran"));
}

// A script's "#!" interpreter runs with it, so its hands join the script's: root's own script
// naming a user's interpreter runs as that user, and two users' hands refuse it. For
// "#!/usr/bin/env NAME" the NAME found on PATH counts, and so does every PATH directory
// searched before it, where its owner could put NAME later.
TEST_F(SetupProbeTest, AScriptsInterpreterIsJudgedWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule only judges for root";
  const uid_t nobody = 65534;
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  for (const char* dir : {"rootbin", "hers", "hers-empty", "theirs"}) {
    ASSERT_EQ(::mkdir(t.At(dir).c_str(), 0755), 0);
  }
  for (const char* dir : {"hers", "hers-empty"}) {
    ASSERT_EQ(::chown(t.At(dir).c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(::chown(t.At("theirs").c_str(), kStranger, kStranger), 0);
  // Each a link to the system's shell, owned as its directory is.
  for (const char* link : {"rootbin/quillmar-sh", "hers/quillmar-sh", "theirs/quillmar-sh"}) {
    ASSERT_EQ(::symlink("/bin/sh", t.At(link).c_str()), 0);
  }
  // A name with a blank at its end, which only a "#!" line without a line feed can give env.
  ASSERT_EQ(::symlink("/bin/sh", t.At("hers/quillmar-sh ").c_str()), 0);
  for (const char* link : {"hers/quillmar-sh", "hers/quillmar-sh "}) {
    ASSERT_EQ(::lchown(t.At(link).c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(::lchown(t.At("theirs/quillmar-sh").c_str(), kStranger, kStranger), 0);
  // env by another name: root's own link to the system's env.
  ASSERT_EQ(::symlink("/usr/bin/env", t.At("rootbin/myenv").c_str()), 0);
  auto raw = [&](const std::string& name, const std::string& text) {
    t.Write(name, text);
    ASSERT_EQ(::chmod(t.At(name).c_str(), 0755), 0);
  };
  auto script = [&](const std::string& name, const std::string& shebang) {
    raw(name, "#!" + shebang + "\n/usr/bin/id -u\n");
  };
  script("hers-interp", t.At("hers/quillmar-sh"));
  script("hers/theirs-interp", t.At("theirs/quillmar-sh"));
  ASSERT_EQ(::chown(t.At("hers/theirs-interp").c_str(), nobody, nobody), 0);
  script("env", "/usr/bin/env quillmar-sh");
  script("env-split", "/usr/bin/env -S quillmar-sh -e");
  // An option or an assignment would hide from the rule the name that env runs.
  script("env-option", "/usr/bin/env -S -u FOO quillmar-sh");
  script("env-assigns", "/usr/bin/env -S FOO=1 quillmar-sh");
  script("myenv", t.At("rootbin/myenv") + " quillmar-sh");
  script("plain", "/bin/sh");
  // "#!" lines as the kernel reads them, in the first 256 bytes: one that ends at the end of
  // a short file (the file is then the line alone, which sh runs as a comment); a long one
  // whose interpreter ends within them (the argument would be cut, here only blanks); one
  // whose trailing blank, without a line feed, stays in env's argument; and one whose
  // interpreter does not end within them, which the kernel does not run.
  raw("no-line-feed", "#!" + t.At("hers/quillmar-sh"));
  raw("long-line", "#!" + t.At("hers/quillmar-sh") + std::string(300, ' ') + "\n/usr/bin/id -u\n");
  raw("env-blank-no-line-feed", "#!/usr/bin/env quillmar-sh ");
  raw("long-interpreter", "#!/" + std::string(300, 'x') + "\n/usr/bin/id -u\n");
  // Root's own scripts as interpreters of one another: four of them, then a fifth.
  script("chain5", "/bin/sh");
  for (int i = 4; i >= 0; --i) {
    script("chain" + std::to_string(i), t.At("chain" + std::to_string(i + 1)));
  }
  script("self", t.At("self"));
  const std::string root_path = t.At("rootbin");
  struct Case {
    std::string script, path_env;
    std::optional<std::string> out;  // nullopt: refused, nothing ran
    std::optional<uid_t> ran_as;
  } const cases[] = {
      {"plain", root_path, "0\n", std::nullopt},
      {"hers-interp", root_path, "65534\n", nobody},
      {"hers/theirs-interp", root_path, std::nullopt, std::nullopt},
      {"env", root_path, "0\n", std::nullopt},
      {"env", t.At("hers"), "65534\n", nobody},
      {"env", t.At("hers-empty") + ":" + root_path, "65534\n", nobody},
      {"env", root_path + ":" + t.At("hers"), "0\n", std::nullopt},  // found before hers
      {"env", t.At("hers") + ":" + t.At("theirs"), "65534\n", nobody},
      {"env", t.At("hers-empty") + ":" + t.At("theirs"), std::nullopt, std::nullopt},
      {"env-split", t.At("hers"), "65534\n", nobody},
      {"env-option", t.At("hers"), std::nullopt, std::nullopt},
      {"env-assigns", t.At("hers"), std::nullopt, std::nullopt},
      // env searches an empty or relative entry from its working directory, which no walk
      // examined.
      {"env", "relative:" + root_path, std::nullopt, std::nullopt},
      {"env", ":" + root_path, std::nullopt, std::nullopt},
      // env is known by the file it is, not by the name on the "#!" line.
      {"myenv", t.At("hers"), "65534\n", nobody},
      {"no-line-feed", root_path, "", nobody},
      {"long-line", root_path, "65534\n", nobody},
      {"env-blank-no-line-feed", root_path + ":" + t.At("hers"), "", nobody},
      {"long-interpreter", root_path, std::nullopt, std::nullopt},
      {"chain1", root_path, "0\n", std::nullopt},
      {"chain0", root_path, std::nullopt, std::nullopt},
      {"self", root_path, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    test_support::ScopedEnv path{{"PATH", c.path_env.c_str()}};
    std::optional<uid_t> ran_as = 1;
    EXPECT_EQ(RunProbe(t.At(c.script), {}, ProbeKind::kProgram, &ran_as), c.out)
        << c.script << " with PATH " << c.path_env;
    EXPECT_EQ(ran_as, c.ran_as) << c.script << " with PATH " << c.path_env;
  }
}

// The system's own interpreter keeps a clean script of root's running as root.
TEST_F(SetupProbeTest, RootsScriptWithTheSystemsPythonRunsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule only judges for root";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  t.Write("prog", "#!/usr/bin/python3\nimport os\nprint(os.geteuid())\n");
  ASSERT_EQ(::chmod(t.At("prog").c_str(), 0755), 0);
  std::optional<uid_t> ran_as = 1;
  EXPECT_EQ(RunProbe(t.At("prog"), {}, ProbeKind::kProgram, &ran_as), "0\n");
  EXPECT_EQ(ran_as, std::nullopt);
}

// A program run as its owner gets of our Ansible settings only those that change what
// detection reads from it; a Galaxy server's token exported in root's shell stays root's.
TEST_F(SetupProbeTest, AnotherUsersProgramGetsOnlyTheAnsibleSettingsDetectionReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule only judges for root";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  Script(t, "prog", "env | grep '^ANSIBLE_' | sort\n");
  ASSERT_EQ(::chown(t.At("prog").c_str(), 65534, 65534), 0);  // nobody's
  test_support::ScopedEnv env{
      {"ANSIBLE_CONFIG", "/etc/ansible/ansible.cfg"}, {"ANSIBLE_HOME", "/srv/ansible"},
      {"ANSIBLE_CALLBACK_PLUGINS", "/srv/callback"},  {"ANSIBLE_GALAXY_SERVER_X_TOKEN", "g4laxy"},
      {"ANSIBLE_GALAXY_SERVER_X_PASSWORD", "pa55"},   {"ANSIBLE_NOCOLOR", "1"}};
  std::optional<uid_t> ran_as;
  EXPECT_EQ(RunProbe(t.At("prog"), {}, ProbeKind::kProgram, &ran_as),
            "ANSIBLE_CALLBACK_PLUGINS=/srv/callback\n"
            "ANSIBLE_CONFIG=/etc/ansible/ansible.cfg\n"
            "ANSIBLE_HOME=/srv/ansible\n");
  EXPECT_EQ(ran_as, 65534u);
}

}  // namespace
}  // namespace quillmar::setup
