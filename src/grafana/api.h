// What the Grafana requests share: the base address, the time limit and the bearer header.
#pragma once

#include <chrono>
#include <string>

#include "base/http.h"
#include "config/config.h"

namespace quillmar::grafana {

// Limit of each Grafana request.
inline constexpr std::chrono::seconds kRequestLimit{15};

// The configured Grafana endpoint without its trailing "/"s; API paths are appended to it.
std::string BaseAddress(const config::Config& cfg);

// A request to `url` carrying "Authorization: Bearer <token>", also when the token is empty.
http::Request AuthorizedRequest(std::string method, std::string url, const std::string& token);

}  // namespace quillmar::grafana
