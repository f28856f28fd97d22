// The upgrade command: root check, version decision, download, trial run, installation.
#include "upgrade/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/term.h"
#include "base/text.h"
#include "upgrade/internal.h"

namespace quillmar::upgrade {

namespace {

// Every line this command writes starts with the tool's tag; it writes without colour.
constexpr std::string_view kTag = "[quillmar] ";

std::string Tagged(std::string_view line) {
  std::string out(kTag);
  out.append(line).append("\n");
  return out;
}

// The argument vector this process received, program name first, as the kernel keeps it.
Result<std::vector<std::string>> OwnArguments() {
  auto raw = fs::ReadFile("/proc/self/cmdline");
  if (!raw) return Fail(raw.error());
  std::vector<std::string> args;
  for (std::size_t pos = 0; pos < raw->size();) {
    const std::size_t end = raw->find('\0', pos);
    if (end == std::string::npos) {
      args.push_back(raw->substr(pos));
      break;
    }
    args.push_back(raw->substr(pos, end - pos));
    pos = end + 1;
  }
  if (args.empty()) return Fail("empty argument vector");
  return args;
}

// The same command line again under sudo, with our streams and environment.
Status RerunWithSudo() {
  term::Out(Tagged("upgrade requires root — re-running with sudo..."));
  auto args = OwnArguments();
  if (!args) return Fail(Wrap("sudo failed", args.error()));
  exec::Command cmd;
  cmd.program = "sudo";
  cmd.args = std::move(*args);
  cmd.stdin_mode = exec::Input::kInherit;
  cmd.stdout_mode = exec::Output::kInherit;
  cmd.stderr_mode = exec::Output::kInherit;
  const exec::Outcome outcome = exec::Run(cmd);
  if (!outcome.ok()) return Fail(Wrap("sudo failed", *outcome.error));
  return {};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The download in the temporary directory: removed when the upgrade ends unless it was moved
// into place, its descriptors closed.
struct Download {
  std::string path;
  Fd write_fd;
  Fd read_fd;  // held from the end of the download on: the file that is tried
  struct stat id {};
  bool moved = false;

  ~Download() {
    if (!moved) ::unlink(path.c_str());
  }

  // Whether the path still names the file that was downloaded.
  Status StillOurs() const {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return Fail(fs::SysError("stat", path, errno));
    if (!SameFile(now, id)) return Fail(path + " was replaced by another file");
    return {};
  }

  // Keeps the file open for reading only, so that it can be run (a file open for writing
  // cannot) and stays identifiable.
  Status Seal() {
    if (::fstat(write_fd.get(), &id) != 0) return Fail(fs::SysError("stat", path, errno));
    read_fd = Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!read_fd) return Fail(fs::SysError("open", path, errno));
    struct stat opened {};
    if (::fstat(read_fd.get(), &opened) != 0) return Fail(fs::SysError("stat", path, errno));
    if (!SameFile(opened, id)) return Fail(path + " was replaced by another file");
    write_fd.Close();
    return {};
  }
};

}  // namespace

Status UpgradeAsRoot(const std::string& current, const Settings& settings) {
  term::Out(Tagged("architecture : " + std::string(Architecture())));
  term::Out(Tagged("current      : " + current));

  auto info = fetchLatestVersion(settings);
  if (!info) return Fail(Wrap("failed to check latest version", info.error()));
  const std::string& latest = info->Version;
  term::Out(Tagged("latest        : " + term::ForStdout(latest, term::kOneLine)));

  // Equal strings are up to date; a "dev" build takes any other version; otherwise only a
  // greater value is installed (no downgrade, no reinstall of an equal value).
  if (latest == current || (current != "dev" && !isNewer(latest, current))) {
    term::Out(Tagged("already up to date (" + current + ")"));
    return {};
  }

  const std::string address =
      settings.base_url + "/latest/quillmar-linux-" + std::string(Architecture());
  term::Out(Tagged("downloading   : " + http::Redacted(address)));

  // A new file of our own under a name nobody can have prepared: the temporary directory
  // is usually shared and writable by every user, and this file is run and installed as
  // root.
  auto created = fs::CreateUniqueFile(fs::CleanPath(DownloadDir()), "quillmar-new-", 0600);
  if (!created) return Fail(Wrap("download failed", created.error()));
  Download download;
  download.path = created->path;
  download.write_fd = std::move(created->fd);
  if (auto got = downloadFile(address, download.write_fd.get(), download.path, settings); !got) {
    return Fail(Wrap("download failed", got.error()));
  }
  if (auto sealed = download.Seal(); !sealed) return Fail(Wrap("download failed", sealed.error()));

  if (::fchmod(download.read_fd.get(), 0755) != 0) {
    return Fail(Wrap("chmod failed", fs::SysError("chmod", download.path, errno)));
  }

  if (auto ours = download.StillOurs(); !ours) {
    return Fail(Wrap("downloaded binary failed verification", ours.error()));
  }
  exec::Command trial;
  trial.program = download.path;
  trial.args = {"version"};
  const exec::Outcome tried = exec::Run(trial);
  if (!tried.ok()) return Fail(Wrap("downloaded binary failed verification", *tried.error));
  term::Out(Tagged("verified      : " + term::ForStdout(text::TrimSpace(tried.out))));

  // Install exactly the file that was tried.
  const std::string destination = DestinationPath();
  if (auto ours = download.StillOurs(); !ours) {
    return Fail(Wrap("failed to install binary to " + destination, ours.error()));
  }
  if (::rename(download.path.c_str(), destination.c_str()) == 0) {
    download.moved = true;
  } else {
    // Another file system, for instance: copy it there instead.
    if (auto copied = copyFile(download.read_fd.get(), download.path, destination); !copied) {
      return Fail(Wrap("failed to install binary to " + destination, copied.error()));
    }
    if (::chmod(destination.c_str(), 0755) != 0) {
      return Fail(
          Wrap("chmod on installed binary failed", fs::SysError("chmod", destination, errno)));
    }
  }

  term::Out("\n");
  const std::string upgraded =
      "upgraded " + current + " → " + term::ForStdout(latest, term::kOneLine);
  term::MarkLine(kTag, "✓ ", {}, upgraded, false);
  term::MarkLine(kTag, "✓ ", {}, "installed at " + destination, false);
  return {};
}

Status Run(const std::string& current) {
  if (::geteuid() != 0) return RerunWithSudo();
  return UpgradeAsRoot(current, Settings{});
}

}  // namespace quillmar::upgrade
