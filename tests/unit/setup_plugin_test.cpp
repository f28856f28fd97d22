/*
 * Tests the callback plugin installer and the ansible.cfg patching. Each test builds a scratch
 * directory, runs the function with a line reader over piped answers, and captures standard
 * output. It then checks the result, the printed question, the file's bytes and its permission
 * bits. The cases cover an absent, unchanged or modified copy, destinations that are not regular
 * files, a missing directory, and rewrites cut short by a file size limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "assets/assets.h"
#include "setup/plugin.h"
#include "setup_test_support.h"
#include "test_support.h"

namespace quillmar::setup {
namespace {

class SetupPluginTest : public test_support::RootsOwnTempDirs {};

using test_support::CaptureStdout;
using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteText;

// A command's line reader over answers piped in at once.
struct PipedAnswers {
  // Members are built in declaration order, so the pipe exists before NewLineReader takes its
  // descriptor; listing the reader first would hand it the descriptor of an unbuilt pipe.
  explicit PipedAnswers(const std::string& input) : pipe(input), reader(NewLineReader(pipe.fd())) {}
  test_support::PipedInput pipe;
  LineReader reader;
};

// Gives the permission and special bits, following links; a failed stat yields 07777, which none
// of the checks expect, so a missing file fails a mode check rather than matching.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Not a global: the carried bytes are set up by another translation unit's initialiser.
std::string Plugin() { return std::string(assets::CallbackPluginPy()); }

// The uncoloured question exactly as printed, ending at the prompt with no line feed.
std::string Question(const std::string& path) {
  return "\n      ⚠  Existing callback plugin has been modified\n         Location: " + path +
         "\n         Overwrite with default? [y/N]: ";
}

TEST_F(SetupPluginTest, InstallAsksOnlyAboutAModifiedCopy) {
  // Only a present copy whose bytes differ from the carried plugin raises the question, including
  // an empty copy and one that merely appends to the plugin. Only "y" or "Y" alone on the line
  // overwrites it; "yes", an empty line and end of input all keep it.
  struct Case {
    const char* name;
    bool present;
    std::string content;  // of a present copy
    std::string answer;
    bool want_question;
    bool want_written;
  } cases[] = {
      {"missing", false, "", "", false, true},
      {"the carried plugin itself", true, Plugin(), "", false, true},
      {"modified, capital Y", true, "# mine\n", "Y\n", true, true},
      {"modified, y", true, Plugin() + "# mine\n", "y\n", true, true},
      {"modified, n", true, "# mine\n", "n\n", true, false},
      {"modified, yes", true, "# mine\n", "yes\n", true, false},
      {"modified, empty line", true, "# mine\n", "\n", true, false},
      {"modified, end of input", true, "# mine\n", "", true, false},
      {"empty copy, end of input", true, "", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "quillmar_callback.py";
    if (c.present) {
      WriteText(path, c.content);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    // A further answer waits behind a given one; without one the input simply ends.
    PipedAnswers in(c.answer.empty() ? "" : c.answer + "next answer\n");
    Result<bool> written = false;
    const std::string out =
        CaptureStdout([&] { written = installCallbackPlugin(dir.path(), in.reader, false); });
    // No case here should fail; an error's message is printed to explain one that does.
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, c.want_written);
    EXPECT_EQ(out, c.want_question ? Question(path) : "");
    EXPECT_TRUE(ReadText(path) == (c.want_written ? Plugin() : c.content));
    // An overwritten copy keeps its earlier 0600 mode, while a copy created fresh gets 0644.
    EXPECT_EQ(ModeOf(path), c.present ? 0600 : 0644);
    // The question took one line; the next one is still there for the next question.
    if (!c.answer.empty()) {
      EXPECT_EQ(ReadLine(in.reader), "next answer\n");
    }
  }
}

// With colour on, only the warning line is wrapped in the yellow escape sequence and its reset;
// the location and the prompt stay plain.
TEST_F(SetupPluginTest, InstallQuestionWithColour) {
  TempDir dir;
  WriteText(dir / "quillmar_callback.py", "# mine\n");
  PipedAnswers in("n\n");
  const std::string out =
      CaptureStdout([&] { EXPECT_EQ(installCallbackPlugin(dir.path(), in.reader, true), false); });
  EXPECT_EQ(
      out,
      "\n\x1b[33m      ⚠  Existing callback plugin has been modified\x1b[0m\n         Location: " +
          (dir / "quillmar_callback.py") + "\n         Overwrite with default? [y/N]: ");
}

TEST_F(SetupPluginTest, InstallDoesNotAskAboutACopyThatCannotBeRead) {
  // What is not a regular file is neither read (a named pipe would block a reader) nor
  // replaced by one; no question is asked.
  struct Case {
    const char* kind;
    int (*make)(const char* path);
  } const cases[] = {
      {"a FIFO", [](const char* path) { return ::mkfifo(path, 0644); }},
      {"a directory", [](const char* path) { return ::mkdir(path, 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::string dest = dir / "quillmar_callback.py";
    // The destination is made a FIFO or a directory. The installer must refuse it with an error
    // naming that kind, and must not print the question.
    ASSERT_EQ(c.make(dest.c_str()), 0);
    PipedAnswers in("");
    Result<bool> written = false;
    EXPECT_EQ(CaptureStdout([&] { written = installCallbackPlugin(dir.path(), in.reader, false); }),
              "");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "writing plugin to " + dest + ": write " + dest +
                                           ": not a regular file (" + c.kind + ")");
    struct stat st {};
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    // lstat shows the path is still what the case made, not swapped for a regular file.
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

TEST_F(SetupPluginTest, InstallIntoAMissingDirectoryFails) {
  TempDir dir;
  PipedAnswers in("");
  const auto written = installCallbackPlugin(dir / "absent", in.reader, false);
  ASSERT_FALSE(written);
  const std::string dest = dir / "absent/quillmar_callback.py";
  EXPECT_EQ(written.error().message,
            "writing plugin to " + dest + ": open " + dest + ": No such file or directory");
  // The failed install creates no directory on its way to the destination.
  EXPECT_FALSE(dir.Exists("absent"));
}

TEST_F(SetupPluginTest, PatchWritesOnceAndKeepsTheFile) {
  TempDir dir;
  const std::string cfg = dir / "ansible.cfg";
  WriteText(cfg, "[defaults]\n");
  ASSERT_EQ(::chmod(cfg.c_str(), 0640), 0);
  ASSERT_TRUE(patchAnsibleCfg(cfg, "/usr/share/ansible/plugins/callback"));
  const std::string once = ReadText(cfg);
  // From "[defaults]" alone the patch writes the two callback settings below the header and a
  // blank line after them; the directory argument does not appear in the file.
  EXPECT_EQ(once,
            "[defaults]\ncallbacks_enabled = quillmar_callback\nstdout_callback = default\n\n");
  // The patch keeps the file's 0640 mode.
  EXPECT_EQ(ModeOf(cfg), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(cfg.c_str(), &before), 0);
  ASSERT_TRUE(patchAnsibleCfg(cfg, "/usr/share/ansible/plugins/callback"));
  struct stat after {};
  ASSERT_EQ(::stat(cfg.c_str(), &after), 0);
  // An unchanged inode shows the second patch left the file alone; a new file renamed into place
  // would carry a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an already patched file is not written again";
  EXPECT_EQ(ReadText(cfg), once);

  ASSERT_TRUE(unpatchAnsibleCfg(cfg));
  // Unpatching takes out only the callbacks_enabled line; stdout_callback and the blank line stay.
  EXPECT_EQ(ReadText(cfg), "[defaults]\nstdout_callback = default\n\n");
  EXPECT_EQ(ModeOf(cfg), 0640);
}

TEST_F(SetupPluginTest, PatchAndUnpatchErrors) {
  TempDir dir;
  // A missing file: the reader's error as it is.
  const Status patched = patchAnsibleCfg(dir / "missing.cfg", "/x");
  ASSERT_FALSE(patched);
  // The error carries only the open failure, with no "writing plugin to" prefix.
  EXPECT_EQ(patched.error().message,
            "open " + (dir / "missing.cfg") + ": No such file or directory");
  // A named pipe in its place is not opened (that would wait for a writer).
  const std::string fifo = dir / "fifo.cfg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const Status patched_fifo = patchAnsibleCfg(fifo, "/x");
  ASSERT_FALSE(patched_fifo);
  EXPECT_EQ(patched_fifo.error().message, "open " + fifo + ": not a regular file (a FIFO)");
  // Unpatch: an empty path and an unreadable file are nothing to do.
  EXPECT_TRUE(unpatchAnsibleCfg(""));
  EXPECT_TRUE(unpatchAnsibleCfg(dir / "missing.cfg"));
  EXPECT_FALSE(dir.Exists("missing.cfg"));
  EXPECT_TRUE(unpatchAnsibleCfg(fifo));

  // A write that fails part-way leaves the old file whole, and the error comes back as it is.
  const std::string cfg = dir / "ansible.cfg";
  // At over 4000 bytes, any rewrite of this file passes the 100-byte limit set below.
  const std::string old = "[defaults]\n# quillmar\n" + std::string(4000, '#') + "\n";
  WriteText(cfg, old);
  const std::string plain = dir / "plain.cfg";
  // 11 bytes of header, 80 hashes and a line feed make 92, which was written before the limit. The
  // lines the patch adds take the result past 100 bytes.
  const std::string plain_old = "[defaults]\n" + std::string(80, '#') + "\n";  // 92 bytes
  WriteText(plain, plain_old);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
  // ending the test process. The old handler is put back after both calls.
  auto* handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops to 100 bytes and the hard limit stays, so the saved limits can be
  // set back afterwards.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status unpatched = unpatchAnsibleCfg(cfg);
  const Status patched_big = patchAnsibleCfg(plain, "/x");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, handler);
  ASSERT_FALSE(unpatched);
  EXPECT_EQ(unpatched.error().message, "write " + cfg + ": File too large");
  EXPECT_EQ(ReadText(cfg), old);
  ASSERT_FALSE(patched_big);
  EXPECT_EQ(patched_big.error().message, "write " + plain + ": File too large");
  EXPECT_EQ(ReadText(plain), plain_old);
}

TEST_F(SetupPluginTest, WritePluginFileReplacesWhateverIsThere) {
  TempDir dir;
  WriteText(dir / "quillmar_callback.py", "# mine\n");
  ASSERT_EQ(::chmod((dir / "quillmar_callback.py").c_str(), 0755), 0);
  ASSERT_TRUE(WritePluginFile(dir.path()));
  EXPECT_TRUE(ReadText(dir / "quillmar_callback.py") == Plugin());
  // Replacing the bytes keeps the existing copy's 0755 mode.
  EXPECT_EQ(ModeOf(dir / "quillmar_callback.py"), 0755);
  EXPECT_TRUE(PluginInstalled(dir.path()));
  EXPECT_FALSE(PluginInstalled(dir / "absent"));
  // For a missing directory the plugin is not reported installed, and writing fails instead of
  // creating the directory.
  EXPECT_FALSE(WritePluginFile(dir / "absent"));
}

}  // namespace
}  // namespace quillmar::setup
