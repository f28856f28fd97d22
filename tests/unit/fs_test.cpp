/*
 * Tests the path helpers, the directory listing, reading, removing and the replacing writers
 * against real files in a temporary directory made by each test. Most write tests end with Names
 * on the directory to show that no temporary file was left beside the target. Tests that change
 * process state (umask, file-size limit, SIGXFSZ handling) restore it before their first
 * assertion, so a failure cannot leak into later tests. Mounts and seccomp filters are set up only
 * in forked children, because neither can be undone in the test process. Cases that need root skip
 * themselves when not run as root.
 */
#include "base/fs.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/user.h"
#include "test_support.h"

namespace quillmar::fs {
namespace {

using test_support::ReadText;
using test_support::InstallSyscallFilter;
using test_support::TempDir;
using test_support::WriteText;

namespace stdfs = std::filesystem;

// Returns the entry names in ListDirStat's order, or an empty vector when listing fails, so a
// missing directory and an empty one look the same here.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto listed = ListDirStat(dir);
  if (listed) {
    for (const auto& e : *listed) names.push_back(e.name);
  }
  return names;
}

// CleanPath works on the text alone. A ".." that would climb above "/" is dropped for an absolute
// path but kept for a relative one. For example, "/a/b/../../.." pops b, then a, and the third
// ".." at the root is dropped, giving "/". An empty result becomes ".".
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
  // Each failure prints its input.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// An empty part is skipped, and a leading slash on the name does not make the result absolute. The
// joined text is then cleaned, so ".." can climb out of dir: "logs" + "../../x" becomes
// "logs/../../x", then "../x". Two empty parts give "", unlike CleanPath("").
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

// A trailing slash gives an empty last element ("logs/" has parent "logs"). Extension starts at
// the last dot of the last element: a bare trailing dot counts (".") and so does a name that is
// only a dot-suffix (".json").
TEST(FsTest, ParentPathLastElementAndExtensionSplitAtTheLastSlash) {
  struct Case {
    std::string path, parent, last, extension;
  } cases[] = {
      {"", ".", "", ""},
      {"run.json", ".", "run.json", ".json"},
      {"/", "/", "", ""},
      {"//", "/", "", ""},
      {"/etc", "/", "etc", ""},
      {"//etc", "/", "etc", ""},
      {"/var/log/quillmar/a.tar.gz", "/var/log/quillmar", "a.tar.gz", ".gz"},
      {"a//b", "a", "b", ""},
      {"logs/", "logs", "", ""},
      {"logs.d/noext", "logs.d", "noext", ""},
      {"logs/.json", "logs", ".json", ".json"},
      {"logs/run.", "logs", "run.", "."},
      {"./x", ".", "x", ""},
      {"../x.yml", "..", "x.yml", ".yml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParentPath(c.path), c.parent) << c.path;
    EXPECT_EQ(LastElement(c.path), c.last) << c.path;
    EXPECT_EQ(Extension(c.path), c.extension) << c.path;
  }
}

TEST(FsTest, WriteAllWritesEverythingThroughShortWrites) {
  int fds[2];
  // A pipe makes writes come up short.
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe takes 64 KiB at a time, so a larger text arrives in several short writes while
  // the other end reads.
  std::string data(1 << 20, '\0');
  // The pattern means any dropped or reordered chunk changes the received text.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  // The reader runs until read returns 0, which happens only once the write end is closed below.
  // Without this thread, WriteAll would block forever on a full pipe.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  const Status written = WriteAll(fds[1], data, "pipe");
  ::close(fds[1]);
  // The join must come after closing fds[1]; otherwise the reader never sees end of file and the
  // join hangs.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written) << written.error().message;
  // The strings are compared with == so that a failure prints only the received size, not a
  // megabyte of bytes.
  EXPECT_TRUE(received == data) << received.size();
}

TEST(FsTest, WriteAllNamesThePathInItsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing to a pipe's read end fails with EBADF. The message is "write", the path given, then
  // strerror.
  const Status written = WriteAll(fds[0], "x", "/run/out");  // the end that only reads
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write /run/out: " + std::string(std::strerror(EBADF)));
  EXPECT_EQ(written.error().sys_errno, EBADF);
}

// The order is bytewise: "B" comes before "a", "a.json" before "a.json.bak", and the name made of
// bytes above 0x7f comes last. The stat of "link" is of the link itself, and "b.json" has size 6
// because each file holds its own name.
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
  // Every entry appears exactly once, with no "." or "..".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.json", "a.json.bak", "b.json", "link",
                                             "sub", "\xc3\xa9"}));
}

