/*
 * Hands back each carried file as the constant in the data namespace named for it, with no copy or
 * check.
 */
#include "assets/assets.h"

namespace quillmar::assets {
namespace data {
// Only declared here; their definitions must come from another translation unit at link time.
extern const std::string_view quillmar_callback_py;
extern const std::string_view quillmar_cleanup_service;
extern const std::string_view quillmar_cleanup_timer;
extern const std::string_view dashboard_json;
}  // namespace data

std::string_view CallbackPluginPy() { return data::quillmar_callback_py; }
std::string_view SystemdService() { return data::quillmar_cleanup_service; }
std::string_view SystemdTimer() { return data::quillmar_cleanup_timer; }
std::string_view DashboardJSON() { return data::dashboard_json; }

}  // namespace quillmar::assets
