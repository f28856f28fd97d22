// The files the executable carries, byte for byte.
#pragma once

#include <string_view>

namespace quillmar::assets {

// The Ansible callback plugin, installed as quillmar_callback.py.
std::string_view CallbackPluginPy();

}  // namespace quillmar::assets
