// The two requests to the release server: the version document and the streamed download.
#include <cstdio>
#include <optional>
#include <string>

#include "base/build_info.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json_read.h"
#include "base/term.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {

namespace {

// The download is read and written in pieces of this size.
constexpr long kDownloadBuffer = 32768;

// The version document's first value must end within this many bytes of the body's start.
constexpr std::size_t kMaxVersionDocument = 1 << 20;

http::Client ReleaseClient(const Settings& settings) {
  http::Client client;
  client.stall_limit = settings.stall_limit;
  return client;
}

}  // namespace

std::string_view releaseBaseURL() { return build_info::ReleaseBaseURL(); }

std::string_view Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "no release architecture name for this processor"
#endif
}

Result<versionInfo> fetchLatestVersion(const Settings& settings) {
  // The body is read up to the end of its first JSON value and no further, so a server that
  // keeps sending after the document cannot hold the check.
  std::string document;
  json::FirstValueScan scan;
  bool too_large = false;
  http::Request request;
  request.url = settings.base_url + "/version.json";
  request.body_sink = [&](std::string_view chunk) -> Result<http::Flow> {
    const std::optional<std::size_t> end = json::FeedScan(scan, chunk);
    const std::size_t keep = end ? *end - document.size() : chunk.size();
    if (document.size() + keep > kMaxVersionDocument) {
      too_large = true;
      return http::Flow::kDone;
    }
    document.append(chunk.substr(0, keep));
    return end ? http::Flow::kDone : http::Flow::kMore;
  };
  auto response = http::Do(ReleaseClient(settings), request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail("version check returned HTTP " + std::to_string(response->status));
  }
  if (too_large) {
    return Fail("failed to parse version.json: the document is larger than " +
                fs::ByteCount(kMaxVersionDocument));
  }
  auto info = ReadVersionInfo(document);
  if (!info) return Fail(Wrap("failed to parse version.json", info.error()));
  if (info->Version.empty()) return Fail("version.json has no version field");
  return info;
}

Status downloadFile(const std::string& address, int fd, const std::string& path,
                    const Settings& settings) {
  http::Request request;
  request.url = address;
  request.read_buffer = kDownloadBuffer;
  request.body_sink = [&](std::string_view chunk) -> Result<http::Flow> {
    if (auto written = fs::WriteAll(fd, chunk, path); !written) return Fail(written.error());
    return http::Flow::kMore;
  };
  // Called after each chunk went to the file, with the count so far and the announced
  // length (-1 without one, and then no line is drawn).
  request.progress = [](std::uint64_t received, std::int64_t total) {
    if (total <= 0) return;
    const auto written = static_cast<std::int64_t>(received);
    char line[160];
    std::snprintf(line, sizeof line, "\r[quillmar] progress      : %.1f%% (%s / %s)",
                  static_cast<double>(written) / static_cast<double>(total) * 100.0,
                  formatBytes(written).c_str(), formatBytes(total).c_str());
    term::Out(line);
  };
  auto response = http::Do(ReleaseClient(settings), request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail("download returned HTTP " + std::to_string(response->status) + " from " +
                http::Redacted(address));
  }
  term::Out("\n");
  return {};
}

}  // namespace quillmar::upgrade
