/*
 * Installs and removes the twelve-hourly cleanup schedule, either as two systemd unit files driven
 * by systemctl or as a root crontab entry. The kUnits table pairs each fixed unit path with the
 * function that returns its text, and the install and removal paths walk it in the same order.
 * Installing the timer writes both files through AsOwnerOf, then runs daemon-reload and enable,
 * stopping at the first failure. The cron path reads the crontab with "crontab -l" and pipes the
 * whole edited text back through "crontab -", while both removal paths carry on past failures.
 */
#include "setup/schedule.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "assets/assets.h"
#include "base/exec.h"
#include "base/fs.h"
#include "setup/owner.h"

namespace quillmar::setup {

namespace {

// removeCronJob drops every crontab line that contains this word, not only the marker and job
// lines it added.
constexpr std::string_view kProductWord = "quillmar";

struct Unit {
  std::string_view path;
  // A function rather than text, so each unit's document is fetched only when that file is
  // written.
  std::string_view (*document)();
};

constexpr Unit kUnits[] = {
    {kServiceUnitPath, assets::SystemdService},
    {kTimerUnitPath, assets::SystemdTimer},
};

exec::Command Systemctl(std::vector<std::string> args, exec::Output output) {
  exec::Command command;
  command.program = "systemctl";
  command.args = std::move(args);
  command.stdout_mode = output;
  // When capturing, standard error is merged into the captured output so the failure message can
  // carry systemctl's own complaint.
  command.stderr_mode = output == exec::Output::kCapture ? exec::Output::kMerge : output;
  return command;
}

// "systemctl enable --now quillmar-cleanup.timer" as the error names the command.
std::string CommandLine(const exec::Command& command) {
  std::string line = command.program;
  for (const std::string& arg : command.args) line += " " + arg;
  return line;
}

exec::Outcome CrontabList() {
  exec::Command list;
  list.program = "crontab";
  list.args = {"-l"};
  // Only the captured output and the exit status are used by callers; standard error is dropped.
  list.stderr_mode = exec::Output::kDiscard;
  return exec::Run(list);
}

exec::Command CrontabReplace(std::string text, exec::Output output) {
  exec::Command write;
  write.program = "crontab";
  write.args = {"-"};
  write.stdin_mode = exec::Input::kText;
  write.stdin_text = std::move(text);
  write.stdout_mode = output;
  write.stderr_mode = output == exec::Output::kCapture ? exec::Output::kMerge : output;
  return write;
}

}  // namespace

Status InstallCleanupSchedule(const SystemInfo& info) {
  return InstallCleanupSchedule(info.HasSystemd, info.HasCron);
}

Status InstallCleanupSchedule(bool has_systemd, bool has_cron) {
  if (has_systemd) return installSystemdTimer();
  if (has_cron) return installCronJob();
  return {};
}

Status installSystemdTimer() {
  for (const Unit& unit : kUnits) {
    const std::string path(unit.path);
    // The unit files are written as whoever controls where they lie (see AsOwnerOf).
    if (auto written =
            AsOwnerOf(path, [&] { return fs::WriteFileReplacing(path, unit.document(), 0644); });
        !written) {
      return Fail(Wrap("writing " + path, written.error()));
    }
  }
  // daemon-reload runs first so systemd sees the freshly written units before the timer is
  // enabled.
  for (auto args : {std::vector<std::string>{"daemon-reload"},
                    std::vector<std::string>{"enable", "--now", std::string(kTimerUnitName)}}) {
    const exec::Command command = Systemctl(std::move(args), exec::Output::kCapture);
    const exec::Outcome outcome = exec::Run(command);
    if (!outcome.ok()) {
      // Gives, for example, "systemctl enable --now quillmar-cleanup.timer: <error> — <merged
      // output>".
      return Fail(CommandLine(command) + ": " + outcome.error->message + " — " + outcome.out);
    }
  }
  return {};
}

Status installCronJob() {
  // Whether or not the listing worked, what it printed is the crontab (none yet: empty).
  const std::string existing = CrontabList().out;
  // A crontab that already holds the marker counts as installed, so running init again adds no
  // second job.
  if (existing.find(kCronMarker) != std::string::npos) return {};
  std::string crontab = existing;
  // The read text is kept as it is and a newline follows it, so an empty crontab starts with a
  // blank line.
  crontab += "\n";
  crontab += kCronMarker;
  crontab += "\n";
  crontab += kCronJob;
  crontab += "\n";
  const exec::Outcome outcome =
      exec::Run(CrontabReplace(std::move(crontab), exec::Output::kCapture));
  if (!outcome.ok()) {
    return Fail("installing cron job: " + outcome.error->message + " — " + outcome.out);
  }
  return {};
}

Status removeSystemdUnits() {
  // The timer is stopped before its files go; the result is ignored.
  exec::Run(Systemctl({"disable", "--now", std::string(kTimerUnitName)}, exec::Output::kDiscard));
  Status result;
  for (const Unit& unit : kUnits) {
    const std::string path(unit.path);
    auto removed = AsOwnerOf(path, [&] { return fs::Remove(path); });
    // Only the first failure is kept, and the loop goes on, so both files are always attempted.
    if (!removed && result) result = removed;
  }
  exec::Run(Systemctl({"daemon-reload"}, exec::Output::kDiscard));
  return result;
}

void removeCronJob() {
  const exec::Outcome listed = CrontabList();
  // A failed listing leaves the crontab untouched instead of writing back an empty one.
  if (!listed.ok()) return;
  std::string kept;
  bool first = true;
  const std::string_view text = listed.out;
  for (std::size_t pos = 0;;) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // Example: "a\nquillmar x\nb\n" splits into "a", "quillmar x", "b" and "", and becomes
    // "a\nb\n", so the trailing newline survives.
    if (line.find(kProductWord) == std::string_view::npos) {
      if (!first) kept += '\n';
      kept.append(line);
      first = false;
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  // Written back even when nothing was dropped; any failure is ignored.
  exec::Run(CrontabReplace(std::move(kept), exec::Output::kDiscard));
}

}  // namespace quillmar::setup
