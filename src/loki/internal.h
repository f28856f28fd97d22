// The parts of the Loki shipping that its own operations share, visible to the unit tests.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json_write.h"
#include "config/config.h"
#include "logs/logs.h"

namespace quillmar::loki {

inline constexpr std::chrono::milliseconds kPushLimit{15000};
inline constexpr std::chrono::milliseconds kPingLimit{10000};

// One Loki stream: its labels and its entries, each entry [nanoseconds text, line].
struct lokiStream {
  std::map<std::string, std::string> Stream;
  std::vector<std::array<std::string, 2>> Values;
};

// The push document: {"streams":[...]}.
struct lokiPushPayload {
  std::vector<lokiStream> Streams;
};

// The compact JSON body of a push request.
[[nodiscard]] Result<std::string> EncodePayload(const lokiPushPayload& payload);

// The push client: one per run log pushed.
class client {
 public:
  // Sends all streams in one request; success for HTTP 200 and 204 only.
  [[nodiscard]] Status push(const std::vector<lokiStream>& streams) const;
  // Sends an encoded push document as the request body; the same replies count.
  [[nodiscard]] Status PushBody(std::string body) const;

  std::string pushURL;
  http::Client http;
  std::string username;
  std::string password;
};

// A client for the configured endpoint (every trailing "/" removed); it never fails, an
// unusable endpoint shows only when pushing. `limit` bounds each request.
client newClient(const config::Config& cfg, std::chrono::milliseconds limit = kPushLimit);

// The readiness check with a time limit of the caller's choosing.
[[nodiscard]] Status Ping(const config::Config& cfg, std::chrono::milliseconds limit);

// The largest push body that is sent: far above what a real run produces (Loki's own default
// limits refuse far smaller requests), low enough that a run log whose every character grows
// when escaped (a "<" is 7 bytes once its log line is a text of the body: \\u003c) cannot
// make a push take gigabytes.
inline constexpr std::size_t kMaxPushBodyBytes = std::size_t{100} << 20;

// Reads, parses and pushes one run log; a run without hosts sends nothing. A body larger
// than `max_body` is refused before it is allocated, with an error naming the run log and
// the body's size. With an `owner`, a run log that is not that user's file as opened is
// not pushed: its reading error says whose it is.
[[nodiscard]] Status pushFile(const config::Config& cfg, const std::string& path,
                              std::chrono::milliseconds limit = kPushLimit,
                              std::size_t max_body = kMaxPushBodyBytes,
                              std::optional<uid_t> owner = std::nullopt);

// The JSON log line of one host of a run, keys in byte order.
std::string buildLogLine(const logs::PlaybookRun& run, const std::string& host,
                         const logs::HostResult& result, const std::string& path);

// Writes the push document of a run (one stream per host, entry time `when`, run identifier
// `id`) exactly as EncodePayload writes the same streams.
void WritePushBody(json::Writer& w, const logs::PlaybookRunView& run, std::string_view id,
                   std::string_view when);

// The run identifier: the path's last element without its last extension.
std::string runID(std::string_view path);

// Nanoseconds since the epoch named by a run time, or nothing when the text is not one of
// the accepted forms or names an instant beyond the signed 64-bit nanosecond range.
std::optional<std::int64_t> ParseTimeText(std::string_view text);

// The entry time of a run: ParseTimeText's instant, else the current time.
std::int64_t parseTimeNS(std::string_view text);

}  // namespace quillmar::loki
