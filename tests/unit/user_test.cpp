#include "base/user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup_test_support.h"
#include "test_support.h"

namespace quillmar::user {
namespace {

using test_support::kStranger;
using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteText;

std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(
      static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  std::sort(groups.begin(), groups.end());
  return groups;
}

TEST(UserTest, LooksUsersUpByIdAndName) {
  auto root = ByUid(0);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->gid, 0u);
  auto again = ByName(root->name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, 0u);
  EXPECT_EQ(again->home, root->home);
  auto id = IdentityOf(*root);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uid, 0u);
  EXPECT_NE(std::find(id->groups.begin(), id->groups.end(), 0u), id->groups.end());

  EXPECT_EQ(ByUid(kStranger).error().message, "no user entry for uid " + std::to_string(kStranger));
  EXPECT_EQ(ByName("no-such-user-here").error().message, "no user entry for no-such-user-here");
}

// Root's group and the users that have it as their primary group; every Linux system has
// root in it. A gid no group has is an error that names it.
TEST(UserTest, LooksGroupsUpById) {
  auto root = GroupByGid(0);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->name, "root");
  const std::vector<uid_t> primary = UsersWithPrimaryGroup(0);
  EXPECT_NE(std::find(primary.begin(), primary.end(), uid_t{0}), primary.end());
  auto none = GroupByGid(kStranger);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no group entry for gid " + std::to_string(kStranger));
  EXPECT_TRUE(UsersWithPrimaryGroup(kStranger).empty());
}

TEST(UserTest, AsUserChecksFileAccessAsThatUserAndGivesRootBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  WriteText(dir / "root-only", "secret\n");
  ASSERT_EQ(::chmod((dir / "root-only").c_str(), 0600), 0);
  const std::vector<gid_t> own_groups = Groups();
  const gid_t own_gid = ::getegid();
  const int dumpable = ::prctl(PR_GET_DUMPABLE);
  const Identity id{65534, 65534, {65534, 100}};

  bool ran = false;
  const Status done = AsUser(id, [&]() -> Status {
    ran = true;
    EXPECT_EQ(::geteuid(), 65534u);
    EXPECT_EQ(::getuid(), 0u) << "the real id stays root's";
    EXPECT_EQ(::getegid(), 65534u);
    EXPECT_EQ(Groups(), (std::vector<gid_t>{100, 65534}));
    EXPECT_NE(::prctl(PR_GET_DUMPABLE), 1) << "the user cannot trace us meanwhile";
    // The kernel now checks as that user: root's file is out of reach, and creating a file
    // in root's directory is refused.
    EXPECT_EQ(ReadText(dir / "root-only"), "");
    EXPECT_EQ(::access((dir / "new").c_str(), F_OK), -1);
    if (::open((dir / "new").c_str(), O_WRONLY | O_CREAT, 0644) >= 0) ADD_FAILURE();
    return Fail("the action's own error");
  });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "the action's own error");
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), own_gid);
  EXPECT_EQ(Groups(), own_groups);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), dumpable);
  EXPECT_EQ(ReadText(dir / "root-only"), "secret\n");
  EXPECT_FALSE(dir.Exists("new"));
}

// An action that throws leaves the guard's scope all the same: the identity is given back
// before the exception reaches the caller.
TEST(UserTest, AnExceptionFromTheActionStillGivesTheIdentityBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::vector<gid_t> own_groups = Groups();
  const gid_t own_gid = ::getegid();
  uid_t inside = 0;
  EXPECT_THROW((void)AsUser(Identity{65534, 65534, {65534}},
                            [&]() -> Status {
                              inside = ::geteuid();
                              throw std::runtime_error("thrown by the action");
                            }),
               std::runtime_error);
  EXPECT_EQ(inside, 65534u);
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), own_gid);
  EXPECT_EQ(Groups(), own_groups);
}

// When the process's own ids cannot be taken back (here the action gave up the saved root id
// as well, so seteuid(0) is refused), nothing after the guard runs: the process ends with
// one line naming the failure.
TEST(UserDeathTest, AnIdentityThatCannotBeGivenBackEndsTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)AsUser(Identity{65534, 65534, {65534}}, []() -> Status {
          if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
          return {};
        });
        const char went_on[] = "went on after the guard\n";
        (void)!::write(STDERR_FILENO, went_on, sizeof went_on - 1);
        ::_exit(0);
      },
      testing::ExitedWithCode(1),
      "Error: cannot give back the identity taken for uid 65534: seteuid: Operation not "
      "permitted; stopping at once\n");
}

TEST(UserTest, AsUserWithoutPrivilegesRunsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may take any identity";
  bool ran = false;
  const Status done = AsUser(Identity{65534, 65534, {}}, [&]() -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().sys_errno, EPERM);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillmar::user
