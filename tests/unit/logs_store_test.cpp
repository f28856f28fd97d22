#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "logs/internal.h"
#include "logs/logs.h"
#include "test_support.h"

namespace quillmar::logs {
namespace {

using test_support::TempDir;

std::vector<std::string> Names(const std::vector<LogMeta>& metas) {
  std::vector<std::string> out;
  for (const auto& m : metas) out.push_back(m.Filename);
  return out;
}

TEST(LogsStoreTest, OnlyNonDirectoryEntriesEndingInDotJsonCount) {
  TempDir dir;
  dir.Write("a.json", "{}", 1000);
  dir.Write("b.txt", "{}", 1001);
  ASSERT_EQ(::mkdir(dir.At("c.json").c_str(), 0755), 0);
  dir.Write("d.JSON", "{}", 1002);
  dir.Write("x.tar.json", "{}", 1003);
  dir.Write(".json", "{}", 1004);
  dir.Write("a.json.bak", "{}", 1005);
  dir.Write("target", R"({"playbook":"through the link","hosts":{"h":{"status":"success"}}})",
            1006);
  ASSERT_EQ(::symlink("target", dir.At("link.json").c_str()), 0);
  dir.Touch("link.json", 1007);
  ASSERT_EQ(::symlink(dir.At("c.json").c_str(), dir.At("dirlink.json").c_str()), 0);
  dir.Touch("dirlink.json", 999);

  const auto metas = readMetas(dir.path());
  ASSERT_TRUE(metas.has_value()) << metas.error().message;
  EXPECT_EQ(Names(*metas), (std::vector<std::string>{"link.json", ".json", "x.tar.json", "a.json",
                                                     "dirlink.json"}));
  // A link counts by its own time and size, and is never read through: whatever it leads to
  // (here a valid run log, or a directory) it is listed with an empty playbook, zero counts.
  const LogMeta& link = metas->front();
  EXPECT_EQ(link.Timestamp.tv_sec, 1007);
  EXPECT_EQ(link.SizeBytes, 6);  // the length of "target"
  for (const LogMeta* m : {&link, &metas->back()}) {
    EXPECT_EQ(m->Playbook, "") << m->Filename;
    EXPECT_EQ(m->Total + m->Success + m->Failed, 0) << m->Filename;
  }
}

TEST(LogsStoreTest, CountsHostsAndListsUnreadableFilesWithEmptyFigures) {
  TempDir dir;
  dir.Write("counts.json",
            R"({"playbook":"site.yml","total_hosts":5,"hosts":{
                 "a":{"status":"success"},"b":{"status":"unreachable"},"c":{"status":""},
                 "d":{"status":"FAILED"},"e":{"status":"Success"},"f":null,
                 "g":{"status":"success"}}})",
            3000);
  dir.Write("broken.json", R"({"playbook":"lost","total_hosts":1.0})", 2000);
  dir.Write("empty.json", "", 1000);
  dir.Write("unreadable.json", R"({"playbook":"secret"})", 500);
  ASSERT_EQ(::chmod(dir.At("unreadable.json").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;  // root reads it anyway

  const auto metas = readMetas(dir.path());
  ASSERT_TRUE(metas.has_value()) << metas.error().message;
  ASSERT_EQ(Names(*metas), (std::vector<std::string>{"counts.json", "broken.json", "empty.json",
                                                     "unreadable.json"}));
  const LogMeta& counts = (*metas)[0];
  EXPECT_EQ(counts.Playbook, "site.yml");
  EXPECT_EQ(counts.Total, 5);  // as stored, not the number of hosts
  EXPECT_EQ(counts.Success, 2);
  EXPECT_EQ(counts.Failed, 5);
  for (int i : {1, 2}) {
    EXPECT_EQ((*metas)[i].Playbook, "") << i;
    EXPECT_EQ((*metas)[i].Total, 0) << i;
    EXPECT_EQ((*metas)[i].Success + (*metas)[i].Failed, 0) << i;
  }
  if (!root) {
    EXPECT_EQ((*metas)[3].Playbook, "");
  }
}

TEST(LogsStoreTest, NewestFirstByModificationTimeToTheNanosecond) {
  TempDir dir;
  // Names and contents disagree with the times on purpose.
  dir.Write("c_10-00.json", R"({"playbook":"ten"})");
  dir.Write("a_12-00.json", "not json");
  dir.Write("b_11-00.json", R"({"playbook":"eleven"})");
  dir.Write("d.json", "{}");
  dir.Touch("c_10-00.json", 36000);
  dir.Touch("a_12-00.json", 43200);
  // Same second: only the nanoseconds put d.json first, against the name order.
  dir.Touch("b_11-00.json", 39600, 400);
  dir.Touch("d.json", 39600, 500);

  const auto metas = readMetas(dir.path());
  ASSERT_TRUE(metas.has_value());
  const std::vector<std::string> want = {"a_12-00.json", "d.json", "b_11-00.json", "c_10-00.json"};
  EXPECT_EQ(Names(*metas), want);

  // Paths join the directory as given, cleaned.
  const std::string messy = dir.path() + "//./";
  const auto latest = LatestPath(messy, ::geteuid());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, dir.At("a_12-00.json"));  // unparseable, still the newest
  const auto all = AllPaths(messy);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> want_paths;
  for (const auto& n : want) want_paths.push_back(dir.At(n));
  EXPECT_EQ(*all, want_paths);
}

