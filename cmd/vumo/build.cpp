/*
 * Keeps the build's values in a function-local static, which exists from its first use.
 */
#include "build.hpp"

namespace vumo::cmd {
namespace {

BuildInfo& Current() {
  static BuildInfo info;
  return info;
}

}  // namespace

void SetBuild(BuildInfo info) { Current() = std::move(info); }

const BuildInfo& ThisBuild() { return Current(); }

}  // namespace vumo::cmd
