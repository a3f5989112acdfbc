/*
 * Both entry points turn a program and its arguments into the same command and hand it to the
 * process runner; they differ only in the grace period that the checked one passes along.
 */
#include "install/launch.hpp"

#include "runtime/process/process.hpp"

namespace vumo::install {

namespace {

runtime::process::Command Detached(const std::string& program, const std::vector<std::string>& args) {
  runtime::process::Command c;
  c.program = program;
  c.args = args;
  return c;
}

}  // namespace

Status Launch(const std::string& program, const std::vector<std::string>& args) {
  return runtime::process::Launch(Detached(program, args));
}

Status LaunchChecked(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds grace) {
  return runtime::process::Launch(Detached(program, args), grace);
}

}  // namespace vumo::install
