// The cleanup schedule: `quillmar clean` every 12 hours through a systemd timer, else a
// root crontab line. Nothing here prints.
#pragma once

#include <string_view>

#include "base/error.h"
#include "setup/detect.h"

namespace quillmar::setup {

inline constexpr std::string_view kServiceUnitPath = "/etc/systemd/system/quillmar-cleanup.service";
inline constexpr std::string_view kTimerUnitPath = "/etc/systemd/system/quillmar-cleanup.timer";
inline constexpr std::string_view kTimerUnitName = "quillmar-cleanup.timer";
inline constexpr std::string_view kCronMarker = "# quillmar log cleanup";
inline constexpr std::string_view kCronJob =
    "0 */12 * * * /usr/bin/quillmar clean > /dev/null 2>&1";

// Installs the systemd timer when detection found systemd, else the cron job when it found
// cron, else nothing (no error). Of the record only HasSystemd and HasCron count. The error
// is the installer's own, and may end with the output of systemctl or crontab (outside
// text: defuse it before printing).
[[nodiscard]] Status InstallCleanupSchedule(const SystemInfo& info);
[[nodiscard]] Status InstallCleanupSchedule(bool has_systemd, bool has_cron);

// Writes both unit files, reloads systemd and enables the timer.
[[nodiscard]] Status installSystemdTimer();

// Adds the marker and job lines to the crontab unless the marker is already there.
[[nodiscard]] Status installCronJob();

// Disables the timer, removes both unit files (as whoever controls where they lie, see
// AsOwnerOf) and reloads systemd, carrying out every step whatever fails. systemctl's
// failures are ignored; the result is the first unit file that could not be removed, or
// that root refused to touch. A missing file is no error.
[[nodiscard]] Status removeSystemdUnits();

// Drops every crontab line that holds the product word; ignores every failure.
void removeCronJob();

}  // namespace quillmar::setup
