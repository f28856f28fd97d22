// Pieces of the upgrade component shared between its source files and its tests; not for
// other components.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "upgrade/release.h"

namespace quillmar::upgrade {

// The release server's version document as the upgrade reads it.
struct versionInfo {
  std::string Version;     // the newest release's version string
  std::string ReleasedAt;  // read, not used
};

// What the upgrade takes from its surroundings; tests point it at a loopback server and
// give it a short stall limit.
struct Settings {
  std::string base_url = std::string(releaseBaseURL());
  // A request fails when less than one byte a second arrives for this long, so a server
  // that stops sending cannot hold the command forever while a slow one still finishes.
  std::chrono::seconds stall_limit{60};
};

// The version document at the release base, read by ReadVersionInfo.
[[nodiscard]] Result<versionInfo> fetchLatestVersion(const Settings& settings = {});

// Reads one JSON value from the start of `body` into the record: keys match exactly or in
// any letter case, other keys are skipped, null leaves a field as it is, and nothing after
// the first value is read. Fails for a body that is not an object or null, and for a field
// that is neither text nor null.
[[nodiscard]] Result<versionInfo> ReadVersionInfo(std::string_view body);

// Streams the body of a GET of `address` into the open file `fd` (named `path` in errors),
// drawing the progress line on standard output after every chunk when the reply announced
// its length, and writes one newline once the body is complete.
[[nodiscard]] Status downloadFile(const std::string& address, int fd, const std::string& path,
                                  const Settings& settings = {});

// Installs a copy of the open file `source_fd` (read from its start; `source` names it in
// errors) at `destination`: the bytes go to a new file in the destination's directory,
// which gets mode 0755 and is then renamed over the destination, so a failed copy leaves
// the destination as it was.
[[nodiscard]] Status copyFile(int source_fd, const std::string& source,
                              const std::string& destination);
// The same from a path (a symbolic link at `source` is not followed).
[[nodiscard]] Status copyFile(const std::string& source, const std::string& destination);

// Where the new executable goes: the first executable `quillmar` in an absolute PATH
// directory, as PATH names it, else "/usr/bin/quillmar".
std::string DestinationPath();

// The directory for the download: TMPDIR, or "/tmp" when it is unset or empty.
std::string DownloadDir();

// The upgrade after the root check: version check, decision, download, trial run and
// installation.
[[nodiscard]] Status UpgradeAsRoot(const std::string& current, const Settings& settings);

// true when parseSemver(latest) is greater than parseSemver(current).
bool isNewer(std::string_view latest, std::string_view current);

// "v1.2.3" or "1.2.3" as 1·1000000 + 2·1000 + 3. Not exactly three "."-separated parts gives
// 0; a part that is no integer (or does not fit in 64 bits) counts 0. A sum beyond the
// signed 64-bit range saturates at its end, so a huge version still compares as huge.
std::int64_t parseSemver(std::string_view version);

// "%d KB" (whole kilobytes) below 1048576 bytes, "%.1f MB" from there on.
std::string formatBytes(std::int64_t count);

}  // namespace quillmar::upgrade
