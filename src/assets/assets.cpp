#include "assets/assets.h"

namespace quillmar::assets {
namespace data {
extern const std::string_view quillmar_callback_py;
}

std::string_view CallbackPluginPy() { return data::quillmar_callback_py; }

}  // namespace quillmar::assets
