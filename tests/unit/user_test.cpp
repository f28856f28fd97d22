#include "base/user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// When the user id cannot be taken after the groups and the group id were, the guard gives
// those back before it returns: going on as root with the user's group and groups would let
// root's own work be done with the user's group rights. Shown in a user namespace that maps
// the user's group but not the user, where seteuid fails after setgroups and setegid
// succeeded: a child of this process enters it, and this process, root outside, writes the
// maps (which leaves setgroups allowed in there).
TEST(UserTest, AnIdentityTakenInPartIsGivenBackAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to map ids into a user namespace";
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    // Only ids the namespace maps: root's group alone.
    const gid_t root_group = 0;
    const bool entered = ::setresgid(0, 0, 0) == 0 && ::setgroups(1, &root_group) == 0 &&
                         ::unshare(CLONE_NEWUSER) == 0;
    (void)!::write(to_parent[1], entered ? "u" : "n", 1);
    char mapped = 0;
    if (!entered || ::read(to_child[0], &mapped, 1) != 1 || mapped != 'm') ::_exit(0);
    std::string seen;
    {
      const IdentityGuard as(Identity{65534, 65534, {65534}});
      seen = as.taken() ? "taken" : as.taken().error().message;
      // What holds while the failed guard is still in scope.
      seen += "; euid " + std::to_string(::geteuid()) + ", egid " + std::to_string(::getegid()) +
              ", groups";
      for (const gid_t g : Groups()) seen += " " + std::to_string(g);
    }
    (void)!::write(to_parent[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char entered = 0;
  const bool in_namespace = ::read(to_parent[0], &entered, 1) == 1 && entered == 'u';
  bool mapped = false;
  if (in_namespace) {
    const auto write_map = [&](const char* name, const std::string& lines) {
      const std::string path = "/proc/" + std::to_string(child) + "/" + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const bool done =
          fd >= 0 && ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
      if (fd >= 0) ::close(fd);
      return done;
    };
    // Root and the user's group are mapped; the user is not.
    mapped = write_map("uid_map", "0 0 1\n") && write_map("gid_map", "0 0 1\n65534 65534 1\n");
    (void)!::write(to_child[1], mapped ? "m" : "x", 1);
  }
  ::close(to_child[1]);
  std::string seen;
  char buf[256];
  for (ssize_t n; (n = ::read(to_parent[0], buf, sizeof buf)) > 0;) seen.append(buf, n);
  ::close(to_parent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (!in_namespace || !mapped) GTEST_SKIP() << "no user namespace with mapped ids here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(seen, "seteuid: Invalid argument; euid 0, egid 0, groups 0");
}

}  // namespace
}  // namespace quillmar::user
