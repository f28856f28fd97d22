// The tool's one set of settings and its file /etc/quillmar/quillmar.conf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillmar::config {

inline constexpr const char* kConfigDir = "/etc/quillmar";
inline constexpr const char* kConfigPath = "/etc/quillmar/quillmar.conf";
inline constexpr const char* kDefaultLogDir = "/var/log/quillmar";

struct Config {
  std::int64_t RetentionDays = 3;
  std::string LogDir = kDefaultLogDir;
  std::string CallbackDir;
  std::string AnsibleCfgPath;
  std::string LokiEndpoint;
  std::string LokiUsername;
  std::string LokiPassword;
  std::string GrafanaEndpoint;
  std::string GrafanaAPIKey;
  std::string LokiSSHHost;
  std::string LokiSSHUser;
  std::string LokiSSHKey;
  std::string LokiSSHPort;

  bool operator==(const Config&) const = default;
};

// What a load gives: always a record, and an error when loading failed (the record then
// holds the defaults and whatever was read before the failure).
struct Loaded {
  Config record;
  std::optional<Error> error;
};

// Reads /etc/quillmar/quillmar.conf in either of its forms.
Loaded Load();
// The same from another path; a parsing error names the given path.
Loaded LoadFrom(const std::string& path);

// The commented key = value text that a save writes for the record.
std::string Render(const Config& record);

// Writes the record as the commented key = value template to /etc/quillmar/quillmar.conf,
// creating the directory; the file is replaced whole (an existing one keeps its mode, owner
// and group, a new one gets 0644), so a failed save leaves the old file intact.
[[nodiscard]] Status Save(const Config& record);
// The same into another directory and file (the template still names the fixed path).
[[nodiscard]] Status SaveTo(const std::string& dir, const std::string& path, const Config& record);

}  // namespace quillmar::config
