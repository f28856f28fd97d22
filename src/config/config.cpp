#include "config/config.h"

namespace quillmar::config {

Loaded Load() { return LoadFrom(kConfigPath); }

Loaded LoadFrom(const std::string&) {
  return Loaded{Config{}, MakeError("reading the configuration is not available in this build")};
}

Status Save(const Config& record) { return SaveTo(kConfigDir, kConfigPath, record); }

Status SaveTo(const std::string&, const std::string&, const Config&) {
  return Fail("writing the configuration is not available in this build");
}

}  // namespace quillmar::config
