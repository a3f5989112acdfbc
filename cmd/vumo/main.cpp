#include <cstdio>
#include <string>
#include <vector>

#include "args.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = vumo::cmd::ParseArgs(args);
  // Help and version touch nothing on disk: no data root, no log.
  if (opts.command == "help" || opts.command == "h") {
    std::fputs(vumo::cmd::HelpText().c_str(), stdout);
    return 0;
  }
  if (opts.command == "version") {
    std::fputs(vumo::cmd::VersionLine(VUMO_VERSION_TEXT).c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "vumo: %s\n", "not_implemented");
  return 1;
}
