// The files the executable carries, byte for byte.
#pragma once

#include <string_view>

namespace quillmar::assets {

// The Ansible callback plugin, installed as quillmar_callback.py.
std::string_view CallbackPluginPy();

// The cleanup service unit, written to /etc/systemd/system/quillmar-cleanup.service.
std::string_view SystemdService();

// The cleanup timer unit, written to /etc/systemd/system/quillmar-cleanup.timer.
std::string_view SystemdTimer();
// The Grafana dashboard of the pushed runs, kept as assets/loki/dashboard.json.
std::string_view DashboardJSON();

}  // namespace quillmar::assets
