#pragma once
// Where a device keeps its files: the data root.

#include <string>

#include "base/error.hpp"

namespace vumo::app {

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config. "config_dir_unknown" when neither is usable.
Result<std::string> UserConfigDir();

// VUMO_HOME when it is set and not empty, used unchanged; otherwise
// UserConfigDir() joined with "Vumo". Reads only the environment: nothing is
// created.
Result<std::string> DefaultRoot();

}  // namespace vumo::app
