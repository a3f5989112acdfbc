#include <string>
#include <vector>

#include "launch.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vumo::cmd::Main(args, vumo::cmd::ProgramCommands());
}
