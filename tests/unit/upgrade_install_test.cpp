/*
 * Checks the installation steps of the upgrade. copyFile puts a new executable with mode 0755 in
 * place of a destination name, so other hard links keep the old file, and a failure leaves the
 * destination and its directory as they were. DestinationPath picks the first executable quillmar
 * on an absolute PATH entry, else /usr/bin/quillmar, and DownloadDir takes TMPDIR or /tmp.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "../peers/peer_process.h"
#include "base/fs.h"
#include "test_support.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {
namespace {

using test_support::ReadText;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteText;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (auto listed = fs::ListDirStat(dir)) {
    for (const auto& e : *listed) names.push_back(e.name);
  }
  return names;
}

// Keeps only permission bits, setuid and sticky included; gives 0 when stat fails.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(UpgradeInstallTest, CopyPutsANewFileInPlaceOfTheDestination) {
  TempDir src, dst;
  WriteText(src / "new", "#!/bin/sh\necho new\n");
  WriteText(dst / "quillmar", "old executable");
  // Mode 0700 on the old file shows that the new one gets 0755 rather than inheriting the old
  // mode.
  ASSERT_EQ(::chmod((dst / "quillmar").c_str(), 0700), 0);
  // A second name of the old file shows that it was not written over in place.
  ASSERT_EQ(::link((dst / "quillmar").c_str(), (dst / "old").c_str()), 0);

  const Status copied = copyFile(src / "new", dst / "quillmar");
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(ReadText(dst / "quillmar"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ModeOf(dst / "quillmar"), 0755u);
  // The hard link still reads the old bytes, so the name was pointed at a new file rather than the
  // old file being rewritten, and no temporary file is left beside them.
  EXPECT_EQ(ReadText(dst / "old"), "old executable");
  EXPECT_EQ(Names(dst.path()), (std::vector<std::string>{"old", "quillmar"}));

  // A destination that is a symbolic link: the file it leads to is replaced, the link stays.
  ASSERT_EQ(::symlink("old", (dst / "linked").c_str()), 0);
  ASSERT_TRUE(copyFile(src / "new", dst / "linked"));
  EXPECT_EQ(ReadText(dst / "linked"), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::lstat((dst / "linked").c_str(), &st), 0);
  // Copying onto "linked" replaced "old", the file it leads to, while "linked" itself stays a
  // symbolic link.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::unlink((dst / "linked").c_str()), 0);
  // The copy through the link put the new script in "old", so its old content is put back.
  WriteText(dst / "old", "old executable");

  // A new destination is created the same way.
  ASSERT_TRUE(copyFile(src / "new", dst / "fresh"));
  EXPECT_EQ(ReadText(dst / "fresh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ModeOf(dst / "fresh"), 0755u);
}

TEST(UpgradeInstallTest, CopyFromAnOpenFileReadsFromItsStart) {
  TempDir dir;
  WriteText(dir / "src", std::string(100000, 'a') + "end");
  const int fd = ::open((dir / "src").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5000, SEEK_SET), 5000);
  // Given an open descriptor, copyFile reads from offset 0, not from the 5000 it was moved to, so
  // all 100003 bytes arrive.
  const Status copied = copyFile(fd, dir / "src", dir / "dst");
  ::close(fd);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(ReadText(dir / "dst"), std::string(100000, 'a') + "end");
}

TEST(UpgradeInstallTest, AFailedCopyLeavesTheDestinationAsItWas) {
  TempDir src, dst;
  WriteText(dst / "quillmar", "old executable");
  ASSERT_EQ(::chmod((dst / "quillmar").c_str(), 0755), 0);

  // Missing source, and a source that is a symbolic link: nothing happens at all.
  ASSERT_EQ(::symlink((dst / "quillmar").c_str(), (src / "link").c_str()), 0);
  for (const std::string& source : {src / "absent", src / "link"}) {
    const Status copied = copyFile(source, dst / "quillmar");
    ASSERT_FALSE(copied) << source;
    // rfind from position 0 returning 0 is a prefix test on the message.
    EXPECT_EQ(copied.error().message.rfind("open " + source + ": ", 0), 0u)
        << copied.error().message;
  }
  // A destination directory that does not exist.
  WriteText(src / "new", "new executable");
  EXPECT_FALSE(copyFile(src / "new", dst / "absent/quillmar"));

  // The copy stops part-way at the file-size limit.
  WriteText(src / "big", std::string(100000, 'n'));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that crossing the 40000-byte limit makes the write fail with EFBIG
  // instead of ending the test process. The old limit and handler come back before any assertion
  // can return early.
  auto* handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 40000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status copied = copyFile(src / "big", dst / "quillmar");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, handler);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().sys_errno, EFBIG);
  EXPECT_EQ(ReadText(dst / "quillmar"), "old executable");
  EXPECT_EQ(ModeOf(dst / "quillmar"), 0755u);
  // No partial temporary copy remains in the directory.
  EXPECT_EQ(Names(dst.path()), std::vector<std::string>{"quillmar"});
}

TEST(UpgradeInstallTest, DestinationIsTheFirstExecutableOnAnAbsolutePathEntry) {
  TempDir a, b, c;
  WriteText(a / "quillmar", "not executable");
  ASSERT_EQ(::chmod((a / "quillmar").c_str(), 0644), 0);
  WriteText(b / "quillmar", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((b / "quillmar").c_str(), 0755), 0);
  WriteText(c / "quillmar", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((c / "quillmar").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string cwd;
    std::string want;
  } cases[] = {
      {a.path() + ":" + b.path() + ":" + c.path(), "/", b / "quillmar"},
      {c.path() + "/:" + b.path(), "/", c / "quillmar"},  // as PATH names it
      {a.path(), "/", "/usr/bin/quillmar"},
      {"", "/", "/usr/bin/quillmar"},
      // A relative or empty entry (the working directory) is never the destination.
      {".:" + a.path(), b.path(), "/usr/bin/quillmar"},
      {":" + a.path(), b.path(), "/usr/bin/quillmar"},
  };
  // The working directory changes per case, so it is saved and restored. Cases run from b show
  // that a "." or empty entry is skipped even though b holds an executable quillmar.
  char saved_cwd[4096];
  ASSERT_NE(::getcwd(saved_cwd, sizeof saved_cwd), nullptr);
  for (const auto& c : cases) {
    ScopedEnv env{{"PATH", c.path.c_str()}};
    ASSERT_EQ(::chdir(c.cwd.c_str()), 0);
    EXPECT_EQ(DestinationPath(), c.want) << c.path;
  }
  ASSERT_EQ(::chdir(saved_cwd), 0);
}

// An unset or empty TMPDIR gives /tmp; any other value comes back as given, trailing slash
// included.
TEST(UpgradeInstallTest, DownloadDirIsTmpdirOrTmp) {
  {
    ScopedEnv env{{"TMPDIR", nullptr}};
    EXPECT_EQ(DownloadDir(), "/tmp");
  }
  {
    ScopedEnv env{{"TMPDIR", ""}};
    EXPECT_EQ(DownloadDir(), "/tmp");
  }
  {
    ScopedEnv env{{"TMPDIR", "/var/tmp/"}};
    EXPECT_EQ(DownloadDir(), "/var/tmp/");
  }
}

}  // namespace
}  // namespace quillmar::upgrade
