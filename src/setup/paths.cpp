// The path tests every detector uses to decide whether a candidate counts.
#include <sys/stat.h>

#include "base/exec.h"
#include "setup/internal.h"

namespace quillmar::setup {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string resolveBin(const std::string& name) {
  if (!name.empty() && name.front() == '/') return fileExists(name) ? name : "";
  return exec::LookPath(name);
}

}  // namespace quillmar::setup
