#include "config/config.h"

#include <cerrno>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"
#include "config/internal.h"

namespace quillmar::config {
namespace {

// The longest line the key = value reader accepts, counted before its line feed (a carriage
// return just before the line feed counts too).
constexpr std::size_t kMaxLineBytes = 65535;
constexpr const char* kTooLong = "line reader: token too long";

constexpr const char* kNotInitialised = "quillmar is not initialised — run: sudo quillmar init";
constexpr const char* kMissingCallbackDir =
    "config is missing callback_dir — run: sudo quillmar init";
constexpr const char* kMissingAnsibleCfg =
    "config is missing ansible_cfg_path — run: sudo quillmar init";

// The text fields with their keys, in the file's order (retention_days comes first).
struct TextKey {
  std::string_view key;
  std::string Config::*field;
};
constexpr TextKey kTextKeys[] = {
    {"log_dir", &Config::LogDir},
    {"callback_dir", &Config::CallbackDir},
    {"ansible_cfg_path", &Config::AnsibleCfgPath},
    {"loki_endpoint", &Config::LokiEndpoint},
    {"loki_username", &Config::LokiUsername},
    {"loki_password", &Config::LokiPassword},
    {"grafana_endpoint", &Config::GrafanaEndpoint},
    {"grafana_api_key", &Config::GrafanaAPIKey},
    {"loki_ssh_host", &Config::LokiSSHHost},
    {"loki_ssh_user", &Config::LokiSSHUser},
    {"loki_ssh_key", &Config::LokiSSHKey},
    {"loki_ssh_port", &Config::LokiSSHPort},
};
constexpr std::string_view kRetentionKey = "retention_days";

// Applies one key and its (trimmed) value; unknown keys and non-integer retention values are
// ignored.
void ApplySetting(std::string_view key, std::string_view value, Config& cfg) {
  if (key == kRetentionKey) {
    if (auto days = text::ParseInt(value)) cfg.RetentionDays = *days;
    return;
  }
  for (const auto& k : kTextKeys) {
    if (key == k.key) {
      cfg.*k.field = std::string(value);
      return;
    }
  }
}

}  // namespace

Status ForEachINILine(std::string_view data, const std::function<void(const INILine&)>& fn) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = data.size();
    if (end - pos > kMaxLineBytes) return Fail(kTooLong);
    INILine line;
    line.content = data.substr(pos, end - pos);
    if (!line.content.empty() && line.content.back() == '\r') line.content.remove_suffix(1);
    const std::size_t next = has_lf ? end + 1 : end;
    line.ending = data.substr(pos + line.content.size(), next - pos - line.content.size());
    pos = next;

    const std::string_view trimmed = text::TrimSpace(line.content);
    const std::size_t eq = trimmed.find('=');
    if (!trimmed.empty() && trimmed.front() != '#' && eq != std::string_view::npos) {
      line.key = text::TrimSpace(trimmed.substr(0, eq));
      line.value = text::TrimSpace(trimmed.substr(eq + 1));
    }
    fn(line);
  }
  return {};
}

bool IsJSONForm(std::string_view data) {
  const std::string_view trimmed = text::TrimSpace(data);
  return !trimmed.empty() && trimmed.front() == '{';
}

std::string TokenExampleLine() {
  return "# " + text::PadRight(kTokenKey, 16) + "= " + std::string(kTokenExample);
}

// A value with a line feed or a carriage return would start a line of its own (a line feed:
// "x\nlog_dir = /elsewhere" adds a setting) or split one in other readers' eyes. The value is
// not shown, as it may be a password or a token.
Status CheckLineBreaks(const Config& cfg) {
  for (const auto& k : kTextKeys) {
    if ((cfg.*k.field).find_first_of("\n\r") != std::string::npos) {
      return Fail(std::string(k.key) + " holds a line break: refusing to write the configuration");
    }
  }
  return {};
}

Status WriteSecrets(const std::string& secrets_path, std::string_view token) {
  Config record;
  record.GrafanaAPIKey = std::string(token);
  const std::string text = RenderSecrets(record);
  // Whatever the file was before, the new one is the writer's own with mode 0600; its
  // temporary file is 0600 from the start, so the token is never readable by another user
  // on its way.
  return fs::ReplaceFileWith(
      secrets_path, [&](int fd) { return fs::WriteAll(fd, text, secrets_path); },
      fs::ReplaceMode{.mode = 0600, .keep_existing = false, .keep_owner = false});
}