TEST(FsTest, MissingPathsReportENOENT) {
  TempDir dir;
  // A missing entry and a path below it both give ENOENT.
  for (const std::string& path : {dir / "absent", dir / "absent/deeper"}) {
    SCOPED_TRACE(path);
    auto listed = ListDirStat(path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().sys_errno, ENOENT);
    auto read = ReadFile(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().sys_errno, ENOENT);
    // A read error must name the path.
    EXPECT_NE(read.error().message.find(path), std::string::npos);
  }
  WriteText(dir / "file", "x");
  auto not_dir = ListDirStat(dir / "file");
  ASSERT_FALSE(not_dir);
  // Listing a regular file as a directory gives ENOTDIR.
  EXPECT_EQ(not_dir.error().sys_errno, ENOTDIR);
}

TEST(FsTest, ReadFileReadsEverythingAndReportsADirectory) {
  TempDir dir;
  // 300000 bytes cannot come back in one small read, so ReadFile must keep reading to the end.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteText(dir / "big", big);
  auto read = ReadFile(dir / "big");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);

  auto on_dir = ReadFile(dir.path());
  ASSERT_FALSE(on_dir);
  // Reading a directory fails with EISDIR rather than returning empty text.
  EXPECT_EQ(on_dir.error().sys_errno, EISDIR);
}

TEST(FsTest, MkdirAllCreatesParentsWithModeAndRefusesFiles) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  // Under umask 077 the new directories still get 0755, so MkdirAll must set the mode itself.
  const mode_t old_umask = ::umask(077);  // a strict mask does not narrow the new ones
  // The trailing slash is tolerated.
  const Status made = MkdirAll(dir / "a/b/c/", 0755);
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().message;
  for (const std::string& path : {dir / "a", dir / "a/b", dir / "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The existing "a" keeps its 0700; only the directories MkdirAll creates get the new mode.
    EXPECT_EQ(st.st_mode & 07777, path == dir / "a" ? 0700u : 0755u) << path;  // kept
  }
  EXPECT_TRUE(MkdirAll(dir / "a/b", 0755));  // existing is fine

  WriteText(dir / "f", "x");
  // A regular file as the path, or anywhere on it, gives ENOTDIR, and the file is left unchanged.
  for (const std::string& path : {dir / "f", dir / "f/sub"}) {
    const Status refused = MkdirAll(path, 0755);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().sys_errno, ENOTDIR);
  }
  EXPECT_EQ(ReadText(dir / "f"), "x");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // On a failed stat it returns 07777, a value none of these tests expect, so a missing file fails
  // the comparison.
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
    // Only "f" remains; the temporary file was renamed into place.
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
    // Cases with set-user-ID or set-group-ID bits run only as root.
    if (c.mode & 06000 && !root) continue;
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const std::string path = dir / "f";
    // The old content is longer than the new, so any leftover tail would show in ReadText.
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
    // A new inode shows the file was replaced by a rename, while mode, uid and gid were copied
    // across.
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
    EXPECT_EQ(ReadText(path), "new\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(FsTest, WriteFileReplacingFailureLeavesTargetAndNoTemporaryFile) {
  // A directory in the target's place: nothing is written.
  {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "f").c_str(), 0755), 0);
    WriteText(dir / "f/inside", "kept");
    const Status written = WriteFileReplacing(dir / "f", "new");
    ASSERT_FALSE(written);
    // With a directory at the target, the error is EISDIR and nothing inside it is touched.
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
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the process.
    auto* handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // With a 10-byte limit, the 5000-byte write stops part-way. The old file must stay whole and
    // the partial temporary file must be removed.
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
    // When the directory is missing, nothing at all is created.
    EXPECT_TRUE(Names(dir.path()).empty());
  }
}

