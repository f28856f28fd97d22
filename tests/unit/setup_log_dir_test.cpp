#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "setup/log_dir.h"
#include "setup_test_support.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

using test_support::kStranger;
using test_support::TempDir;

class ShareLogDirTest : public test_support::RootsOwnTempDirs {};

struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Root opens the log directory to every user only where nobody else could have put it there
// or could swap it: root's own directory, reached through directories of root's alone. A link
// in its place, another user's directory, or a parent another user may write are left as
// they are; so is a directory that already has the mode.
TEST_F(ShareLogDirTest, OnlyRootsOwnDirectoryOnAWayOfRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "sets the mode of root's directories";
  enum Setup {
    kRootsDir,
    kAlreadyShared,
    kLinkToRootsDir,
    kStrangersDir,
    kStrangersParent,
    kParentOpenToAll,
    kMissing
  };
  struct Case {
    const char* name;
    Setup setup;
    bool shared;  // whether the call succeeds and the directory ends 01777
  } cases[] = {
      {"root's 0777 directory", kRootsDir, true},
      {"already 01777", kAlreadyShared, true},
      {"a link in its place", kLinkToRootsDir, false},
      {"another user's directory", kStrangersDir, false},
      {"in another user's directory", kStrangersParent, false},
      {"in a directory every user may write", kParentOpenToAll, false},
      {"missing", kMissing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string parent = dir / "var";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    const std::string log_dir = parent + "/quillmar";
    const std::string target = dir / "elsewhere";
    ASSERT_EQ(::mkdir(target.c_str(), 0), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
    std::string checked = log_dir;  // whose mode the case is about
    switch (c.setup) {
      case kLinkToRootsDir:
        ASSERT_EQ(::symlink(target.c_str(), log_dir.c_str()), 0);
        checked = target;
        break;
      case kMissing:
        break;
      default:
        ASSERT_EQ(::mkdir(log_dir.c_str(), 0), 0);
        ASSERT_EQ(::chmod(log_dir.c_str(), c.setup == kAlreadyShared ? 01777 : 0777), 0);
    }
    int changed = 0;
    if (c.setup == kStrangersDir) changed = ::chown(log_dir.c_str(), kStranger, kStranger);
    if (c.setup == kStrangersParent) changed = ::chown(parent.c_str(), kStranger, kStranger);
    if (c.setup == kParentOpenToAll) changed = ::chmod(parent.c_str(), 0777);
    ASSERT_EQ(changed, 0);
    const struct timespec ctime_before = c.setup == kMissing ? timespec{} : LStat(checked).st_ctim;

    const Status shared = ShareLogDir(log_dir + "/");
    EXPECT_EQ(shared.has_value(), c.shared) << (shared ? "" : shared.error().message);
    if (c.setup == kMissing) {
      EXPECT_EQ(shared.error().sys_errno, ENOENT);
      continue;
    }
    const struct stat st = LStat(checked);
    EXPECT_EQ(st.st_mode & 07777, c.shared ? 01777u : 0777u);
    if (c.setup == kAlreadyShared) {  // not even changed to the same mode
      EXPECT_EQ(st.st_ctim.tv_sec, ctime_before.tv_sec);
      EXPECT_EQ(st.st_ctim.tv_nsec, ctime_before.tv_nsec);
    }
  }
}

TEST_F(ShareLogDirTest, ARelativePathOrTheRootIsRefused) {
  for (const char* dir : {"var/log/quillmar", "", "/", "//."}) {
    SCOPED_TRACE(dir);
    const Status shared = ShareLogDir(dir);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message,
              "not sharing log dir " + std::string(dir) + ": not an absolute path below /");
  }
}

}  // namespace
}  // namespace quillmar::setup
