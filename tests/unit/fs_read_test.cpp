#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/fs.h"
#include "test_support.h"

namespace quillmar::fs {
namespace {

using test_support::TempDir;
using test_support::WriteText;

// A listening-capable socket file at `path`; the descriptor stays open for the test's life.
int BindSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

TEST(FsReadTest, RefusesEverythingButARegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.At("fifo.json").c_str(), 0666), 0);
  const int sock = BindSocket(dir.At("sock.json"));
  ASSERT_EQ(::mkdir(dir.At("dir.json").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.At("zero.json").c_str()), 0);
  ASSERT_EQ(::symlink("fifo.json", dir.At("tofifo.json").c_str()), 0);
  struct Case {
    std::string name;
    std::string kind;
    int err;
  } cases[] = {
      {"fifo.json", "a FIFO", EINVAL},
      {"tofifo.json", "a FIFO", EINVAL},
      {"sock.json", "a socket", EINVAL},
      {"dir.json", "a directory", EISDIR},
      {"zero.json", "a character device", EINVAL},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto read = ReadRegularFile(dir.At(c.name), 1 << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message,
              "open " + dir.At(c.name) + ": not a regular file (" + c.kind + ")");
    EXPECT_EQ(read.error().sys_errno, c.err) << c.name;
  }
  ::close(sock);

  auto missing = ReadRegularFile(dir.At("missing.json"), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
}

TEST(FsReadTest, ReadsARegularFileThroughALinkAndKeepsTheSpareRoom) {
  TempDir dir;
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  WriteText(dir / "run.json", data);
  ASSERT_EQ(::symlink("run.json", dir.At("link.json").c_str()), 0);
  for (const char* name : {"run.json", "link.json"}) {
    std::string out = "stale";
    ASSERT_TRUE(ReadRegularFileInto(dir.At(name), data.size(), out, 64)) << name;
    EXPECT_EQ(out, data) << name;
    EXPECT_GE(out.capacity(), out.size() + 64) << name;
  }
  WriteText(dir / "empty.json", "");
  auto empty = ReadRegularFile(dir.At("empty.json"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// For a directory that every user can write: a link named by the path is refused whatever it
// leads to, while links among the directories above it are still followed.
TEST(FsReadTest, RefusingLinksRefusesALinkAtTheLastElementOnly) {
  TempDir dir;
  WriteText(dir / "run.json", "{}");
  ASSERT_EQ(::mkfifo(dir.At("fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("run.json", dir.At("link.json").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.At("zero.json").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", dir.At("tofifo.json").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.At("dangling.json").c_str()), 0);
  ASSERT_EQ(::symlink(".", dir.At("self").c_str()), 0);
  for (const char* name : {"link.json", "zero.json", "tofifo.json", "dangling.json"}) {
    const auto start = std::chrono::steady_clock::now();
    auto read = ReadRegularFile(dir.At(name), 1 << 20, Links::kRefuse);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message,
              "open " + dir.At(name) + ": not a regular file (a symbolic link)");
    EXPECT_EQ(read.error().sys_errno, EINVAL) << name;
  }
  for (const std::string& path : {dir.At("run.json"), dir.At("self/run.json")}) {
    std::string out;
    ASSERT_TRUE(ReadRegularFileInto(path, 1 << 20, out, 64, Links::kRefuse)) << path;
    EXPECT_EQ(out, "{}") << path;
  }
  auto missing = ReadRegularFile(dir.At("missing.json"), 1 << 20, Links::kRefuse);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
}

// With a required owner only the file as opened counts: not the entry's name, nor a link's
// own owner, since anyone who can write the directory may put another file in its place
// between a caller's look and the open. The owner is the file's user, never its group: where
// users share one primary group, a file's group says nothing of whose it is.
TEST(FsReadTest, ARequiredOwnerIsCheckedOnTheFileAsOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  WriteText(dir / "roots.json", "{\"by\":\"root\"}");
  WriteText(dir / "users.json", "{\"by\":\"user\"}");
  ASSERT_EQ(::chown(dir.At("users.json").c_str(), 65534, 65534), 0);
  // A user's file in the group that users share (gid 100 is not that user's id).
  WriteText(dir / "shared-group.json", "{\"by\":\"user\"}");
  ASSERT_EQ(::chown(dir.At("shared-group.json").c_str(), 65534, 100), 0);
  // The user's link to root's file, and root's link to the user's file.
  ASSERT_EQ(::symlink("roots.json", dir.At("users-link.json").c_str()), 0);
  ASSERT_EQ(::lchown(dir.At("users-link.json").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("users.json", dir.At("roots-link.json").c_str()), 0);
  struct Case {
    const char* name;
    uid_t owner;
    std::string want;  // the content, or the error
  } cases[] = {
      {"users.json", 65534, "{\"by\":\"user\"}"},
      {"roots.json", 0, "{\"by\":\"root\"}"},
      {"roots.json", 65534, "owned by uid 0, not by uid 65534"},
      {"users.json", 0, "owned by uid 65534, not by uid 0"},
      {"users-link.json", 65534, "owned by uid 0, not by uid 65534"},
      {"roots-link.json", 65534, "{\"by\":\"user\"}"},
      {"shared-group.json", 65534, "{\"by\":\"user\"}"},
      {"shared-group.json", 100, "owned by uid 65534, not by uid 100"},
  };
  for (const Case& c : cases) {
    auto read = ReadRegularFile(dir.At(c.name), 1 << 20, Links::kFollow);
    ASSERT_TRUE(read) << c.name;  // without an owner, every one of them is read
    std::string out = "stale";
    auto owned = ReadRegularFileInto(dir.At(c.name), 1 << 20, out, 0, Links::kFollow, c.owner);
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(owned) << c.name << ": " << owned.error().message;
      EXPECT_EQ(out, c.want) << c.name;
    } else {
      ASSERT_FALSE(owned) << c.name << " as uid " << c.owner;
      EXPECT_EQ(owned.error().message, "open " + dir.At(c.name) + ": " + c.want);
      EXPECT_EQ(owned.error().sys_errno, EPERM);
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

TEST(FsReadTest, BoundHoldsOnTheBytesActuallyRead) {
  TempDir dir;
  WriteText(dir / "ten", "0123456789");
  EXPECT_TRUE(ReadRegularFile(dir.At("ten"), 10));
  auto over = ReadRegularFile(dir.At("ten"), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "read " + dir.At("ten") + ": larger than 9 bytes");
  EXPECT_EQ(over.error().sys_errno, EFBIG);

  // A sparse file far beyond the bound is refused by its size, before anything is read.
  const int fd = ::open(dir.At("huge").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{100} << 30), 0);
  ::close(fd);
  auto huge = ReadRegularFile(dir.At("huge"), std::size_t{1} << 30);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "read " + dir.At("huge") + ": larger than 1 GiB");

  // A file whose status shows no size (as /proc's do) is bounded by what reading it gives.
  auto proc = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().sys_errno, EFBIG);
  auto whole = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_NE(whole->find("Name:"), std::string::npos);
}

TEST(FsReadTest, ByteCountUsesWholeBinaryUnits) {
  struct Case {
    std::uint64_t n;
    std::string want;
  } cases[] = {
      {0, "0 bytes"},        {1, "1 byte"},         {1000, "1000 bytes"},
      {1024, "1 KiB"},       {1536, "1536 bytes"},  {std::uint64_t{1} << 30, "1 GiB"},
      {3ull << 20, "3 MiB"}, {5ull << 40, "5 TiB"}, {(1ull << 30) + 1, "1073741825 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCount(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace quillmar::fs