// Renaming over a device, a FIFO or a socket would put a regular file in its place; a masked
// systemd unit is a link to /dev/null. Device nodes are made here, in a directory of the test.
TEST(FsTest, WriteFileReplacingNeverReplacesWhatIsNotARegularFile) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* make;  // what stands at "node"
    const char* kind;
    bool through_link;
  } const cases[] = {
      {"fifo", "a FIFO", false},
      {"fifo", "a FIFO", true},
      {"directory", "a directory", false},
      {"socket", "a socket", false},
      {"chr", "a character device", false},
      {"chr", "a character device", true},
      {"blk", "a block device", true},
  };
  for (const Case& c : cases) {
    const std::string make = c.make;
    // Device nodes need root for mknod, so those cases skip otherwise.
    if ((make == "chr" || make == "blk") && !root) continue;
    SCOPED_TRACE(make + (c.through_link ? " through a link" : ""));
    TempDir dir;
    const std::string node = dir / "node";
    int made = 0;
    if (make == "fifo") made = ::mkfifo(node.c_str(), 0644);
    if (make == "directory") made = ::mkdir(node.c_str(), 0755);
    if (make == "chr") made = ::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3));
    if (make == "blk") made = ::mknod(node.c_str(), S_IFBLK | 0600, ::makedev(7, 200));
    ASSERT_EQ(made, 0);
    if (make == "socket") {
      const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      // A strictly shorter path leaves room for the NUL that the zero-initialised sun_path already
      // holds.
      ASSERT_LT(node.size(), sizeof addr.sun_path);
      node.copy(addr.sun_path, node.size());
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(sock);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);
    std::string path = node;
    if (c.through_link) {
      path = dir / "unit";
      ASSERT_EQ(::symlink("node", path.c_str()), 0);
    }
    const Status written = WriteFileReplacing(path, "[Timer]\n");
    ASSERT_FALSE(written);
    // The message names the node, not the link, so the link is resolved before the type is
    // checked.
    EXPECT_EQ(written.error().message, "write " + node + ": not a regular file (" + c.kind + ")");
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    // Through a link, the directory holds the node and "unit"; otherwise only the node.
    EXPECT_EQ(Names(dir.path()).size(), c.through_link ? 2u : 1u) << "a temporary file was left";
  }
}

// A writer without privileges replaces another user's file where it may change the
// directory; the new file is its own then, keeping the group when the writer belongs to it.
TEST(FsTest, WriteFileReplacingByAnUnprivilegedWriterMakesTheFileItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto nobody = user::ByName("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  TempDir dir;
  // The temporary directory must be searchable by nobody, and "shared" writable by all, so that
  // nobody can create and rename there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  struct Case {
    gid_t group;  // of the old file, which root owns
    gid_t want_group;
  } const cases[] = {{0, nobody->gid}, {nobody->gid, nobody->gid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    const std::string path = shared + "/f";
    WriteText(path, "old\n");
    ASSERT_EQ(::chown(path.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The identity has nobody's uid, gid and one supplementary group, its own gid.
    const user::Identity id{nobody->uid, nobody->gid, {nobody->gid}};
    const Status done = user::AsUser(id, [&] { return WriteFileReplacing(path, "new\n"); });
    ASSERT_TRUE(done) << done.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->uid);
    EXPECT_EQ(st.st_gid, c.want_group);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadText(path), "new\n");
    // The file is removed so that the next case again starts from a root-owned file.
    ASSERT_EQ(::unlink(path.c_str()), 0);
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
  // A missing path counts as removed. The link goes but its target stays.
  for (const char* name : {"file", "link", "empty", "absent"}) {
    EXPECT_TRUE(Remove(dir / name)) << name;
  }
  const Status full = Remove(dir / "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().sys_errno, ENOTEMPTY);
  // The message is "remove", the path, then strerror.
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
  // The links point outside the tree. RemoveAll must delete the links themselves and never descend
  // through them.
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
  // Root ignores the read-only bits, so the failure could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes entries of read-only directories";
  TempDir dir;
  ASSERT_TRUE(stdfs::create_directories(dir / "tree/locked"));
  WriteText(dir / "tree/locked/f", "x");
  WriteText(dir / "tree/z-after", "x");
  // With "locked" at 0555, its entry cannot be unlinked. "z-after" sorts after it, so it shows
  // that removal goes on past the failure.
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0555), 0);
  const Status removed = RemoveAll(dir / "tree");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().sys_errno, EACCES);
  EXPECT_EQ(removed.error().message, "remove " + (dir / "tree/locked/f") + ": Permission denied");
  // "locked" and its file remain, and "tree" itself stays because it is not empty. The first
  // error, EACCES on "locked/f", is the one reported.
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
      // A leading '@' marks a link text made absolute inside this temporary directory. Any other
      // text is used as written, resolved from the link's own directory.
      const std::string to = text[0] == '@' ? dir.path() + text.substr(1) : text;
      ASSERT_EQ(::symlink(to.c_str(), (dir / link).c_str()), 0);
    }
    const std::string first = c.links.front().first;
    const Status written = WriteFileReplacing(dir / first, "new\n", 0640);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(ReadText(dir / c.target), "new\n");
    // An existing target keeps its 0604. Only a dangling link's new target gets the given 0640.
    EXPECT_EQ(ModeOf(dir / c.target), c.target_exists ? 0604 : 0640);
    for (const auto& [link, text] : c.links) {
      // Every link in a chain stays a link; only the final file is replaced.
      EXPECT_TRUE(stdfs::is_symlink(dir / link)) << link << " is no longer a link";
    }
    const std::string target_dir = dir / "repo";
    // The temporary file is made in the target's directory, and none is left there.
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
  // A loop fails with ELOOP and leaves the link in place.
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
    // Making "/" private recursively keeps the bind mount from reaching the parent's namespace.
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
  // The bytes reached the mounted source, and its 0600 is kept. Outside the child's namespace,
  // "ansible.cfg" is unchanged.
  EXPECT_EQ(ReadText(dir / "source.cfg"), "new\n");
  EXPECT_EQ(ModeOf(dir / "source.cfg"), 0600);
  EXPECT_EQ(ReadText(dir / "ansible.cfg"), "placeholder\n");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"ansible.cfg", "source.cfg"}));
}

