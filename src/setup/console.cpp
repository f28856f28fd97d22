#include "setup/console.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/term.h"
#include "base/term_mode.h"
#include "base/text.h"
#include "cli/cli.h"

namespace quillmar::setup {

namespace {

// Read-ahead size of the line reader: a whole burst of piped answers fits in one read.
constexpr std::size_t kReadAhead = 4096;

std::string Question(std::string_view label, std::string_view def) {
  std::string q = "  ";
  q.append(label);
  if (!def.empty()) q.append(" [").append(def).append("]");
  q.append(": ");
  return q;
}

std::string Answer(std::string_view line, std::string_view def) {
  const std::string_view trimmed = text::TrimSpace(line);
  return std::string(trimmed.empty() ? def : trimmed);
}

}  // namespace

LineReader NewLineReader(int fd) { return LineReader{fd, {}, false, term::IsTerminal(fd)}; }

std::string ReadLine(LineReader& reader) {
  for (;;) {
    if (const auto nl = reader.pending.find('\n'); nl != std::string::npos) {
      std::string line = reader.pending.substr(0, nl + 1);
      reader.pending.erase(0, nl + 1);
      return line;
    }
    if (reader.ended) {
      std::string rest = std::move(reader.pending);
      reader.pending.clear();
      return rest;
    }
    char buf[kReadAhead];
    const ssize_t n = ::read(reader.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && reader.terminal) {
      // Ctrl-D answers the question at which it was typed; the terminal reads on after it.
      std::string rest = std::move(reader.pending);
      reader.pending.clear();
      return rest;
    }
    if (n <= 0) {
      reader.ended = true;
      continue;
    }
    reader.pending.append(buf, static_cast<std::size_t>(n));
  }
}

void printBanner(bool color) {
  std::string letters = "\n";
  const auto& rows = cli::BannerRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) letters += '\n';
    letters.append(rows[i]);
  }
  std::string out = term::Colorize(letters, term::kCyan, color);
  out += '\n';
  out += term::Colorize("\n  Ansible Execution Monitor — Setup Wizard", term::kBold, color);
  out += '\n';
  out += "  " + text::Rule(41) + "\n";
  term::Out(out);
}

void stepHeader(int number, std::string_view title, bool color) {
  term::StepLine(number, title, color);
}

void printOK(std::string_view message, bool color) {
  term::MarkLine("      ", "✓ ", term::kGreenBold, message, color);
}

void printWarn(std::string_view message, bool color) {
  term::MarkLine("      ", "⚠ ", term::kYellow, message, color);
}

std::string prompt(LineReader& reader, std::string_view label, std::string_view def) {
  term::Out(Question(label, def));
  return Answer(ReadLine(reader), def);
}

std::string PromptSecret(LineReader& reader, std::string_view label, std::string_view def) {
  // Only a terminal echoes; piped answers (or one already read ahead) go as with prompt.
  // The echo goes off before the question shows, so that nothing typed after it is shown.
  std::optional<term::EchoOff> quiet;
  if (reader.terminal && reader.pending.find('\n') == std::string::npos) quiet.emplace(reader.fd);
  term::Out(Question(label, def));
  const std::string line = ReadLine(reader);
  if (quiet && quiet->active()) {
    quiet.reset();
    // The Enter key's echo, so that the next output starts on a line of its own.
    if (!line.empty() && line.back() == '\n' && ::write(reader.fd, "\n", 1) != 1 &&
        term::IsTerminal(STDOUT_FILENO)) {
      term::Out("\n");
    }
  }
  return Answer(line, def);
}

bool ReadYes(LineReader& reader) {
  return text::ToLowerAscii(text::TrimSpace(ReadLine(reader))) == "y";
}

bool AskYesNo(LineReader& reader, std::string_view question) {
  term::Out(question);
  return ReadYes(reader);
}

}  // namespace quillmar::setup
