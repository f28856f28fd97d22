// The build's facts, given to this file alone as compile definitions (see CMakeLists.txt).
#include "base/build_info.h"

namespace quillmar::build_info {

std::string_view Version() { return QUILLMAR_VERSION; }

std::string_view ReleaseBaseURL() { return QUILLMAR_RELEASE_BASE; }

}  // namespace quillmar::build_info
