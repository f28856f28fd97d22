#include "config/config.h"

#include <cerrno>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"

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

// Applies key = value lines to the record in place; fails only on an over-long line, after
// the lines before it have been applied.
Status loadINI(std::string_view data, Config& cfg) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = data.size();
    if (end - pos > kMaxLineBytes) return Fail(kTooLong);
    std::string_view line = data.substr(pos, end - pos);
    pos = has_lf ? end + 1 : end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = text::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    ApplySetting(text::TrimSpace(line.substr(0, eq)), text::TrimSpace(line.substr(eq + 1)), cfg);
  }
  return {};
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

Loaded Load() { return LoadFrom(kConfigPath); }

Loaded LoadFrom(const std::string& path) {
  Config cfg;
  auto data = fs::ReadFile(path);
  if (!data) {
    if (data.error().sys_errno == ENOENT) return {cfg, MakeError(kNotInitialised)};
    return {cfg, Wrap("reading config", data.error())};
  }

  const std::string_view trimmed = text::TrimSpace(*data);
  const Status parsed =
      !trimmed.empty() && trimmed.front() == '{' ? loadJSON(trimmed, cfg) : loadINI(trimmed, cfg);
  if (!parsed) return {cfg, Wrap("parsing config " + path, parsed.error())};

  if (cfg.LogDir.empty()) cfg.LogDir = kDefaultLogDir;
  if (cfg.RetentionDays <= 0) cfg.RetentionDays = 3;

  if (cfg.CallbackDir.empty()) return {cfg, MakeError(kMissingCallbackDir)};
  if (cfg.AnsibleCfgPath.empty()) return {cfg, MakeError(kMissingAnsibleCfg)};
  return {cfg, std::nullopt};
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
  out.append("#\n");
  writeOptional(out, "grafana_endpoint", cfg.GrafanaEndpoint, "http://<grafana-ip>:3000");
  writeOptional(out, "grafana_api_key", cfg.GrafanaAPIKey, "glsa_xxxxxxxxxxxx");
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

Status Save(const Config& record) { return SaveTo(kConfigDir, kConfigPath, record); }

Status SaveTo(const std::string& dir, const std::string& path, const Config& record) {
  if (auto made = fs::MkdirAll(dir, 0755); !made) {
    return Fail(Wrap("creating config dir", made.error()));
  }
  // Replaced through a temporary file and a rename, so that a save that fails part-way
  // leaves the previous configuration whole.
  return fs::WriteFileReplacing(path, Render(record), 0644);
}

}  // namespace quillmar::config
