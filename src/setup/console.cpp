#include "setup/console.h"

namespace quillmar::setup {

LineReader NewLineReader(int fd) { return LineReader{fd, {}, false}; }
std::string ReadLine(LineReader&) { return {}; }
void printBanner(bool) {}
void stepHeader(int, std::string_view, bool) {}
void printOK(std::string_view, bool) {}
void printWarn(std::string_view, bool) {}
std::string prompt(LineReader&, std::string_view, std::string_view def) { return std::string(def); }
std::string promptSecret(LineReader&, std::string_view, std::string_view def) {
  return std::string(def);
}
bool readYes(LineReader&) { return false; }
bool askYesNo(LineReader&, std::string_view) { return false; }

}  // namespace quillmar::setup
