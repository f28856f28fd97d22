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

}  // namespace
}  // namespace quillmar::setup
