#include "grafana/print.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace quillmar::grafana {
namespace {

std::string Format(const char* format, va_list args) {
  va_list probe;
  va_copy(probe, args);
  const int n = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (n <= 0) return "";
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void Write(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

}  // namespace

void printStep(int step, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = Format(format, args);
  va_end(args);
  Write("\n  [" + std::to_string(step) + "] " + message + "\n");
}

void printOK(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = Format(format, args);
  va_end(args);
  Write("  \u2713 " + message + "\n");
}

void printWarn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = Format(format, args);
  va_end(args);
  Write("  \u26a0 " + message + "\n");
}

}  // namespace quillmar::grafana
