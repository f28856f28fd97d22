// A fixture for the setup tests that run programs or write files as root. Root acts nowhere
// that every user may write, and /tmp is such a place, as may be the directory the tests were
// built in (a clone under /tmp); so as root these tests keep their temporary directories in a
// directory of their own under /run, root's alone, made for the test and removed after it.
// They are skipped where /run is not root's alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/fs.h"
#include "test_support.h"

namespace quillmar::test_support {

// A user and group id that neither the user nor the group database has.
inline constexpr uid_t kStranger = 48213;

class RootsOwnTempDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) return;
    for (const char* p : {"/", "/run"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(p, &st), 0) << p;
      if (st.st_uid != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        GTEST_SKIP() << p << " is not root's alone, so root would act nowhere below it";
      }
    }
    std::string base = "/run/quillmar-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr) << base;
    base_ = base;
    // Searchable by all: some tests act as other users below it.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0) << base;
    tmpdir_ = std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<const char*, const char*>>{{"TMPDIR", base.c_str()}});
  }

  // After the test's own directories, which the derived fixture and the test body hold.
  ~RootsOwnTempDirs() override {
    if (!base_.empty()) (void)fs::RemoveAll(base_);
  }

 private:
  std::string base_;
  std::unique_ptr<ScopedEnv> tmpdir_;
};

}  // namespace quillmar::test_support
