#include <string>
#include <vector>

#include "launch.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The commands of parts that are not built yet stay empty.
  vumo::cmd::Commands commands;
  return vumo::cmd::Main(args, commands);
}
