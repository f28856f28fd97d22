// The tool's one set of settings and its file /etc/quillmar/quillmar.conf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillmar::config {

inline constexpr const char* kConfigDir = "/etc/quillmar";
inline constexpr const char* kConfigPath = "/etc/quillmar/quillmar.conf";
// The settings that root alone may read: the Grafana token, which only root's loki-setup
// sends. quillmar.conf stays readable by every user, whose post-run needs the Loki settings.
inline constexpr const char* kSecretsPath = "/etc/quillmar/secrets.conf";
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
  // The secrets file is there but this process may not read it (every user but root): a
  // Grafana token may be configured although the record holds none.
  bool secrets_unreadable = false;
};

// Reads /etc/quillmar/quillmar.conf in either of its forms, then the Grafana token from
// /etc/quillmar/secrets.conf. A grafana_api_key set in quillmar.conf (written there by hand)
// wins over the secrets file. The secrets file is read where this process may: when it is
// missing or cannot be read (every user but root), the token is simply empty, without an
// error, so that every user's commands work as before; `secrets_unreadable` tells the second
// case.
Loaded Load();
// The same from other paths; a parsing error names the given path. With an empty
// `secrets_path` no secrets file is read.
Loaded LoadFrom(const std::string& path, const std::string& secrets_path = "");

// The commented key = value text that a save writes to quillmar.conf for the record. The
// Grafana token is never in it: its line stays the commented example.
std::string Render(const Config& record);
// The text of the secrets file that a save writes for a record with a Grafana token.
std::string RenderSecrets(const Config& record);

// Writes the record. A value that holds a line feed or a carriage return would add or split
// a line of a file: such a record is refused before anything is written, with an error that
// names the key (not the value, which may be a secret). The Grafana token goes to
// /etc/quillmar/secrets.conf, replaced whole as the writer's own (root's, under init) with
// mode 0600 whatever it was before; an empty token removes that file. Everything else goes as
// the commented key = value template to /etc/quillmar/quillmar.conf, creating the directory;
// that file is replaced whole (an existing one keeps its mode, owner and group, a new one gets
// 0644), so a failed save leaves the old file intact.
[[nodiscard]] Status Save(const Config& record);
// The same into another directory and files (the templates still name the fixed paths).
[[nodiscard]] Status SaveTo(const std::string& dir, const std::string& path,
                            const std::string& secrets_path, const Config& record);

// Brings the token of an earlier install's quillmar.conf, where every user can read it, to
// the secrets file. When the key = value text sets a grafana_api_key (the last active line
// decides, as for a load), that token is written to /etc/quillmar/secrets.conf as a save
// writes it (root's alone, 0600), and then every active grafana_api_key line that holds a
// value becomes the template's commented example line, keeping its line ending; every other
// byte of quillmar.conf, its mode, owner and group stay. Returns whether a token moved:
// false, without touching anything, for a file that is missing or cannot be read (the load
// reports it), holds no token, is in the JSON form (hand-written, left to its author) or has
// a line the reader refuses. When quillmar.conf cannot be rewritten after the secrets file
// was written, the token is in both, which loads the same. Only for root's commands: it
// writes files that root alone may write.
[[nodiscard]] Result<bool> MoveTokenToSecrets();
// The same for other paths.
[[nodiscard]] Result<bool> MoveTokenToSecretsIn(const std::string& path,
                                                const std::string& secrets_path);

}  // namespace quillmar::config