namespace {

// Applies key = value lines to the record in place; fails only on an over-long line, after
// the lines before it have been applied.
Status loadINI(std::string_view data, Config& cfg) {
  return ForEachINILine(data,
                        [&](const INILine& line) { ApplySetting(line.key, line.value, cfg); });
}

// The value of one key found by a plain text search, without a JSON parser: the first
// "key" anywhere, the next ":", then a quoted text up to the next quote (no escapes) or a bare
// value up to the first ",", "}" or line feed. Empty when any step finds nothing.
std::string LookupJSON(std::string_view data, std::string_view key) {
  std::string quoted = "\"";
  quoted.append(key).append("\"");
  const std::size_t at = data.find(quoted);
  if (at == std::string_view::npos) return "";
  const std::size_t colon = data.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return "";
  const std::string_view rest = text::TrimSpace(data.substr(colon + 1));
  if (!rest.empty() && rest.front() == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return "";
    return std::string(rest.substr(1, close - 1));
  }
  const std::size_t stop = rest.find_first_of(",}\n");
  return std::string(text::TrimSpace(rest.substr(0, stop)));
}

// Applies a hand-written JSON object to the record in place. Never fails: whatever the
// search cannot use is ignored.
Status loadJSON(std::string_view data, Config& cfg) {
  if (auto days = text::ParseInt(LookupJSON(data, kRetentionKey))) cfg.RetentionDays = *days;
  for (const auto& k : kTextKeys) cfg.*k.field = LookupJSON(data, k.key);
  return {};
}

// Applies a trimmed file text in the form its first character selects.
Status ApplyText(std::string_view trimmed, Config& cfg) {
  return !trimmed.empty() && trimmed.front() == '{' ? loadJSON(trimmed, cfg)
                                                    : loadINI(trimmed, cfg);
}

// The Grafana token of the secrets file, read by the same rules as quillmar.conf; its other
// keys do not count. Empty when the file is missing or this process may not read it (every
// user but root): those users' commands never need the token, and must not fail or warn;
// `unreadable` tells the second case to the one command that would need it.
std::string ReadSecretToken(const std::string& path, bool& unreadable) {
  auto data = fs::ReadFile(path);
  if (!data) {
    unreadable = data.error().sys_errno == EACCES || data.error().sys_errno == EPERM;
    return "";
  }
  Config secrets;
  (void)ApplyText(text::TrimSpace(*data), secrets);  // an over-long line keeps what came before
  return secrets.GrafanaAPIKey;
}

// An active line: the key left-aligned in 17 columns, "= " and the value, whatever it is.
void WriteActive(std::string& out, std::string_view key, std::string_view value) {
  out.append(text::PadRight(key, 17)).append("= ").append(value).append("\n");
}

// Appends the line of one optional key: active when it has a value, else commented out with
// its example (or with nothing after "=" when there is no example).
void writeOptional(std::string& out, std::string_view key, std::string_view value,
                   std::string_view example) {
  if (!value.empty()) {
    WriteActive(out, key, value);
  } else if (!example.empty()) {
    out.append("# ").append(text::PadRight(key, 16)).append("= ").append(example).append("\n");
  } else {
    out.append("# ").append(text::PadRight(key, 16)).append("=\n");
  }
}

// "# ── <title> " followed by a rule `rule` dashes wide.
void WriteHeading(std::string& out, std::string_view title, std::size_t rule) {
  out.append("# ── ").append(title).append(" ").append(text::Rule(rule)).append("\n");
}

}  // namespace

Loaded Load() { return LoadFrom(kConfigPath, kSecretsPath); }

Loaded LoadFrom(const std::string& path, const std::string& secrets_path) {
  Config cfg;
  auto data = fs::ReadFile(path);
  if (!data) {
    if (data.error().sys_errno == ENOENT) return {cfg, MakeError(kNotInitialised)};
    return {cfg, Wrap("reading config", data.error())};
  }

  const Status parsed = ApplyText(text::TrimSpace(*data), cfg);
  if (!parsed) return {cfg, Wrap("parsing config " + path, parsed.error())};

  if (cfg.LogDir.empty()) cfg.LogDir = kDefaultLogDir;
  if (cfg.RetentionDays <= 0) cfg.RetentionDays = 3;
  bool secrets_unreadable = false;
  // A token written by hand into quillmar.conf is the admin's newest word: it wins.
  if (cfg.GrafanaAPIKey.empty() && !secrets_path.empty()) {
    cfg.GrafanaAPIKey = ReadSecretToken(secrets_path, secrets_unreadable);
  }

  if (cfg.CallbackDir.empty()) return {cfg, MakeError(kMissingCallbackDir), secrets_unreadable};
  if (cfg.AnsibleCfgPath.empty()) return {cfg, MakeError(kMissingAnsibleCfg), secrets_unreadable};
  return {cfg, std::nullopt, secrets_unreadable};
}

