#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "setup/owner.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteText;

// A uid that no user database entry has.
constexpr uid_t kStranger = 48213;

TEST(SetupOwnerTest, ForeignOwnerIsTheNearestOwnerOtherThanRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership only matters to root";
  TempDir t;
  namespace fs = std::filesystem;
  fs::create_directories(t.At("user/bin"));
  fs::create_directories(t.At("root/bin"));
  t.Write("user/bin/prog", "");
  t.Write("root/bin/prog", "");
  t.Write("root/bin/theirs", "");
  ASSERT_EQ(::chown(t.At("user").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(t.At("user/bin").c_str(), kStranger + 1, kStranger), 0);
  ASSERT_EQ(::chown(t.At("root/bin/theirs").c_str(), kStranger + 2, kStranger), 0);
  // A link that root owns, into another user's tree; a user's link to root's program.
  ASSERT_EQ(::symlink(t.At("user/bin/prog").c_str(), t.At("root/bin/link").c_str()), 0);
  ASSERT_EQ(::symlink(t.At("root/bin/prog").c_str(), t.At("user/bin/link").c_str()), 0);
  ASSERT_EQ(::lchown(t.At("user/bin/link").c_str(), kStranger + 3, kStranger), 0);
  // A root link to a user's directory, and one that leads nowhere.
  ASSERT_EQ(::symlink(t.At("user/bin").c_str(), t.At("root/user-bin").c_str()), 0);
  ASSERT_EQ(::symlink(t.At("nowhere/at/all").c_str(), t.At("root/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("../user/bin/new", t.At("root/to-users-new").c_str()), 0);
  struct Case {
    std::string path;
    std::optional<uid_t> want;
  } const cases[] = {
      {"root/bin/prog", std::nullopt},
      {"root/bin/theirs", kStranger + 2},
      {"user/bin/prog", kStranger + 1},  // the nearest directory above
      {"root/bin/link", kStranger + 1},  // where the link leads
      {"user/bin/link", kStranger + 3},  // the link itself as named
      // What does not exist (yet) has no owner: the place it would be in decides.
      {"user/bin/new-file", kStranger + 1},
      {"user/gone/deeper/file", kStranger},
      {"root/bin/new-file", std::nullopt},
      {"root/user-bin/new-file", kStranger + 1},
      {"root/dangling", std::nullopt},
      {"root/to-users-new", kStranger + 1},  // a write through it lands in the user's place
  };
  for (const Case& c : cases) {
    auto got = ForeignOwner(t.At(c.path));
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(SetupOwnerTest, AsOwnerOfWritesWithTheOwnersIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership only matters to root";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string home = t / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);  // nobody's
  ASSERT_EQ(::mkdir((t / "root").c_str(), 0755), 0);
  WriteText(t / "root/secret", "root only\n");
  ASSERT_EQ(::chmod((t / "root/secret").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((t / "root/secret").c_str(), (home + "/planted").c_str()), 0);
  ASSERT_EQ(::lchown((home + "/planted").c_str(), 65534, 65534), 0);

  // A new file in the user's directory is the user's; a planted link reaches only what the
  // user could write.
  ASSERT_TRUE(AsOwnerOf(home, [&] { return fs::WriteFileReplacing(home + "/new", "x\n"); }));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  const Status planted =
      AsOwnerOf(home + "/planted", [&] { return fs::WriteFileReplacing(home + "/planted", "x"); });
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().sys_errno, EACCES) << planted.error().message;
  EXPECT_EQ(ReadText(t / "root/secret"), "root only\n");
  EXPECT_EQ(::geteuid(), 0u);

  // Root's own place: the action runs as root.
  ASSERT_TRUE(
      AsOwnerOf(t / "root/secret", [] { return ::geteuid() == 0 ? Status{} : Fail("not root"); }));

  // An owner that the user database does not know: nothing runs.
  ASSERT_EQ(::chown(home.c_str(), kStranger, kStranger), 0);
  bool ran = false;
  const Status unknown = AsOwnerOf(home + "/absent", [&]() -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "acting as the owner of " + home +
                                         "/absent: no user entry for uid " +
                                         std::to_string(kStranger));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillmar::setup
