// The console lines of Grafana provisioning: step headers, success and warning lines, written
// to standard output without colour. Messages are printed as they are: outside text in them
// is the caller's to defuse.
#pragma once

#include <string_view>

namespace quillmar::grafana {

// Writes "\n  [<step>] <message>\n".
void printStep(int step, std::string_view message);
// Writes "  ✓ <message>\n".
void printOK(std::string_view message);
// Writes "  ⚠ <message>\n".
void printWarn(std::string_view message);

}  // namespace quillmar::grafana
