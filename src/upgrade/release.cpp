// The two requests to the release server: the version document and the streamed download.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/fs.h"
#include "base/http.h"
#include "base/term.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {

namespace {

http::Client ReleaseClient(const Settings& settings) {
  http::Client client;
  client.stall_limit = settings.stall_limit;
  return client;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view architecture() {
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
  http::Request request;
  request.url = settings.base_url + "/version.json";
  auto response = http::Do(ReleaseClient(settings), request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail("version check returned HTTP " + std::to_string(response->status));
  }
  auto info = readVersionInfo(response->body);
  if (!info) return Fail(Wrap("failed to parse version.json", info.error()));
  if (info->Version.empty()) return Fail("version.json has no version field");
  return info;
}

Status downloadFile(const std::string& address, int fd, const std::string& path,
                    const Settings& settings) {
  http::Request request;
  request.url = address;
  request.body_sink = [&](std::string_view chunk) { return WriteAll(fd, chunk, path); };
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
