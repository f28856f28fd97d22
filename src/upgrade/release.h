// Where releases of the tool are published; fixed when the executable is built.
#pragma once

#include <string_view>

namespace quillmar::upgrade {

// The release tree: the https scheme, the release server's host and "/quillmar/releases",
// with no "/" at the end. Read by the upgrade and named in the manual Loki install hint.
inline constexpr std::string_view releaseBaseURL = QUILLMAR_RELEASE_BASE;

}  // namespace quillmar::upgrade
