// vumo-relay: the relay service that devices meet through.

#include <cstdio>
#include <string>
#include <vector>

#include "relay/config.hpp"
#include "relay/server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto config = vumo::relay::ParseArgs(args);
  if (!config) {
    // A request for help arrives as an error too, but its text goes to stdout with status 0; other
    // parse errors go to stderr with the usage and status 2, and a failed Serve gives 1.
    if (config.error().is("help")) {
      std::fputs(config.error().detail().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "vumo-relay: %s\n%s", config.error().detail().c_str(),
                 vumo::relay::UsageText().c_str());
    return 2;
  }
  auto st = vumo::relay::Serve(*config);
  if (!st) {
    std::fprintf(stderr, "vumo-relay: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
