/*
 * Sets the build's version and update key before Main, because the serving code reads them.
 */
#include <string>
#include <vector>

#include "build.hpp"
#include "launch.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  vumo::cmd::SetBuild({VUMO_VERSION_TEXT, VUMO_UPDATE_KEY_TEXT});
  std::vector<std::string> args(argv + 1, argv + argc);
  return vumo::cmd::Main(args, vumo::cmd::ProgramCommands());
}
