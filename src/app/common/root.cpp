#include "app/common/root.hpp"

#include <cstdlib>

namespace vumo::app {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> UserConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = Env("HOME");
  if (home.empty()) {
    return Error("config_dir_unknown", "neither $XDG_CONFIG_HOME nor $HOME is defined");
  }
  return home + "/.config";
}

Result<std::string> DefaultRoot() {
  std::string home = Env("VUMO_HOME");
  if (!home.empty()) return home;
  auto dir = UserConfigDir();
  if (!dir) return dir.error();
  return *dir + "/Vumo";
}

}  // namespace vumo::app
