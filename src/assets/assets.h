// The files the executable carries, byte for byte.
#pragma once

#include <string_view>

namespace quillmar::assets {

// The Ansible callback plugin, installed as quillmar_callback.py.
std::string_view CallbackPluginPy();

// The Grafana dashboard of the pushed runs, kept as assets/loki/dashboard.json.
std::string_view DashboardJSON();

}  // namespace quillmar::assets
