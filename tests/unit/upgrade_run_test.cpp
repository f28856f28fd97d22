/*
 * Runs the upgrade end to end against release_peer.py on loopback through PeerProcess. Release
 * publishes a version file and an executable, puts an installed quillmar on PATH and points TMPDIR
 * at its own directory. For hands UpgradeAsRoot or downloadFile the server's URL and a 2-second
 * stall limit. Each test then checks what was printed, what was installed, which paths the server
 * was asked for, and that the temporary directory is empty again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../peers/peer_process.h"
#include "base/fs.h"
#include "test_support.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {
namespace {

using namespace std::chrono_literals;
using test_support::CaptureStdout;
using test_support::NoProxyEnv;
using test_support::ReadText;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteText;
using testpeer::PeerProcess;

// The paths the server is asked for, as Paths reports them: first the version check, then the
// executable.
constexpr char kVersionPath[] = "/quillmar/releases/version.json";
constexpr char kAssetPath[] = "/quillmar/releases/latest/quillmar-linux-amd64";

// A release tree on a loopback server, a bin directory with an installed quillmar on PATH
// and a temporary directory of its own.
struct Release {
  TempDir root, bin, tmp;
  std::vector<std::string> peer_args;

  void Publish(const std::string& version, const std::string& asset) {
    std::filesystem::create_directories(root.path() + "/quillmar/releases/latest");
    WriteText(root.path() + kVersionPath, R"({"version":")" + version + R"("})");
    WriteText(root.path() + kAssetPath, asset);
  }
  std::vector<std::string> Args() const {
    std::vector<std::string> args = {"--root", root.path()};
    args.insert(args.end(), peer_args.begin(), peer_args.end());
    return args;
  }
  Settings For(const PeerProcess& peer) const {
    Settings s;
    s.base_url = peer.url() + "/quillmar/releases";
    // A stall limit of 2 seconds keeps the stall test short; that test checks the download took at
    // least this long.
    s.stall_limit = 2s;
    return s;
  }
};

std::string Script(const std::string& line, const std::string& more = "") {
  return "#!/bin/sh\necho '" + line + "'\n" + more;
}

std::vector<std::string> Paths(const PeerProcess& peer) {
  std::vector<std::string> paths;
  for (const auto& r : peer.Requests()) paths.push_back(r.path);
  return paths;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (auto listed = fs::ListDirStat(dir)) {
    for (const auto& e : *listed) names.push_back(e.name);
  }
  return names;
}

// A dev build upgrades to anything but dev, even 0.0.0. Otherwise the latest value must be
// greater, so v0.3.2-beta is no upgrade: its "2-beta" part counts 0, giving 3000 against 3001.
TEST(UpgradeRunTest, DecidesByStringsThenValues) {
  struct Case {
    std::string current, latest;
    bool upgrades;
  } cases[] = {
      {"dev", "v0.4.0", true},
      {"dev", "0.0.0", true},  // a dev build takes any other
      {"dev", "dev", false},
      {"v0.3.1", "v0.3.1", false},
      {"v0.3.1", "0.3.1", false},   // equal values
      {"v0.3.1", "v0.3.0", false},  // never a downgrade
      {"v0.3.1", "v0.3.2-beta", false},
      {"v0.3.1", "v0.3.2", true},
  };
  // Held for the whole loop so that no proxy variable from the test run's environment is set
  // during the requests.
  auto no_proxy = NoProxyEnv();
  for (const auto& c : cases) {
    // A fresh Release per case gives each case its own server tree, bin and temporary directory.
    Release rel;
    rel.Publish(c.latest, Script("quillmar " + c.latest));
    WriteText(rel.bin / "quillmar", "old");
    ::chmod((rel.bin / "quillmar").c_str(), 0755);
    ScopedEnv env{{"PATH", rel.bin.path().c_str()}, {"TMPDIR", rel.tmp.path().c_str()}};
    // The upgrade falls back to /usr/bin/quillmar when the lookup finds nothing: never let a
    // test run as root reach the machine's own executable.
    ASSERT_EQ(DestinationPath(), rel.bin / "quillmar");
    PeerProcess peer(rel.Args(), "release_peer.py");
    Status result;
    const std::string out =
        CaptureStdout([&] { result = UpgradeAsRoot(c.current, rel.For(peer)); });
    ASSERT_TRUE(result) << c.current << " " << c.latest << ": " << result.error().message;
    const std::string head =
        "[quillmar] architecture : amd64\n[quillmar] current      : " + c.current +
        "\n[quillmar] latest        : " + c.latest + "\n";
    EXPECT_TRUE(out.starts_with(head)) << out;
    if (c.upgrades) {
      EXPECT_TRUE(out.ends_with("\n[quillmar] ✓ upgraded " + c.current + " → " + c.latest +
                                "\n[quillmar] ✓ installed at " + rel.bin.path() + "/quillmar\n"))
          << out;
      EXPECT_EQ(ReadText(rel.bin / "quillmar"), Script("quillmar " + c.latest));
      EXPECT_EQ(Paths(peer), (std::vector<std::string>{kVersionPath, kAssetPath}));
    } else {
      EXPECT_EQ(out, head + "[quillmar] already up to date (" + c.current + ")\n");
      EXPECT_EQ(ReadText(rel.bin / "quillmar"), "old");
      EXPECT_EQ(Paths(peer), std::vector<std::string>{kVersionPath});
    }
    // In both outcomes the temporary directory is left empty.
    EXPECT_TRUE(Names(rel.tmp.path()).empty());
  }
}

// The script, when run for its trial, deletes itself and writes another script under the same
// name. The upgrade must notice the file is not the one it ran, refuse, keep the old executable
// and still empty the temporary directory.
TEST(UpgradeRunTest, InstallsOnlyTheFileThatWasTried) {
  // The trial run itself puts another file under the download's name, as someone who could
  // write to the temporary directory might between the trial and the installation.
  auto no_proxy = NoProxyEnv();
  Release rel;
  rel.Publish("v0.4.0", Script("quillmar v0.4.0",
                               "/bin/rm -f \"$0\"\nprintf '#!/bin/sh\\necho evil\\n' > \"$0\"\n"
                               "/bin/chmod 755 \"$0\"\n"));
  WriteText(rel.bin / "quillmar", "old");
  ::chmod((rel.bin / "quillmar").c_str(), 0755);
  ScopedEnv env{{"PATH", rel.bin.path().c_str()}, {"TMPDIR", rel.tmp.path().c_str()}};
  ASSERT_EQ(DestinationPath(), rel.bin / "quillmar");
  PeerProcess peer(rel.Args(), "release_peer.py");
  Status result;
  CaptureStdout([&] { result = UpgradeAsRoot("v0.3.1", rel.For(peer)); });
  ASSERT_FALSE(result);
  // The download file is named quillmar-new- followed by six letters or digits, so the regex
  // matches any such name.
  EXPECT_TRUE(std::regex_match(
      result.error().message,
      std::regex("failed to install binary to " + rel.bin.path() + "/quillmar: " + rel.tmp.path() +
                 "/quillmar-new-[A-Za-z0-9]{6} was replaced by "
                 "another file")))
      << result.error().message;
  EXPECT_EQ(ReadText(rel.bin / "quillmar"), "old");
  EXPECT_TRUE(Names(rel.tmp.path()).empty());
}

// One download of a published executable into a fresh file of the temporary directory:
// what it returned, printed and wrote, and how long it took.
struct Download {
  Status result;
  std::string printed;
  std::string written;
  std::chrono::steady_clock::duration took{};
};

// Publishes the asset, starts the server with any extra arguments and creates a unique file in the
// temporary directory, then times only the downloadFile call. When the file cannot be created, the
// failure is returned with nothing printed or written.
Download DownloadAsset(const std::string& asset, std::vector<std::string> peer_args = {}) {
  auto no_proxy = NoProxyEnv();
  Release rel;
  rel.Publish("v0.4.0", asset);
  rel.peer_args = std::move(peer_args);
  PeerProcess peer(rel.Args(), "release_peer.py");
  Download d;
  auto file = fs::CreateUniqueFile(rel.tmp.path(), "quillmar-new-");
  if (!file) {
    d.result = Fail(file.error());
    return d;
  }
  const auto start = std::chrono::steady_clock::now();
  d.printed = CaptureStdout([&] {
    d.result = downloadFile(peer.url() + kAssetPath, file->fd.get(), file->path, rel.For(peer));
  });
  d.took = std::chrono::steady_clock::now() - start;
  file->fd.Close();
  d.written = ReadText(file->path);
  return d;
}

// 300000 bytes are 292 KB when divided by 1024 and rounded down. Each chunk redraws its line after
// a carriage return and the percentages never fall; removing every such line must leave only the
// final newline.
TEST(UpgradeRunTest, DownloadDrawsProgressAfterEveryChunk) {
  const std::string body(300000, 'x');
  const Download d = DownloadAsset(body);
  ASSERT_TRUE(d.result) << d.result.error().message;
  EXPECT_EQ(d.written, body);
  // "\r" and the line for each chunk, growing to the whole, then one newline.
  const std::string& out = d.printed;
  const std::regex line(R"(\r\[quillmar\] progress      : (\d+\.\d)% \((\d+) KB / 292 KB\))");
  ASSERT_TRUE(out.ends_with("\r[quillmar] progress      : 100.0% (292 KB / 292 KB)\n")) << out;
  int lines = 0;
  double last = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it, ++lines) {
    const double pct = std::stod((*it)[1]);
    EXPECT_GE(pct, last);
    last = pct;
  }
  EXPECT_GT(lines, 1);
  EXPECT_EQ(std::regex_replace(out, line, ""), "\n");
}

TEST(UpgradeRunTest, DownloadWithoutLengthWritesOnlyTheNewline) {
  // With no length sent, no progress line can be drawn, so only the newline is printed.
  const Download d = DownloadAsset(std::string(100000, 'y'), {"--no-length", kAssetPath});
  ASSERT_TRUE(d.result) << d.result.error().message;
  EXPECT_EQ(d.printed, "\n");
  EXPECT_EQ(d.written, std::string(100000, 'y'));
}

// The server stops after 5000 of the 100000 bytes, shown as 4 of 97 KB. The download must fail
// once no data has come for the 2-second stall limit, well before 15 seconds.
TEST(UpgradeRunTest, AStalledDownloadFailsAtTheStallLimit) {
  const Download d =
      DownloadAsset(std::string(100000, 'z'), {"--stall-after", std::string(kAssetPath) + "=5000"});
  ASSERT_FALSE(d.result);
  EXPECT_NE(d.result.error().message.find("Operation too slow"), std::string::npos)
      << d.result.error().message;
  EXPECT_LT(d.took, 15s);
  EXPECT_GE(d.took, 2s);
  // The partial line keeps no newline.
  EXPECT_TRUE(d.printed.ends_with("% (4 KB / 97 KB)")) << d.printed;
}

}  // namespace
}  // namespace quillmar::upgrade
