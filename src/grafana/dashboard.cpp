#include "grafana/grafana.h"

namespace quillmar::grafana {

void patchDatasource(json::Value&, std::string_view) {}

Status importDashboard(const config::Config&) { return Fail("importDashboard: not built yet"); }

}  // namespace quillmar::grafana
