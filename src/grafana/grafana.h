// Grafana provisioning through Grafana's HTTP API: the Loki datasource and the dashboard import.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "config/config.h"

namespace quillmar::grafana {

// Returns the uid of Grafana's datasource named "Loki", creating one (type loki, proxy access,
// the trimmed Loki endpoint as its URL) when the lookup does not find one with a uid. The uid
// may be empty without an error when Grafana's create reply named none.
[[nodiscard]] Result<std::string> ensureLokiDatasource(const config::Config& cfg);

// Points every datasource object of the dashboard's panels, their targets and its template
// variables at the datasource `uid`; changes nothing when "panels" is not an array.
void patchDatasource(json::Value& dashboard, std::string_view uid);

// Makes sure the Loki datasource exists, binds the carried dashboard to it and imports it into
// Grafana, replacing an earlier import; prints the datasource uid and, when Grafana names it,
// the dashboard's address.
[[nodiscard]] Status importDashboard(const config::Config& cfg);

}  // namespace quillmar::grafana
