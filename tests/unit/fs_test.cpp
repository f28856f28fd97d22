#include "base/fs.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace quillmar::fs {
namespace {

using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteText;

namespace stdfs = std::filesystem;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto listed = ListDirStat(dir);
  if (listed) {
    for (const auto& e : *listed) names.push_back(e.name);
  }
  return names;
}

TEST(FsTest, CleanPathIsLexical) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/b/", "a/b"},
      {"/a//b///c", "/a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"../a/../b", "../b"},
      {"/a/b/../../..", "/"},
      {"a/b/c/../../..", "."},
      {"abc/def/..x", "abc/def/..x"},
      {"/var/log/quillmar/", "/var/log/quillmar"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(FsTest, JoinPathSkipsEmptyPartsAndCleans) {
  struct Case {
    std::string dir, name, want;
  } cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"", "/b/", "/b"},
      {"/var/log/", "run.json", "/var/log/run.json"},
      {"/var/log", "/run.json", "/var/log/run.json"},
      {"/var/log", "../etc", "/var/etc"},
      {"/var/log", "../../../x", "/x"},
      {"logs", "../../x", "../x"},
      {"a//b", "./c/", "a/b/c"},
      {"/", "x", "/x"},
      {".", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(FsTest, ListDirStatSortsByNameAndDoesNotFollowLinks) {
  TempDir dir;
  for (const std::string name : {"b.json", "a.json", "B", "a", "\xc3\xa9", "a.json.bak"}) {
    WriteText(dir / name, name);
  }
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);
  auto listed = ListDirStat(dir.path());
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) {
    names.push_back(e.name);
    if (e.name == "sub") {
      EXPECT_TRUE(S_ISDIR(e.st.st_mode));
    }
    if (e.name == "link") {
      EXPECT_TRUE(S_ISLNK(e.st.st_mode));
    }
    if (e.name == "b.json") {
      EXPECT_EQ(e.st.st_size, 6);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.json", "a.json.bak", "b.json", "link",
                                             "sub", "\xc3\xa9"}));
}

TEST(FsTest, MissingPathsReportENOENT) {
  TempDir dir;
  for (const std::string& path : {dir / "absent", dir / "absent/deeper"}) {
    SCOPED_TRACE(path);
    auto listed = ListDirStat(path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().sys_errno, ENOENT);
    auto read = ReadFile(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().sys_errno, ENOENT);
    EXPECT_NE(read.error().message.find(path), std::string::npos);
  }
  WriteText(dir / "file", "x");
  auto not_dir = ListDirStat(dir / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().sys_errno, ENOTDIR);
}

TEST(FsTest, ReadFileReadsEverythingAndReportsADirectory) {
  TempDir dir;
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteText(dir / "big", big);
  auto read = ReadFile(dir / "big");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);

  auto on_dir = ReadFile(dir.path());
  ASSERT_FALSE(on_dir);
  EXPECT_EQ(on_dir.error().sys_errno, EISDIR);
}