TEST(FsTest, CreateUniqueFileMakesANewFileOfItsOwn) {
  TempDir dir;
  auto a = CreateUniqueFile(dir.path(), "quillmar-new-");
  // A trailing slash on the directory is accepted, and the path still has a single slash, as the
  // substr below relies on.
  auto b = CreateUniqueFile(dir.path() + "/", "quillmar-new-", 0640);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(a->path, b->path);
  for (const auto* f : {&*a, &*b}) {
    const std::string name = f->path.substr(dir.path().size() + 1);
    EXPECT_TRUE(name.starts_with("quillmar-new-")) << f->path;
    // The name is the prefix plus six more characters.
    EXPECT_EQ(name.size(), std::string("quillmar-new-").size() + 6) << f->path;
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Open for reading and writing.
    ASSERT_EQ(::write(f->fd.get(), "x", 1), 1);
    // Reading one byte back into st only shows the descriptor is readable; st is overwritten by
    // the stat calls below.
    EXPECT_EQ(::pread(f->fd.get(), &st, 1, 0), 1);
  }
  struct stat st {};
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  // The default mode is 0600. With 0640 requested, the bits stay within 0640, since the umask may
  // still narrow them.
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
  // The hard link keeps the old inode, so it shows the name was given a new file.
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
  // The fill's error is returned unchanged, with nothing added.
  EXPECT_EQ(failed.error().message, "no more data");
  EXPECT_EQ(ReadText(dir / "bin"), "new");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"bin", "old-link"}));
}

// --- access ACLs -------------------------------------------------------------------------

// An access or default ACL as the kernel keeps it in system.posix_acl_access and
// system.posix_acl_default: version 2, then entries of a tag, permissions and an id.
struct AclEntry {
  // The tag is one of the k constants below.
  std::uint16_t tag;
  // The permission bits are 4 for read, 2 for write and 1 for execute, as in a mode triple.
  std::uint16_t perm;
  // Entries without a named id carry the all-ones value.
  std::uint32_t id = 0xffffffff;  // a named user's or group's only
};
// Each tag is a single bit in the kernel's ACL xattr layout.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;

