// A fixture for the setup tests that run programs or write files as root. Root acts nowhere
// that every user may write, and /tmp is such a place; so as root these tests keep their
// temporary directories under the test binary's own directory (the build tree) for as long
// as the test runs, and are skipped when that tree is not root's alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "base/fs.h"
#include "test_support.h"

namespace quillmar::test_support {

class RootsOwnTempDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) return;
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const std::string base = fs::ParentPath(exe) + "/setup-test-tmp";
    // Searchable by all: some tests act as other users below it.
    if (::mkdir(base.c_str(), 0755) != 0) {
      ASSERT_EQ(errno, EEXIST) << base;
    }
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0) << base;
    for (std::string p = base;; p = fs::ParentPath(p)) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        GTEST_SKIP() << p << " is not root's alone, so root would act nowhere below it";
      }
      if (p == "/") break;
    }
    tmpdir_ = std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<const char*, const char*>>{{"TMPDIR", base.c_str()}});
  }

 private:
  std::unique_ptr<ScopedEnv> tmpdir_;
};

}  // namespace quillmar::test_support
