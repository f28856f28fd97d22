// Remote Loki installation over SSH: the ssh argument list, one ssh run, the install script
// and the whole installation that the loki-setup flow calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace quillmar::grafana {

// The Loki release that the install script downloads.
inline constexpr std::string_view lokiVersion = "3.0.0";

// The ssh arguments for the configured host, without the remote command: host-key and
// connect-time options, then "-i" with the key and "-p" with the port when set (no port for
// "22"), then "user@host" ("ec2-user" when no user is set). Paths are passed as written.
std::vector<std::string> buildSSHArgs(const config::Config& cfg);

// Runs `ssh` from the search path with the arguments and the remote command as one last
// argument, our own standard input passed through; returns its standard output, or
// "ssh command failed: <why>\nstderr: <its standard error>".
[[nodiscard]] Result<std::string> sshRun(const std::vector<std::string>& args,
                                         const std::string& remote_command);

// The install script with lokiVersion filled in: 78 lines, each ending in a line feed.
std::string buildInstallScript();

// Shows the remote operating system ("  → Remote OS: …"), then runs the install script on
// the configured host; the script's own output is dropped. Errors are sshRun's, the probe's
// wrapped in "could not detect remote OS".
[[nodiscard]] Status sshInstallLoki(const config::Config& cfg);

}  // namespace quillmar::grafana