TEST(FsTest, MkdirAllCreatesParentsWithModeAndRefusesFiles) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  const mode_t old_umask = ::umask(077);  // a strict mask does not narrow the new ones
  const Status made = MkdirAll(dir / "a/b/c/", 0755);
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().message;
  for (const std::string& path : {dir / "a", dir / "a/b", dir / "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, path == dir / "a" ? 0700u : 0755u) << path;  // kept
  }
  EXPECT_TRUE(MkdirAll(dir / "a/b", 0755));  // existing is fine

  WriteText(dir / "f", "x");
  for (const std::string& path : {dir / "f", dir / "f/sub"}) {
    const Status refused = MkdirAll(path, 0755);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().sys_errno, ENOTDIR);
  }
  EXPECT_EQ(ReadText(dir / "f"), "x");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(FsTest, WriteFileReplacingCreatesWithExactMode) {
  struct Case {
    mode_t umask_value;
    mode_t new_mode;
  } cases[] = {{077, 0644}, {022, 0644}, {0, 0600}, {077, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_mode);
    TempDir dir;
    const mode_t old_umask = ::umask(c.umask_value);
    const Status written = WriteFileReplacing(dir / "f", "data\n", c.new_mode);
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(ModeOf(dir / "f"), c.new_mode);
    EXPECT_EQ(ReadText(dir / "f"), "data\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(FsTest, WriteFileReplacingKeepsModeOwnerAndGroup) {
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t mode;
    bool chown_away;  // only as root
  } cases[] = {{0600, false}, {0640, true}, {0444, false}, {02755, true}, {04711, true}};
  for (const auto& c : cases) {
    if (c.mode & 06000 && !root) continue;
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const std::string path = dir / "f";
    WriteText(path, "a much longer old content than the new one\n");
    if (root && c.chown_away) {
      ASSERT_EQ(::chown(path.c_str(), 2345, 3456), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    ASSERT_TRUE(WriteFileReplacing(path, "new\n"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
    EXPECT_EQ(ReadText(path), "new\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(FsTest, WriteFileReplacingFailureLeavesTargetAndNoTemporaryFile) {
  // A directory in the target's place: the rename fails.
  {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "f").c_str(), 0755), 0);
    WriteText(dir / "f/inside", "kept");
    const Status written = WriteFileReplacing(dir / "f", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().sys_errno, EISDIR);
    EXPECT_EQ(ReadText(dir / "f/inside"), "kept");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
  }
  // The write stops part-way at the file-size limit.
  {
    TempDir dir;
    WriteText(dir / "f", "old content\n");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Status written = WriteFileReplacing(dir / "f", std::string(5000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, handler);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().sys_errno, EFBIG);
    EXPECT_EQ(ReadText(dir / "f"), "old content\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
  }
  // A missing directory.
  {
    TempDir dir;
    const Status written = WriteFileReplacing(dir / "absent/f", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().sys_errno, ENOENT);
    EXPECT_TRUE(Names(dir.path()).empty());
  }
}

TEST(FsTest, RemoveTakesFilesLinksAndEmptyDirectoriesOnly) {
  TempDir dir;
  WriteText(dir / "file", "x");
  WriteText(dir / "target", "kept");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "full").c_str(), 0755), 0);
  WriteText(dir / "full/inside", "x");
  for (const char* name : {"file", "link", "empty", "absent"}) {
    EXPECT_TRUE(Remove(dir / name)) << name;
  }
  const Status full = Remove(dir / "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().sys_errno, ENOTEMPTY);
  EXPECT_EQ(full.error().message, "remove " + (dir / "full") + ": Directory not empty");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"full", "target"}));
}

TEST(FsTest, RemoveAllTakesATreeWithoutFollowingLinks) {
  TempDir dir;
  WriteText(dir / "outside", "kept");
  ASSERT_EQ(::mkdir((dir / "outside-dir").c_str(), 0755), 0);
  WriteText(dir / "outside-dir/f", "kept");
  ASSERT_EQ(stdfs::create_directories(dir / "tree/a/b"), true);
  WriteText(dir / "tree/a/b/f", "x");
  WriteText(dir / "tree/.hidden", "x");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside-dir").c_str(), (dir / "tree/dir-link").c_str()), 0);
  EXPECT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"outside", "outside-dir"}));
  EXPECT_EQ(ReadText(dir / "outside-dir/f"), "kept");
  // A missing path and a single file.
  EXPECT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_TRUE(RemoveAll(dir / "outside"));
  EXPECT_FALSE(dir.Exists("outside"));
}

TEST(FsTest, RemoveAllGoesOnPastAFailureAndReportsTheFirst) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes entries of read-only directories";
  TempDir dir;
  ASSERT_TRUE(stdfs::create_directories(dir / "tree/locked"));
  WriteText(dir / "tree/locked/f", "x");
  WriteText(dir / "tree/z-after", "x");
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0555), 0);
  const Status removed = RemoveAll(dir / "tree");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().sys_errno, EACCES);
  EXPECT_EQ(removed.error().message, "remove " + (dir / "tree/locked/f") + ": Permission denied");
  EXPECT_EQ(Names(dir / "tree"), std::vector<std::string>{"locked"});
}

