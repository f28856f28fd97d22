#include "assets/assets.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace quillmar::assets {
namespace {

std::string PluginSource() {
  auto data = fs::ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/assets/quillmar_callback.py");
  EXPECT_TRUE(data.has_value()) << data.error().message;
  return data.value_or("");
}

TEST(AssetsTest, CallbackPluginIsTheSourceFileByteForByte) {
  const std::string want = PluginSource();
  ASSERT_FALSE(want.empty());
  const std::string_view got = CallbackPluginPy();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(AssetsTest, CallbackPluginEndsEveryLineWithCrLfAndIsUtf8) {
  const std::string_view src = CallbackPluginPy();
  ASSERT_GE(src.size(), 2u);
  EXPECT_EQ(src.substr(src.size() - 2), "\r\n") << "the last line needs its line end too";
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\n') {
      ASSERT_TRUE(i > 0 && src[i - 1] == '\r') << "bare line feed at byte " << i;
    } else if (src[i] == '\r') {
      ASSERT_TRUE(i + 1 < src.size() && src[i + 1] == '\n') << "bare carriage return at byte " << i;
    }
  }
  for (std::size_t i = 0; i < src.size();) {
    const text::Rune r = text::DecodeRune(src, i);
    ASSERT_TRUE(r.valid) << "invalid UTF-8 at byte " << i;
    i += r.len;
  }
}

TEST(AssetsTest, CleanupUnitsAreTheSourceFilesWithTheirLines) {
  struct Case {
    const char* file;
    std::string_view (*accessor)();
    std::vector<std::string> lines;
  } cases[] = {
      {"quillmar-cleanup.service",
       SystemdService,
       {"[Unit]", "Description=Quillmar — Delete playbook logs older than retention period",
        "Documentation=https://git.quillmar.dev/quillmar/quillmar", "", "[Service]", "Type=oneshot",
        "ExecStart=/usr/bin/quillmar clean", "StandardOutput=journal", "StandardError=journal"}},
      {"quillmar-cleanup.timer",
       SystemdTimer,
       {"[Unit]", "Description=Quillmar — Log cleanup every 12 hours",
        "Documentation=https://git.quillmar.dev/quillmar/quillmar",
        "Requires=quillmar-cleanup.service", "", "[Timer]", "OnBootSec=10min",
        "OnUnitActiveSec=12h", "Persistent=true", "", "[Install]", "WantedBy=timers.target"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto source = fs::ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/assets/systemd/" + c.file);
    ASSERT_TRUE(source.has_value()) << source.error().message;
    EXPECT_EQ(c.accessor(), *source);
    std::string want;
    for (const auto& line : c.lines) want += line + "\r\n";
    EXPECT_EQ(c.accessor(), want);
  }
}

}  // namespace
}  // namespace quillmar::assets