// The newest run log is looked for among one owner's entries, each judged by its own status
// (a link by the link's owner, not its target's); the listing keeps every entry.
TEST(LogsStoreTest, LatestPathConsidersOnlyTheOwnersEntries) {
  TempDir dir;
  const uid_t me = ::geteuid();
  dir.Write("mine_old.json", "{}", 1000);
  dir.Write("mine.json", "{}", 2000);
  EXPECT_EQ(LatestPath(dir.path(), me).value(), dir.At("mine.json"));
  EXPECT_EQ(LatestPath(dir.path(), me + 1).value(), "");  // owns nothing here

  if (me != 0) GTEST_SKIP() << "handing entries to another user needs root";
  const uid_t other = 4242;
  dir.Write("future.json", "", 4102444800);  // 2100-01-01, planted by another user
  ASSERT_EQ(::chown(dir.At("future.json").c_str(), other, other), 0);
  ASSERT_EQ(::symlink("mine.json", dir.At("link.json").c_str()), 0);
  ASSERT_EQ(::lchown(dir.At("link.json").c_str(), other, other), 0);
  dir.Touch("link.json", 4102444801);
  EXPECT_EQ(LatestPath(dir.path(), me).value(), dir.At("mine.json"));
  EXPECT_EQ(LatestPath(dir.path(), other).value(), dir.At("link.json"));
  EXPECT_EQ(AllPaths(dir.path()).value(),
            (std::vector<std::string>{dir.At("link.json"), dir.At("future.json"),
                                      dir.At("mine.json"), dir.At("mine_old.json")}));
}

TEST(LogsStoreTest, MissingDirectoryIsEmptyOtherFailuresAreErrors) {
  TempDir dir;
  const std::string missing = dir.At("nope");
  auto metas = readMetas(missing);
  ASSERT_TRUE(metas.has_value());
  EXPECT_TRUE(metas->empty());
  auto latest = LatestPath(missing, ::geteuid());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, "");
  auto all = AllPaths(missing);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());

  // An empty directory has no newest run log either.
  latest = LatestPath(dir.path(), ::geteuid());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, "");

  dir.Write("file", "x");
  const std::string not_dir = dir.At("file");
  metas = readMetas(not_dir);
  ASSERT_FALSE(metas.has_value());
  EXPECT_EQ(metas.error().message.rfind("reading log dir: ", 0), 0u) << metas.error().message;
  latest = LatestPath(not_dir, ::geteuid());
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(latest.error().message, metas.error().message);
  all = AllPaths(not_dir);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message, metas.error().message);
}

}  // namespace
}  // namespace quillmar::logs
