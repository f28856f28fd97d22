// Pieces of the grafana component shared between its source files and its tests; not for
// other components.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quillmar::grafana {

// importDashboard for another dashboard document than the carried one.
[[nodiscard]] Status ImportDashboardDocument(const config::Config& cfg, std::string_view document);

}  // namespace quillmar::grafana
