#include <gtest/gtest.h>

#include <string>

#include "grafana/print.h"
#include "test_support.h"

namespace quillmar::grafana {
namespace {

using test_support::CaptureStdout;
using namespace std::string_literals;

TEST(GrafanaPrint, StepOkAndWarningLines) {
  const std::string out = CaptureStdout([] {
    printStep(1, "Checking Loki reachability");
    printOK("Loki reachable at http://loki:3100//");
    printStep(4, "Installing Loki via SSH \u2192 10.0.0.5");
    printWarn("SSH install failed: exit status 255");
    printWarn("Loki is not reachable at http://h/%d%s%%");  // messages are not formats
    printOK("a NUL \0 inside"s);
  });
  EXPECT_EQ(out,
            "\n  [1] Checking Loki reachability\n"
            "  \u2713 Loki reachable at http://loki:3100//\n"
            "\n  [4] Installing Loki via SSH \u2192 10.0.0.5\n"
            "  \u26a0 SSH install failed: exit status 255\n"
            "  \u26a0 Loki is not reachable at http://h/%d%s%%\n" +
                "  \u2713 a NUL \0 inside\n"s);
}

}  // namespace
}  // namespace quillmar::grafana
