/*
 * Checks three detection helpers that need no root: reading the distribution from os-release text,
 * naming how ansible was installed from its program path and home directory, and picking the
 * package manager from what PATH holds. Each runs over a table of inputs and expected strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "setup/internal.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// The ID value is lowercased and unquoted, and the last ID and VERSION_ID win. A line starting
// with a space is not read, values are not trimmed, and without a non-empty ID the version is
// dropped.
TEST(SetupNodeTest, DistroFromOsRelease) {
  struct Case {
    std::string text, name, version;
  } const cases[] = {
      {"NAME=\"Ubuntu\"\nID=\"Ubuntu\"\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", "ubuntu", "22.04"},
      {"ID=debian\n", "debian", ""},
      {"VERSION_ID=\"9\"\n", "", ""},  // no identifier: the version is dropped too
      {" ID=debian\nID_LIKE=rhel\n", "", ""},
      {"ID=rocky \nVERSION_ID=9.3\r\n", "rocky ", "9.3\r"},  // values are not trimmed
      {"ID=\"\"opensuse-leap\"\nVERSION_ID=15.5Beta", "opensuse-leap", "15.5Beta"},
      {"ID=first\nID=Second\nVERSION_ID=1\nVERSION_ID=2\n", "second", "2"},
      {"ID=\"\"\nVERSION_ID=3\n", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const DistroInfo got = DistroFromOsRelease(c.text);
    EXPECT_EQ(got.Name, c.name) << c.text;
    EXPECT_EQ(got.Version, c.version) << c.text;
  }
}

// Matching uses plain, case-sensitive prefixes: "/home/u/.localx" still counts as under home's
// ".local", "/usr/localbin" as under "/usr/local", and anything unmatched is "pip".
TEST(SetupNodeTest, InstallMethodByPath) {
  struct Case {
    std::string bin, home, want;
  } const cases[] = {
      {"", "/home/u", "not found"},
      {"/home/u/.local/pipx/venvs/ansible/bin/ansible", "/home/u", "pipx"},
      {"/home/pipxuser/.local/bin/ansible", "/home/pipxuser", "pipx"},
      {"/opt/miniconda3/bin/ansible", "", "conda"},
      {"/srv/venv/bin/ansible", "", "virtualenv"},
      {"/home/u/.venv/bin/ansible", "/home/u", "virtualenv"},
      {"/home/u/.local/bin/ansible", "/home/u", "pip (user install)"},
      {"/home/u/.local/bin/ansible", "", "pip"},
      {"/home/u/.localx/bin/ansible", "/home/u", "pip (user install)"},  // a plain prefix
      {"/usr/local/bin/ansible", "/root", "pip (system install)"},
      {"/usr/localbin/ansible", "", "pip (system install)"},
      {"/usr/bin/ansible", "/root", "system package (apt/dnf/yum)"},
      {"/usr/share/ansible/bin/ansible", "", "system package (apt/dnf/yum)"},
      {"/opt/ansible/bin/ansible", "/root", "pip"},
      {"/USR/BIN/ansible", "", "pip"},  // case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectAnsibleInstallMethod(c.bin, c.home), c.want) << c.bin << " " << c.home;
  }
}

// Each case's temporary directory is the whole PATH. The answer follows the helper's own
// preference, not stub order, so apt-get beats dnf, and no stubs give "unknown".
TEST(SetupNodeTest, PackageManagerIsTheFirstOfTheListOnThePath) {
  struct Case {
    std::vector<std::string> programs;
    std::string want;
  } const cases[] = {
      {{"dnf", "apt-get"}, "apt-get"}, {{"yum", "dnf"}, "dnf"}, {{"emerge", "apk"}, "apk"},
      {{"emerge"}, "emerge"},          {{}, "unknown"},
  };
  for (const Case& c : cases) {
    TempDir t;
    for (const std::string& name : c.programs) {
      t.Write(name, "#!/bin/sh\n");
      ASSERT_EQ(::chmod(t.At(name).c_str(), 0755), 0);
    }
    ScopedEnv path{{"PATH", t.path().c_str()}};
    EXPECT_EQ(detectPackageManager(), c.want);
  }
}

}  // namespace
}  // namespace quillmar::setup
