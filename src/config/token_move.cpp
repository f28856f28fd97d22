// Moving the Grafana token of an earlier install out of quillmar.conf, which every user can
// read, into the secrets file.
#include <cerrno>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "config/config.h"
#include "config/internal.h"

namespace quillmar::config {

std::optional<TokenTaken> TakeToken(std::string_view conf) {
  // A hand-written JSON object is left to its author: rewriting it would mean parsing and
  // writing JSON back, and no release ever wrote the token there.
  if (IsJSONForm(conf)) return std::nullopt;
  // One pass: the token is the last active line's value, as for a load, and every active
  // line with a value becomes the example line, not only the last, which alone counted: an
  // older token left above it is a token all the same. The text is of use only when a token
  // was found.
  TokenTaken taken;
  taken.conf.reserve(conf.size());
  const std::string example = TokenExampleLine();
  const Status read = ForEachINILine(conf, [&](const INILine& line) {
    const bool token_line = line.key == kTokenKey;
    if (token_line) taken.token = std::string(line.value);
    taken.conf.append(token_line && !line.value.empty() ? std::string_view(example) : line.content);
    taken.conf.append(line.ending);
  });
  // A line the reader refuses fails every load anyway; nothing is touched until it is mended.
  if (!read || taken.token.empty()) return std::nullopt;
  return taken;
}

Result<bool> MoveTokenToSecrets() { return MoveTokenToSecretsIn(kConfigPath, kSecretsPath); }

Result<bool> MoveTokenToSecretsIn(const std::string& path, const std::string& secrets_path) {
  auto data = fs::ReadFile(path);
  if (!data) return false;  // the command's own load says what is wrong with it
  auto taken = TakeToken(*data);
  if (!taken) return false;
  Config record;
  record.GrafanaAPIKey = taken->token;
  if (auto clean = CheckLineBreaks(record); !clean) return std::unexpected(clean.error());
  // The secrets file first: should quillmar.conf then fail to be rewritten, the token is in
  // both, which loads the same, and the next of root's commands tries again.
  if (auto written = WriteSecrets(secrets_path, taken->token); !written) {
    return std::unexpected(written.error());
  }
  // Rewritten through a temporary file and a rename, keeping its mode, owner and group.
  if (auto rewritten = fs::WriteFileReplacing(path, taken->conf, 0644); !rewritten) {
    return std::unexpected(rewritten.error());
  }
  return true;
}

}  // namespace quillmar::config
