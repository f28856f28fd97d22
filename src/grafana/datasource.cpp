#include "grafana/grafana.h"

namespace quillmar::grafana {

Result<std::string> ensureLokiDatasource(const config::Config&) {
  return Fail("ensureLokiDatasource: not built yet");
}

}  // namespace quillmar::grafana
