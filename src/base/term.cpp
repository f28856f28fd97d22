/*
 * Decides on colour once, wraps texts in select-graphic-rendition sequences, writes straight to
 * the standard descriptors and escapes outside text before it reaches a terminal. ColorEnabled and
 * IsTerminal keep their answers in function-local statics, so a change to the environment or to
 * standard output or standard error after the first call is not seen. ForStdout and ForStderr pass
 * that kept terminal answer to Defuse.
 */
#include "base/term.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"

namespace quillmar::term {

namespace {
bool Decide() {
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR that is set but empty does not turn colour off.
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return IsTerminal(STDOUT_FILENO);
}

// Only the low byte is written: 0x9b gives "\x9b".
void AppendHex(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(kDigits[(value >> 4) & 0xf]);
  out.push_back(kDigits[value & 0xf]);
}
}  // namespace

bool ColorEnabled() {
  static const bool enabled = Decide();
  return enabled;
}

bool IsTerminal(int fd) {
  // Both statics are set on the first call, whichever descriptor it asks about; any other
  // descriptor is asked again on each call.
  static const bool out = isatty(STDOUT_FILENO) == 1;
  static const bool err = isatty(STDERR_FILENO) == 1;
  if (fd == STDOUT_FILENO) return out;
  if (fd == STDERR_FILENO) return err;
  return isatty(fd) == 1;
}

std::string Colorize(std::string_view text, std::string_view codes, bool color) {
  if (!color) return std::string(text);
  std::string resets;
  // The loop runs up to and including codes.size(), so an empty piece still yields a reset: "32;1"
  // gives resets "0;22" and the text ends in ESC[0;22m, while empty codes give ESC[0m.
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

std::string Styled(std::string_view text, std::string_view codes, bool color) {
  if (!color) return std::string(text);
  std::string out = "\x1b[";
  out.append(codes).append("m").append(text).append("\x1b[0m");
  return out;
}

void Out(std::string_view text) {
  static_cast<void>(fs::WriteAll(STDOUT_FILENO, text, "standard output"));
}

void Err(std::string_view text) {
  static_cast<void>(fs::WriteAll(STDERR_FILENO, text, "standard error"));
}

void StepLine(int number, std::string_view title, bool color) {
  // The newline goes into the header so it falls inside the bold span, as the header's contract
  // says.
  std::string header = "  [" + std::to_string(number) + "] ";
  header.append(title).append("\n");
  Out("\n" + Styled(header, kBold, color));
}

void MarkLine(std::string_view indent, std::string_view mark, std::string_view codes,
              std::string_view message, bool color) {
  std::string line(indent);
  line.append(Styled(mark, codes, color)).append(message).append("\n");
  Out(line);
}

std::string Defuse(std::string_view text, bool terminal, Shape shape) {
  if (!terminal) return std::string(text);
  // Only kLines keeps line feeds; kOneLine escapes them like any other control.
  const bool keep_feeds = shape == kLines;
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Rune r = text::DecodeRune(text, pos);
    if (!r.valid) {
      // An invalid byte is escaped by its value, so a text that is not UTF-8 cannot send a raw
      // byte to the terminal.
      AppendHex(out, static_cast<unsigned char>(text[pos]));
    } else if ((r.cp < 0x20 && r.cp != '\t' && (r.cp != '\n' || !keep_feeds)) ||
               (r.cp >= 0x7f && r.cp <= 0x9f)) {
      // C0 controls except tab (and line feed when kept), DEL and the C1 range U+0080 to U+009F
      // all lie below 0x100, so two hex digits hold them: ESC → \x1b, U+009B → \x9b.
      AppendHex(out, static_cast<unsigned>(r.cp));
    } else {
      // Every other code point is copied as its original UTF-8 bytes.
      out.append(text.substr(pos, r.len));
    }
    pos += r.len;
  }
  return out;
}

std::string ForStdout(std::string_view text, Shape shape) {
  return Defuse(text, IsTerminal(STDOUT_FILENO), shape);
}
std::string ForStderr(std::string_view text, Shape shape) {
  return Defuse(text, IsTerminal(STDERR_FILENO), shape);
}

}  // namespace quillmar::term
