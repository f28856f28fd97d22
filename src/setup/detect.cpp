#include "setup/detect.h"

namespace quillmar::setup {

SystemInfo DetectSystem() { return SystemInfo{}; }

}  // namespace quillmar::setup
