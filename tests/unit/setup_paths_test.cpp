/*
 * Checks the path helpers from setup/internal.h against a scratch directory. fileExists and
 * dirExists are tried on a file, a directory, links and missing names. resolveBin is tried on
 * absolute names and on bare names looked up through a PATH narrowed to that directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "setup/internal.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(SetupPathsTest, FileAndDirTestsFollowLinks) {
  TempDir t;
  t.Write("file", "x");
  ASSERT_EQ(::mkdir(t.At("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(t.At("dir").c_str(), t.At("dirlink").c_str()), 0);
  // This link points at a name never created, so both helpers must report it absent: they follow
  // the link rather than judge the link itself.
  ASSERT_EQ(::symlink(t.At("gone").c_str(), t.At("dangling").c_str()), 0);
  // A directory counts as existing for fileExists too, and "file/below" is absent because a
  // regular file holds no entries.
  struct Case {
    std::string name;
    bool file, dir;
  } const cases[] = {
      {"file", true, false},      {"dir", true, true},       {"dirlink", true, true},
      {"dangling", false, false}, {"missing", false, false}, {"file/below", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileExists(t.At(c.name)), c.file) << c.name;
    EXPECT_EQ(dirExists(t.At(c.name)), c.dir) << c.name;
  }
}

TEST(SetupPathsTest, ResolveBinTakesAbsoluteNamesAsTheyAreAndLooksUpTheRest) {
  TempDir t;
  t.Write("python3", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(t.At("python3").c_str(), 0755), 0);
  t.Write("data", "not executable");
  // PATH holds only the scratch directory, so a bare name can resolve only to what was written
  // there.
  ScopedEnv path{{"PATH", t.path().c_str()}};
  struct Case {
    std::string name, want;
  } const cases[] = {
      {t.At("python3"), t.At("python3")},
      {t.At("data"), t.At("data")},  // an absolute name only needs to exist
      {t.At("missing"), ""},
      {"python3", t.At("python3")},
      {"data", ""},  // the search path wants an executable
      {"missing", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveBin(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace quillmar::setup
