// Where releases of the tool are published; fixed when the executable is built.
#pragma once

#include <string_view>

namespace quillmar::upgrade {

// The release tree: the https scheme, the release server's host and "/quillmar/releases",
// with no "/" at the end. Read by the upgrade and named in the manual Loki install hint.
std::string_view releaseBaseURL();

// The architecture name of this build, as the release server names its assets ("amd64" for
// x86-64); init shows it too.
std::string_view Architecture();

}  // namespace quillmar::upgrade
