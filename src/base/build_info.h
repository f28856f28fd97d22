// Facts fixed when the executable is built: the CMake cache variables QUILLMAR_VERSION and
// QUILLMAR_RELEASE_BASE. Only build_info.cpp sees them, so changing one recompiles that file
// alone.
#pragma once

#include <string_view>

namespace quillmar::build_info {

// The version string that `quillmar version` prints ("v0.3.1"; "dev" for a development build).
std::string_view Version();

// The release tree that the upgrade reads: the https scheme, the release server's host and
// "/quillmar/releases", with no "/" at the end.
std::string_view ReleaseBaseURL();

}  // namespace quillmar::build_info
