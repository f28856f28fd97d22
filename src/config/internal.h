// Pieces of the config component shared between its source files and its tests; not for
// other components.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quillmar::config {

// The placeholder shown for the Grafana token: the prefix of a service-account token.
inline constexpr std::string_view kTokenExample = "glsa_xxxxxxxxxxxx";
inline constexpr std::string_view kTokenKey = "grafana_api_key";

// One line of the key = value form as the reader takes it.
struct INILine {
  std::string_view content;  // the line without its ending
  std::string_view ending;   // "\n", "\r\n", "\r" at the very end, or nothing
  // An active setting's key and value, trimmed; both empty for an empty line, a comment or a
  // line without "=".
  std::string_view key;
  std::string_view value;
};

// Calls `line` for each line of the text in order. Fails with "line reader: token too long"
// on a line longer than the reader takes, after the lines before it.
[[nodiscard]] Status ForEachINILine(std::string_view data,
                                    const std::function<void(const INILine&)>& line);

// Whether a file's text is in the JSON form (its first character after white space is "{").
bool IsJSONForm(std::string_view data);

// The commented example line of the Grafana token, as the template writes it (no ending).
std::string TokenExampleLine();

// A key = value text of quillmar.conf whose token has been taken out.
struct TokenTaken {
  std::string conf;   // the text with each active grafana_api_key line that holds a value
                      // turned into TokenExampleLine(), its ending kept
  std::string token;  // the token a load of the original text gives
};

// Takes the Grafana token out of a key = value text; nullopt when the text sets none (the
// last active line decides, as for a load; an empty value sets none), is in the JSON form,
// or has a line the reader refuses.
std::optional<TokenTaken> TakeToken(std::string_view conf);

// Writes the secrets file for `token`: replaced whole as the writer's own with mode 0600,
// whatever it was before.
[[nodiscard]] Status WriteSecrets(const std::string& secrets_path, std::string_view token);

// Refuses a record with a value that holds a line feed or a carriage return, naming the
// first such key: "<key> holds a line break: refusing to write the configuration".
[[nodiscard]] Status CheckLineBreaks(const Config& cfg);

}  // namespace quillmar::config
