#include "base/term.h"

#include <unistd.h>

#include <cstdlib>

namespace quillmar::term {

namespace {
bool Decide() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}
}  // namespace

bool ColorEnabled() {
  static const bool enabled = Decide();
  return enabled;
}

std::string Colorize(std::string_view text, std::string_view codes) {
  if (!ColorEnabled()) return std::string(text);
  std::string resets;
  for (std::size_t pos = 0; pos <= codes.size();) {
    std::size_t end = codes.find(';', pos);
    if (end == std::string_view::npos) end = codes.size();
    if (!resets.empty()) resets += ';';
    resets += codes.substr(pos, end - pos) == "1" ? "22" : "0";
    pos = end + 1;
  }
  std::string out = "\x1b[";
  out.append(codes).append("m").append(text).append("\x1b[").append(resets).append("m");
  return out;
}

std::string Styled(std::string_view text, std::string_view codes) {
  if (!ColorEnabled()) return std::string(text);
  std::string out = "\x1b[";
  out.append(codes).append("m").append(text).append("\x1b[0m");
  return out;
}

}  // namespace quillmar::term
