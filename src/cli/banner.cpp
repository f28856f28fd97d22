#include "cli/cli.h"

namespace quillmar::cli {

const std::array<std::string_view, 6>& BannerRows() {
  // QUILLMAR in block letters: strokes of full blocks, a double-line shadow below and to
  // the right, letters side by side, no trailing blanks.
  static constexpr std::array<std::string_view, 6> kRows = {
      " ██████╗   ██╗   ██╗██╗██╗     ██╗     ███╗   ███╗ █████╗ ██████╗",
      "██╔═══██╗  ██║   ██║██║██║     ██║     ████╗ ████║██╔══██╗██╔══██╗",
      "██║   ██║  ██║   ██║██║██║     ██║     ██╔████╔██║███████║██████╔╝",
      "██║   ██║  ██║   ██║██║██║     ██║     ██║╚██╔╝██║██╔══██║██╔══██╗",
      "╚██████╔██╗╚██████╔╝██║███████╗███████╗██║ ╚═╝ ██║██║  ██║██║  ██║",
      " ╚═════╝╚═╝ ╚═════╝ ╚═╝╚══════╝╚══════╝╚═╝     ╚═╝╚═╝  ╚═╝╚═╝  ╚═╝",
  };
  return kRows;
}

}  // namespace quillmar::cli
