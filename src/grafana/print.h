// The console lines of Grafana provisioning: step headers, success and warning lines, written
// to standard output without colour.
#pragma once

namespace quillmar::grafana {

// Formats the message printf-style, then writes "\n  [<step>] <message>\n".
void printStep(int step, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats the message printf-style, then writes "  ✓ <message>\n".
void printOK(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats the message printf-style, then writes "  ⚠ <message>\n".
void printWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quillmar::grafana