std::string Render(const Config& cfg) {
  std::string out;
  WriteHeading(out, "quillmar configuration", 48);
  out.append("# /etc/quillmar/quillmar.conf\n");
  out.append("# Edit directly or run: sudo quillmar init\n");
  out.append("# Lines starting with # are comments — uncomment a line to activate it.\n");
  out.append("\n");
  WriteHeading(out, "Core", 66);
  out.append("\n");
  WriteActive(out, "retention_days", std::to_string(cfg.RetentionDays));
  WriteActive(out, "log_dir", cfg.LogDir);
  WriteActive(out, "callback_dir", cfg.CallbackDir);
  WriteActive(out, "ansible_cfg_path", cfg.AnsibleCfgPath);
  out.append("\n");
  WriteHeading(out, "Loki (optional)", 56);
  out.append("# Push playbook results to Loki for Grafana dashboard visibility.\n");
  out.append("# Scenario 1 — bare EC2/VM : http://<grafana-ip>:3100\n");
  out.append("# Scenario 2 — k8s ingress : https://loki.example.com\n");
  out.append("# Scenario 3 — Grafana Cloud: https://logs-prod-eu-west-0.grafana.net\n");
  out.append("# After filling in, run: quillmar loki-setup\n");
  out.append("#\n");
  writeOptional(out, "loki_endpoint", cfg.LokiEndpoint, "http://<grafana-ip>:3100");
  writeOptional(out, "loki_username", cfg.LokiUsername, "");
  writeOptional(out, "loki_password", cfg.LokiPassword, "");
  out.append("\n");
  WriteHeading(out, "Grafana (optional)", 53);
  out.append("# Required for: quillmar loki-setup (auto dashboard import).\n");
  out.append("# grafana_api_key must be a service account token with Admin role.\n");
  out.append("# init keeps it in /etc/quillmar/secrets.conf, which only root can read;\n");
  out.append("# set here, root's next quillmar command moves it into that file.\n");
  out.append("#\n");
  writeOptional(out, "grafana_endpoint", cfg.GrafanaEndpoint, "http://<grafana-ip>:3000");
  // Never the token itself: this file is readable by every user.
  writeOptional(out, "grafana_api_key", "", kTokenExample);
  out.append("\n");
  WriteHeading(out, "SSH auto-install (optional)", 44);
  out.append("# quillmar can install Loki on your Grafana EC2/VM automatically via SSH.\n");
  out.append("# Leave commented if Loki is already running (k8s, Grafana Cloud, etc).\n");
  out.append("#\n");
  writeOptional(out, "loki_ssh_host", cfg.LokiSSHHost, "<grafana-ip>");
  writeOptional(out, "loki_ssh_user", cfg.LokiSSHUser, "ec2-user");
  writeOptional(out, "loki_ssh_key", cfg.LokiSSHKey, "~/.ssh/id_rsa");
  writeOptional(out, "loki_ssh_port", cfg.LokiSSHPort, "22");
  out.append("\n");
  return out;
}

std::string RenderSecrets(const Config& cfg) {
  std::string out;
  WriteHeading(out, "quillmar secrets", 54);
  out.append("# /etc/quillmar/secrets.conf — readable by root alone.\n");
  out.append("# Written by: sudo quillmar init. Read by root's quillmar loki-setup.\n");
  out.append("# A grafana_api_key set in quillmar.conf wins over this one.\n");
  out.append("\n");
  WriteActive(out, "grafana_api_key", cfg.GrafanaAPIKey);
  return out;
}

Status Save(const Config& record) { return SaveTo(kConfigDir, kConfigPath, kSecretsPath, record); }

Status SaveTo(const std::string& dir, const std::string& path, const std::string& secrets_path,
              const Config& record) {
  if (auto clean = CheckLineBreaks(record); !clean) return clean;
  if (auto made = fs::MkdirAll(dir, 0755); !made) {
    return Fail(Wrap("creating config dir", made.error()));
  }
  // The token first, so that it is never missing from both files.
  if (!record.GrafanaAPIKey.empty()) {
    if (auto written = WriteSecrets(secrets_path, record.GrafanaAPIKey); !written) return written;
  } else if (auto removed = fs::Remove(secrets_path); !removed) {
    return removed;
  }
  // Replaced through a temporary file and a rename, so that a save that fails part-way
  // leaves the previous configuration whole.
  return fs::WriteFileReplacing(path, Render(record), 0644);
}

}  // namespace quillmar::config
