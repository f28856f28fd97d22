#include "setup/schedule.h"

namespace quillmar::setup {

Status InstallCleanupSchedule(bool, bool) { return Fail("not yet"); }
Status installSystemdTimer() { return Fail("not yet"); }
Status installCronJob() { return Fail("not yet"); }
void removeSystemdUnits() {}
void removeCronJob() {}

}  // namespace quillmar::setup