// A little-endian 4-byte version is followed by 8 bytes per entry (tag, perm, id). Five entries
// give 4 + 5*8 = 44 bytes.
std::string AclBytes(std::initializer_list<AclEntry> entries) {
  std::string raw;
  // Appends the raw bytes of each value, which htole has already put in little-endian order on any
  // host.
  auto put = [&raw](auto v) { raw.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(htole32(2));
  for (const AclEntry& e : entries) {
    put(htole16(e.tag));
    put(htole16(e.perm));
    put(htole32(e.id));
  }
  return raw;
}

constexpr const char* kAccess = "system.posix_acl_access";
constexpr const char* kDefault = "system.posix_acl_default";

// The access ACL of `path` as the kernel gives it back; "" for none.
std::string AclOf(const std::string& path) {
  char buf[4096];
  // A failed call, including one for an ACL larger than the buffer, reads as "" below.
  const ssize_t n = ::getxattr(path.c_str(), kAccess, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// root:ansible 0644 whose owning group may only read while a group without members may
// write: the mask, which the mode's group bits show, is rw-.
const std::string kEmptyGroupWrites =
    AclBytes({{kUserObj, 6}, {kGroupObj, 4}, {kGroup, 6, 4242}, {kMask, 6}, {kOther, 4}});
// A default ACL that names a user, for a directory.
const std::string kDefaultNamesAUser =
    AclBytes({{kUserObj, 7}, {kUser, 7, 2345}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}});

// The new file carries the old one's access ACL with its mode: its named entries and its
// mask, the mask in the group bits, the owning group's own entry apart from them. A file
// without one gets none, also where the directory's default ACL would give it one.
TEST(FsTest, WriteFileReplacingKeepsTheAccessAcl) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Setting the ACL afterwards moves its mask into the group bits. 0644 with mask 6 becomes
    // 0664, and 0640 with user-object 7, mask 5 and other 0 becomes 0750.
    mode_t mode;      // set before the ACL
    std::string acl;  // "" for none
    bool default_acl_on_dir;
    mode_t want_mode;
  } const cases[] = {
      {"an empty group writes, the owning group reads", 0644, kEmptyGroupWrites, false, 0664},
      {"a user's entry narrowed by the mask", 0640,
       AclBytes({{kUserObj, 7}, {kUser, 7, 2345}, {kGroupObj, 5}, {kMask, 5}, {kOther, 0}}), false,
       0750},
      {"set-group-ID with an ACL", 02750,
       AclBytes({{kUserObj, 7}, {kGroupObj, 5}, {kGroup, 7, 4242}, {kMask, 7}, {kOther, 0}}), false,
       02770},
      {"the ACL kept beside a directory's default ACL", 0644, kEmptyGroupWrites, true, 0664},
      {"no ACL", 0640, "", false, 0640},
      {"no ACL where the directory's default ACL names a user", 0664, "", true, 0664},
  };
  for (const Case& c : cases) {
    if (c.mode & 06000 && !root) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f";
    WriteText(path, "old\n");
    if (root) {
      // The group 3456 makes the gid check meaningful, since it differs from root's.
      ASSERT_EQ(::chown(path.c_str(), 0, 3456), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
      ASSERT_EQ(::setxattr(path.c_str(), kAccess, c.acl.data(), c.acl.size(), 0), 0)
          << std::strerror(errno);
    }
    if (c.default_acl_on_dir) {
      // A default ACL on the directory would be inherited by the temporary file. The results below
      // show the replacement ends with the old file's ACL, or with none.
      ASSERT_EQ(::setxattr(dir.path().c_str(), kDefault, kDefaultNamesAUser.data(),
                           kDefaultNamesAUser.size(), 0),
                0)
          << std::strerror(errno);
    }
    const std::string before = AclOf(path);
    ASSERT_EQ(before.empty(), c.acl.empty());
    // This checks that the kernel has already folded the mask into the mode before the write.
    ASSERT_EQ(ModeOf(path), c.want_mode);
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);

    const Status written = WriteFileReplacing(path, "new\n");
    ASSERT_TRUE(written) << written.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old.st_ino);  // replaced, not rewritten in place
    // The new file's ACL equals the old one byte for byte, including the no-ACL case staying
    // empty.
    EXPECT_EQ(AclOf(path), before);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    EXPECT_EQ(st.st_gid, old.st_gid);
    EXPECT_EQ(ReadText(path), "new\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
  }
}