TEST(FsTest, WriteFileReplacingWritesThroughSymbolicLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link path -> its text
    std::string target;                                      // the file that gets the data
    bool target_exists;
  } cases[] = {
      {"absolute link", {{"cfg", "@/repo/real.cfg"}}, "repo/real.cfg", true},
      {"relative link", {{"cfg", "repo/real.cfg"}}, "repo/real.cfg", true},
      {"relative from the link's own directory",
       {{"etc/cfg", "../repo/real.cfg"}},
       "repo/real.cfg",
       true},
      {"chain of two", {{"cfg", "hop"}, {"hop", "@/repo/real.cfg"}}, "repo/real.cfg", true},
      {"dangling link", {{"cfg", "repo/new.cfg"}}, "repo/new.cfg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "repo").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "etc").c_str(), 0755), 0);
    if (c.target_exists) {
      WriteText(dir / c.target, "old\n");
      ASSERT_EQ(::chmod((dir / c.target).c_str(), 0604), 0);
    }
    for (const auto& [link, text] : c.links) {
      const std::string to = text[0] == '@' ? dir.path() + text.substr(1) : text;
      ASSERT_EQ(::symlink(to.c_str(), (dir / link).c_str()), 0);
    }
    const std::string first = c.links.front().first;
    const Status written = WriteFileReplacing(dir / first, "new\n", 0640);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(ReadText(dir / c.target), "new\n");
    EXPECT_EQ(ModeOf(dir / c.target), c.target_exists ? 0604 : 0640);
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(stdfs::is_symlink(dir / link)) << link << " is no longer a link";
    }
    const std::string target_dir = dir / "repo";
    EXPECT_EQ(Names(target_dir).size(), 1u) << "a temporary file was left behind";
  }
}

TEST(FsTest, WriteFileReplacingReportsALinkLoop) {
  TempDir dir;
  ASSERT_EQ(::symlink("b", (dir / "a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "b").c_str()), 0);
  const Status written = WriteFileReplacing(dir / "a", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().sys_errno, ELOOP);
  EXPECT_TRUE(stdfs::is_symlink(dir / "a"));
}

// A file bind-mounted on its own cannot be renamed over (EBUSY); it is written in place, so
// the bytes reach the mounted file. Needs root for a private mount namespace.
TEST(FsTest, WriteFileReplacingWritesABindMountedFileInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount";
  TempDir dir;
  WriteText(dir / "source.cfg", "old content, longer than the new\n");
  WriteText(dir / "ansible.cfg", "placeholder\n");
  ASSERT_EQ(::chmod((dir / "source.cfg").c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In a mount namespace of the child's own, nothing outside sees the mount.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(3);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    if (::mount((dir / "source.cfg").c_str(), (dir / "ansible.cfg").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      ::_exit(3);
    }
    ::_exit(WriteFileReplacing(dir / "ansible.cfg", "new\n") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(dir / "source.cfg"), "new\n");
  EXPECT_EQ(ModeOf(dir / "source.cfg"), 0600);
  EXPECT_EQ(ReadText(dir / "ansible.cfg"), "placeholder\n");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"ansible.cfg", "source.cfg"}));
}

TEST(FsTest, CreateUniqueFileMakesANewFileOfItsOwn) {
  TempDir dir;
  auto a = CreateUniqueFile(dir.path(), "quillmar-new-");
  auto b = CreateUniqueFile(dir.path() + "/", "quillmar-new-", 0640);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(a->path, b->path);
  for (const auto* f : {&*a, &*b}) {
    const std::string name = f->path.substr(dir.path().size() + 1);
    EXPECT_TRUE(name.starts_with("quillmar-new-")) << f->path;
    EXPECT_EQ(name.size(), std::string("quillmar-new-").size() + 6) << f->path;
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Open for reading and writing.
    ASSERT_EQ(::write(f->fd.get(), "x", 1), 1);
    EXPECT_EQ(::pread(f->fd.get(), &st, 1, 0), 1);
  }
  struct stat st {};
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(b->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777 & ~0640u, 0u);

  auto missing = CreateUniqueFile(dir / "absent", "quillmar-new-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
}

TEST(FsTest, ReplaceFileWithCanSetTheModeOfAnExistingTarget) {
  TempDir dir;
  WriteText(dir / "bin", "old");
  ASSERT_EQ(::chmod((dir / "bin").c_str(), 0600), 0);
  ASSERT_EQ(::link((dir / "bin").c_str(), (dir / "old-link").c_str()), 0);
  const Status done = ReplaceFileWith(
      dir / "bin",
      [](int fd) -> Status { return ::write(fd, "new", 3) == 3 ? Status{} : Fail("w"); },
      ReplaceMode{0755, false});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(ReadText(dir / "bin"), "new");
  EXPECT_EQ(ReadText(dir / "old-link"), "old");  // a new file took the name
  struct stat st {};
  ASSERT_EQ(::stat((dir / "bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"bin", "old-link"}));

  // A failing fill leaves the target and nothing else behind.
  const Status failed = ReplaceFileWith(
      dir / "bin", [](int) -> Status { return Fail("no more data"); }, ReplaceMode{0755, false});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no more data");
  EXPECT_EQ(ReadText(dir / "bin"), "new");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"bin", "old-link"}));
}

}  // namespace
}  // namespace quillmar::fs
