#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "setup/owner.h"
#include "setup_test_support.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

class SetupOwnerTest : public test_support::RootsOwnTempDirs {};

using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteText;

using test_support::kStranger;

TEST_F(SetupOwnerTest, EveryHandOnTheWayCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership only matters to root";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  namespace fs = std::filesystem;
  for (const char* dir :
       {"user/bin", "root/bin", "alone", "world", "sticky", "shared", "rootgrp", "nobodys"}) {
    fs::create_directories(t.At(dir));
  }
  t.Write("user/bin/prog", "");
  t.Write("root/bin/prog", "");
  t.Write("root/bin/theirs", "");
  t.Write("alone/file", "");
  t.Write("world/file", "");
  t.Write("root/bin/writable", "");
  ASSERT_EQ(::chown(t.At("user").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(t.At("user/bin").c_str(), kStranger + 1, kStranger), 0);
  ASSERT_EQ(::chown(t.At("alone").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(t.At("alone/file").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(t.At("root/bin/theirs").c_str(), kStranger + 2, kStranger), 0);
  ASSERT_EQ(::chmod(t.At("world").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(t.At("sticky").c_str(), 01777), 0);
  // Group write for a group that users have as their primary group (nogroup: nobody's, and
  // not named after it), for a group no user is in, and for root's own group.
  const gid_t nogroup = 65534;
  auto shared_group = user::GroupByGid(nogroup);
  ASSERT_TRUE(shared_group) << "every Debian system has group 65534";
  ASSERT_FALSE(user::UsersWithPrimaryGroup(nogroup).empty());
  ASSERT_EQ(::chown(t.At("shared").c_str(), 0, nogroup), 0);
  ASSERT_EQ(::chmod(t.At("shared").c_str(), 0775), 0);
  ASSERT_EQ(::chown(t.At("nobodys").c_str(), 0, kStranger), 0);
  ASSERT_EQ(::chmod(t.At("nobodys").c_str(), 0775), 0);
  ASSERT_EQ(::chmod(t.At("rootgrp").c_str(), 0775), 0);
  ASSERT_EQ(::chmod(t.At("root/bin/writable").c_str(), 0666), 0);
  auto link = [&](const std::string& target, const std::string& at, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), t.At(at).c_str()), 0) << at;
    ASSERT_EQ(::lchown(t.At(at).c_str(), owner, owner), 0) << at;
  };
  link(t.At("user/bin/prog"), "root/bin/link");          // root's link into two users' tree
  link(t.At("root/bin/prog"), "alone/link", kStranger);  // a user's link to root's program
  link(t.At("alone/link"), "root/bin/to-link");          // root's link to that link
  link("../../alone/file", "root/bin/to-alone");         // relative, root's
  link(t.At("nowhere/at/all"), "root/dangling");
  link("../../alone/new", "root/bin/to-alone-new");  // dangling, into the user's place
  link(t.At("root/loop-b"), "root/loop-a");
  link(t.At("root/loop-a"), "root/loop-b");
  const std::string world = t.At("world");
  struct Case {
    std::string path;
    std::vector<uid_t> users;
    std::string shared;  // empty: nobody beyond `users`
    std::string resolved;
  } const cases[] = {
      {"root/bin/prog", {}, "", "root/bin/prog"},
      {"root/bin/theirs", {kStranger + 2}, "", "root/bin/theirs"},         // the file's own owner
      {"user/bin/prog", {kStranger, kStranger + 1}, "", "user/bin/prog"},  // each directory
      {"root/bin/link", {kStranger, kStranger + 1}, "", "user/bin/prog"},
      {"alone/file", {kStranger}, "", "alone/file"},
      // A chain: the user's link on the way counts even though it ends in root's file.
      {"alone/link", {kStranger}, "", "root/bin/prog"},
      {"root/bin/to-link", {kStranger}, "", "root/bin/prog"},
      {"root/bin/to-alone", {kStranger}, "", "alone/file"},
      // What does not exist (yet) adds no hand; the place it would be in does.
      {"alone/gone/deeper/file", {kStranger}, "", "alone/gone/deeper/file"},
      {"root/bin/new-file", {}, "", "root/bin/new-file"},
      {"root/dangling", {}, "", "nowhere/at/all"},
      {"root/bin/to-alone-new", {kStranger}, "", "alone/new"},
      {"root/./bin/../bin/prog", {}, "", "root/bin/prog"},
      // ".." after a file, also one a link leads to, goes up by the name.
      {"root/bin/prog/../theirs", {kStranger + 2}, "", "root/bin/theirs"},
      {"root/bin/to-alone/../file", {kStranger}, "", "alone/file"},
      // Places that others may write, whoever owns them.
      {"world/file", {}, world + " is writable by every user", "world/file"},
      {"sticky/new", {}, t.At("sticky") + " is writable by every user", "sticky/new"},
      {"shared/new",
       {},
       t.At("shared") + " is writable by group " + shared_group->name,
       "shared/new"},
      {"nobodys/new", {}, "", "nobodys/new"},
      {"rootgrp/new", {}, "", "rootgrp/new"},
      {"root/bin/writable",
       {},
       t.At("root/bin/writable") + " is writable by every user",
       "root/bin/writable"},
  };
  for (const Case& c : cases) {
    auto got = ControlOf(t.At(c.path));
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message;
    EXPECT_EQ(got->users, c.users) << c.path;
    EXPECT_EQ(got->shared, c.shared) << c.path;
    EXPECT_EQ(got->resolved, t.At(c.resolved)) << c.path;
  }
  auto loop = ControlOf(t.At("root/loop-a"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message,
            "examine " + t.At("root/loop-a") + ": too many levels of symbolic links");

  // The decision: nobody, one user, or a refusal that names the path and why; a single hand
  // that the user database does not know is an error of its own.
  fs::create_directories(t.At("nobodys-own"));
  ASSERT_EQ(::chown(t.At("nobodys-own").c_str(), 65534, 65534), 0);
  struct Decision {
    std::string path;
    std::optional<uid_t> user;
    std::string error;
    int kind = 0;
  } const decisions[] = {
      {"root/bin/prog", std::nullopt, ""},
      {"nobodys-own/file", 65534, ""},
      {"root/bin/to-link", std::nullopt, "no user entry for uid " + std::to_string(kStranger)},
      {"root/bin/link", std::nullopt,
       "refusing to act on " + t.At("root/bin/link") + ": uid " + std::to_string(kStranger) +
           " and uid " + std::to_string(kStranger + 1) + " can change what it leads to",
       kRefused},
      {"world/file", std::nullopt,
       "refusing to act on " + t.At("world/file") + ": " + world + " is writable by every user",
       kRefused},
  };
  for (const Decision& d : decisions) {
    auto got = ActingFor(t.At(d.path));
    if (d.error.empty()) {
      ASSERT_TRUE(got.has_value()) << d.path << ": " << got.error().message;
      EXPECT_EQ(got->resolved, t.At(d.path)) << d.path;
      EXPECT_EQ(got->user ? std::optional<uid_t>(got->user->account.uid) : std::nullopt, d.user)
          << d.path;
      if (got->user) {
        EXPECT_EQ(got->user->id.uid, *d.user) << d.path;
      }
    } else {
      ASSERT_FALSE(got.has_value()) << d.path;
      EXPECT_EQ(got.error().message, d.error);
      EXPECT_EQ(got.error().kind, d.kind) << d.path;
    }
  }
}

TEST_F(SetupOwnerTest, AsOwnerOfWritesWithTheOwnersIdentity) {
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

  // Where root may not act, nothing runs, and the refusal comes back as it is.
  ASSERT_EQ(::mkdir((t / "world").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((t / "world").c_str(), 0777), 0);
  bool ran_refused = false;
  const Status refused = AsOwnerOf(t / "world/file", [&]() -> Status {
    ran_refused = true;
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing to act on " + (t / "world/file") + ": " +
                                         (t / "world") + " is writable by every user");
  EXPECT_FALSE(ran_refused);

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

// A process's links (cwd, root, exe, fd/N) change owner and target with the process, so no
// walk passes through a process file system, however the path gets there: the refusal names
// the element where it entered, and passes through ActingFor and AsOwnerOf as it is.
TEST_F(SetupOwnerTest, NoWalkEntersAProcessFileSystem) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/proc/self/cwd", t.At("to-proc").c_str()), 0);
  ASSERT_EQ(::symlink("../../../../proc", t.At("rel-proc").c_str()), 0);
  for (const std::string& named :
       {std::string("/proc/self/cwd/sudoers"), std::string("/proc"), std::string("/dev/stdin"),
        std::string("/dev/fd/0"), t.At("to-proc/x"), t.At("rel-proc/self/root/etc")}) {
    const std::string want = "refusing to act on " + named + ": /proc is on a process file system";
    auto control = ControlOf(named);
    ASSERT_FALSE(control.has_value()) << named;
    EXPECT_EQ(control.error().message, want);
    EXPECT_EQ(control.error().kind, kRefused) << named;
    EXPECT_FALSE(NamedPathUsable(named, std::nullopt)) << named;
    if (::geteuid() != 0) continue;  // as any other user the kernel judges
    auto acting = ActingFor(named);
    ASSERT_FALSE(acting.has_value()) << named;
    EXPECT_EQ(acting.error().message, want);
    bool ran = false;
    const Status refused = AsOwnerOf(named, [&]() -> Status {
      ran = true;
      return {};
    });
    ASSERT_FALSE(refused) << named;
    EXPECT_EQ(refused.error().message, want);
    EXPECT_FALSE(ran) << named;
  }
  EXPECT_TRUE(NamedPathUsable(t.path(), std::nullopt));
}

// A path whose walk fails for another reason than a process file system (here links that
// loop): the tool's own program names it, and every act on it walks it again and stops
// there; another user's program does not.
TEST_F(SetupOwnerTest, APathThatCannotBeExaminedIsOnlyTheToolsWord) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(t.At("loop-b").c_str(), t.At("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink(t.At("loop-a").c_str(), t.At("loop-b").c_str()), 0);
  ASSERT_FALSE(ControlOf(t.At("loop-a")).has_value());
  EXPECT_TRUE(NamedPathUsable(t.At("loop-a"), std::nullopt));
  EXPECT_FALSE(NamedPathUsable(t.At("loop-a"), ::geteuid()));
  if (::geteuid() != 0) return;  // as any other user the kernel judges
  const Status refused = AsOwnerOf(t.At("loop-a"), [] { return Status{}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "acting as the owner of " + t.At("loop-a") + ": examine " +
                                         t.At("loop-a") + ": too many levels of symbolic links");
}

// A "#!" line whose interpreter does not end within the 256 bytes that the kernel reads is
// one the kernel does not run: refused, saying so, also as another script's interpreter.
// (The table of the probe tests has the lines that the kernel runs.)
TEST_F(SetupOwnerTest, AScriptTheKernelWouldNotRunIsRefusedSayingWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule only judges for root";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  t.Write("cut", "#!/" + std::string(300, 'x') + "\n");
  t.Write("outer", "#!" + t.At("cut") + "\n");
  const std::string why =
      ": the interpreter that its #! line names does not end within the "
      "first 256 bytes";
  for (const char* named : {"cut", "outer"}) {
    auto got = ActingForProgram(t.At(named));
    ASSERT_FALSE(got.has_value()) << named;
    EXPECT_EQ(got.error().message, "refusing to act on " + t.At(named) +
                                       ": the kernel would not run " + t.At("cut") + why);
    EXPECT_EQ(got.error().kind, kRefused) << named;
  }
}

// A walk costs the kernel the same for each element whatever its depth: every element is
// opened and examined from its directory's descriptor by its name alone. A walk that handed
// the kernel each element's whole path would cost elements times depth (a user's link chain
// into a deep tree made root's walk of one path take seconds), and could not go below
// PATH_MAX bytes at all, where the kernel refuses a whole path while it still follows the
// links that lead there. So the chain here goes below it, with a hand at every kind of
// element deep down: a directory, a link and the file at the end.
TEST_F(SetupOwnerTest, AWalkExaminesEachElementByItsNameAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t.At("deep").c_str(), 0755), 0);
  // At the end, however the test ends, the chain is taken apart (each directory moved up
  // beside the first), so that the temporary directory's removal, which spells each path out
  // whole, can reach it all.
  struct TakeApart {
    std::string top;
    ~TakeApart() {
      const Fd up(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      Fd from(::openat(up.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
      for (int level = 2; from; ++level) {
        const std::string moved = "level" + std::to_string(level);
        if (::renameat(from.get(), "d", up.get(), moved.c_str()) != 0) break;
        from = Fd(::openat(up.get(), moved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
    }
  } const take_apart{t.At("deep")};
  // 2,400 levels of "d", with a link "n" every 600 levels to the level 600 further down.
  constexpr int kLevels = 2400, kStep = 600;
  std::string step;
  for (int i = 0; i < kStep; ++i) step += i == 0 ? "d" : "/d";
  Fd dir(::open(t.At("deep").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (int level = 1; level <= kLevels; ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0) << level;
    dir = Fd(::openat(dir.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir) << level;
    if (level % kStep == 0 && level < kLevels) {
      ASSERT_EQ(::symlinkat(step.c_str(), dir.get(), "n"), 0) << level;
    }
    if (level == 1500) {
      ASSERT_EQ(::fchownat(dir.get(), "", kStranger, kStranger, AT_EMPTY_PATH), 0);
    }
    if (level == 2 * kStep) {
      ASSERT_EQ(::fchownat(dir.get(), "n", kStranger + 1, kStranger, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
  {
    const Fd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::fchown(file.get(), kStranger + 2, kStranger), 0);
  }
  std::string resolved = t.At("deep");
  for (int level = 0; level < kLevels; ++level) resolved += "/d";
  resolved += "/f";
  ASSERT_GT(resolved.size(), std::size_t{PATH_MAX});

  auto got = ControlOf(t.At("deep/" + step + "/n/n/n/f"));
  // The message names a path of over 4,000 bytes: its end says why.
  ASSERT_TRUE(got.has_value()) << "..."
                               << got.error().message.substr(
                                      std::max<std::size_t>(got.error().message.size(), 200) - 200);
  EXPECT_EQ(got->resolved, resolved);
  EXPECT_EQ(got->users, (std::vector<uid_t>{kStranger, kStranger + 1, kStranger + 2}));
  EXPECT_EQ(got->shared, "");
}

// A file system that keeps no ACLs answers "not supported" when one is read: that is no ACL
// beyond the mode bits, not a failure, or no walk could pass through sysfs, devpts, vfat or
// many NFS mounts.
TEST_F(SetupOwnerTest, AFileSystemThatKeepsNoAclsHasNone) {
  struct Case {
    const char* path;
    long magic;
  } const cases[] = {{"/sys/kernel", SYSFS_MAGIC}, {"/dev/pts", DEVPTS_SUPER_MAGIC}};
  int tried = 0;
  for (const Case& c : cases) {
    struct statfs info {};
    if (::statfs(c.path, &info) != 0 || info.f_type != c.magic) continue;
    ++tried;
    auto got = ControlOf(c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message;
    EXPECT_EQ(got->resolved, c.path);
    EXPECT_EQ(got->users, std::vector<uid_t>{}) << c.path;
    EXPECT_EQ(got->shared, "") << c.path;
  }
  if (tried == 0) GTEST_SKIP() << "neither sysfs on /sys nor devpts on /dev/pts";
}

// What detection takes from outside never holds a control character, which would start a
// new line in the configuration file, from root's own programs as from another user's.
TEST_F(SetupOwnerTest, NoNamedPathWithAControlCharacterIsUsable) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    bool usable;
  } const cases[] =
      {
          {"plain", true},       {"a\nlog_dir = x", false}, {"cr\rhere", false},
          {"tab\there", false},  {"del\x7f", false},        {"esc\x1b[0m", false},
          {"caf\xc3\xa9", true},  // UTF-8 is no control character
      };
  for (const Case& c : cases) {
    ASSERT_EQ(::mkdir(t.At(c.name).c_str(), 0755), 0) << c.name;
    if (root) {
      ASSERT_EQ(::chown(t.At(c.name).c_str(), kStranger, kStranger), 0) << c.name;
    }
    EXPECT_EQ(NamedPathUsable(t.At(c.name), std::nullopt), c.usable) << c.name;
    // Another user's word: only what that user alone controls.
    if (root) {
      EXPECT_EQ(NamedPathUsable(t.At(c.name), kStranger), c.usable) << c.name;
      EXPECT_FALSE(NamedPathUsable(t.At(c.name), kStranger + 1)) << c.name;
    }
  }
}

// Write permission that an access ACL grants counts like the mode bits, on directories and
// files alike: a named user's entry is that user's hand, a group's entry (named, or the
// owning group's, which the mode's group bits no longer show) lends it to the group's hands,
// and the mask limits them all.
TEST_F(SetupOwnerTest, WritePermissionFromAnAccessAclCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  // A private group (daemon: its user's name and primary group, nobody else in it) and a
  // shared one (nogroup, the primary group of nobody and others): both on every Debian.
  auto daemon = user::ByName("daemon");
  ASSERT_TRUE(daemon) << "every Debian system has user daemon";
  ASSERT_EQ(user::UsersWithPrimaryGroup(daemon->gid), std::vector<uid_t>{daemon->uid});
  auto nogroup = user::GroupByGid(65534);
  ASSERT_TRUE(nogroup) << "every Debian system has group 65534";
  const std::string stranger = std::to_string(kStranger);
  struct Case {
    std::string name;  // a directory, or a file when it ends in ".file"
    gid_t group;
    std::string acl;  // setfacl -m
    std::vector<uid_t> users;
    bool shared;  // writable by the named or owning group, which is nogroup
  } const cases[] = {
      {"user", 0, "u:" + stranger + ":rwx", {kStranger}, false},
      {"user-masked", 0, "u:" + stranger + ":rwx,m::r-x", {}, false},
      {"user-reads", 0, "u:" + stranger + ":r-x", {}, false},
      {"shared-group", 0, "g:" + nogroup->name + ":rwx", {}, true},
      {"shared-group-masked", 0, "g:" + nogroup->name + ":rwx,m::r-x", {}, false},
      {"private-group", 0, "g:daemon:rwx", {daemon->uid}, false},
      {"empty-group", 0, "g:" + stranger + ":rwx", {}, false},
      // The mode's group bits show the mask (w) while the owning group may only read.
      {"owning-group-reads", 65534, "g::r-x,u:" + stranger + ":rwx", {kStranger}, false},
      {"owning-group-writes", 65534, "g::rwx,u:" + stranger + ":r-x", {}, true},
      {"user.file", 0, "u:" + stranger + ":rw-", {kStranger}, false},
      {"user-masked.file", 0, "u:" + stranger + ":rw-,m::r--", {}, false},
  };
  for (const Case& c : cases) {
    const std::string at = t.At(c.name);
    const bool file = c.name.ends_with(".file");
    if (file) {
      t.Write(c.name, "");
      ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chown(at.c_str(), 0, c.group), 0);
    exec::Command setfacl;
    setfacl.program = "setfacl";
    setfacl.args = {"-m", c.acl, at};
    const exec::Outcome set = exec::Run(setfacl);
    ASSERT_TRUE(set.ok()) << c.name << ": " << set.error->message << " " << set.err;
    auto got = ControlOf(file ? at : at + "/new");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->users, c.users) << c.name;
    EXPECT_EQ(got->shared, c.shared ? at + " is writable by group " + nogroup->name : "") << c.name;
  }
}

}  // namespace
}  // namespace quillmar::setup