// A file given a mode of its own (the secrets file: root's alone, 0600) gets exactly that
// mode and no ACL: neither the old file's nor one its directory's default ACL would give.
TEST(FsTest, ReplaceFileWithAModeOfItsOwnLeavesNoAcl) {
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "over a file with an ACL" : "a new file");
    TempDir dir;
    const std::string path = dir / "secrets.conf";
    if (exists) {
      WriteText(path, "old\n");
      ASSERT_EQ(
          ::setxattr(path.c_str(), kAccess, kEmptyGroupWrites.data(), kEmptyGroupWrites.size(), 0),
          0);
    }
    // A default ACL naming a user would be inherited by any new file here.
    ASSERT_EQ(::setxattr(dir.path().c_str(), kDefault, kDefaultNamesAUser.data(),
                         kDefaultNamesAUser.size(), 0),
              0);
    const Status done = ReplaceFileWith(
        path, [&](int fd) { return WriteAll(fd, "token\n", path); },
        ReplaceMode{.mode = 0600, .keep_existing = false, .keep_owner = false});
    ASSERT_TRUE(done) << done.error().message;
    // No ACL is left, neither the old one nor the inherited one.
    EXPECT_EQ(AclOf(path), "");
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_EQ(ReadText(path), "token\n");
  }
}

// Makes fsetxattr and fremovexattr fail with `err` in this process, as on a file system
// that keeps no ACLs (EOPNOTSUPP) or has no room left for one (ENOSPC); false when the
// filter cannot be set.
bool RefuseXattrChanges(int err) {
  // If the syscall is fsetxattr, the first jump skips one instruction to the errno return.
  // Otherwise, if it is fremovexattr, control falls through to that return, and any other syscall
  // jumps to allow. Only the descriptor forms are refused, so the path-based setxattr calls in
  // test setup are unaffected.
  return InstallSyscallFilter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsetxattr, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fremovexattr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// When the old file's ACL cannot be given to the new one, the file is not replaced: the old
// one stays whole with its ACL, the temporary file goes, and the error names the cause. A
// file without an ACL is replaced as before also where no ACL can be set.
TEST(FsTest, WriteFileReplacingDoesNotReplaceWhenTheAclCannotBeSet) {
  struct Case {
    int err;
    bool with_acl;
    bool want_replaced;
  } const cases[] = {{EOPNOTSUPP, true, false}, {ENOSPC, true, false}, {EOPNOTSUPP, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.err)) + (c.with_acl ? ", with an ACL" : ""));
    TempDir dir;
    const std::string path = dir / "ansible.cfg";
    WriteText(path, "[defaults]\n");
    if (c.with_acl) {
      ASSERT_EQ(
          ::setxattr(path.c_str(), kAccess, kEmptyGroupWrites.data(), kEmptyGroupWrites.size(), 0),
          0);
    }
    // The current ACL is recorded before the change and compared at the end.
    const std::string acl = AclOf(path);
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A seccomp filter cannot be removed once installed, so it is set only in this child.
    if (child == 0) {
      // Exit codes: 0 replaced, 1 refused (the error on the pipe), 3 no filter here.
      ::close(pipe_fds[0]);
      if (!RefuseXattrChanges(c.err)) ::_exit(3);
      const Status written = WriteFileReplacing(path, "[defaults]\ncallbacks_enabled = x\n");
      if (written) ::_exit(0);
      const std::string& message = written.error().message;
      ::_exit(::write(pipe_fds[1], message.data(), message.size()) >= 0 ? 1 : 2);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buf[512];
    // The parent closed its write end, so this read ends when the child exits.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
      message.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 3 means the kernel refused the filter.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(WEXITSTATUS(status), c.want_replaced ? 0 : 1) << message;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.want_replaced) {
      // The file has a new inode and the new content; no ACL was needed.
      EXPECT_NE(st.st_ino, old.st_ino);
      EXPECT_EQ(ReadText(path), "[defaults]\ncallbacks_enabled = x\n");
    } else {
      // The error names the step and the path, then strerror of the injected errno.
      EXPECT_EQ(message, "set the access ACL of " + path + ": " + std::strerror(c.err));
      EXPECT_EQ(st.st_ino, old.st_ino);
      EXPECT_EQ(ReadText(path), "[defaults]\n");
    }
    // In every case the ACL and permission bits are as before, and only the one file remains.
    EXPECT_EQ(AclOf(path), acl);
    EXPECT_EQ(st.st_mode & 07777, old.st_mode & 07777);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"ansible.cfg"});
  }
}

}  // namespace
}  // namespace quillmar::fs
