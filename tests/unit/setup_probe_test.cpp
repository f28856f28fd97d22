#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "setup/probe.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// A uid that no user database entry has.
constexpr uid_t kStranger = 48213;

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

TEST(SetupProbeTest, GenerousDefaultLimit) { EXPECT_EQ(ProbeTimeLimit(), 30s); }

TEST(SetupProbeTest, OutputOnlyOnStatusZeroAndStandardErrorKeptApart) {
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

TEST(SetupProbeTest, InterpreterProbesRunInTheRootWithSafePath) {
  TempDir t;
  Script(t, "py", "pwd; echo \"$PYTHONSAFEPATH\"\n");
  EXPECT_EQ(RunProbe(t.At("py"), {}, ProbeKind::kInterpreter), "/\n1\n");
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(RunProbe(t.At("py"), {}, ProbeKind::kProgram), here + "\n\n");
}

TEST(SetupProbeTest, AProbeThatNeverEndsIsKilledAtTheLimit) {
  TempDir t;
  // The shell's child keeps the output pipe open after the shell is killed.
  Script(t, "hang", "echo started; sleep 30\n");
  ScopedLimit limit(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProbe(t.At("hang"), {}, ProbeKind::kProgram), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SetupProbeTest, AProgramOfAnUnknownOwnerIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership only matters to root";
  TempDir t;
  Script(t, "prog", "touch \"$0.ran\"; echo hi\n");
  ASSERT_EQ(::chown(t.At("prog").c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(RunProbe(t.At("prog"), {}, ProbeKind::kProgram), std::nullopt);
  EXPECT_FALSE(t.Exists("prog.ran"));
}

}  // namespace
}  // namespace quillmar::setup
