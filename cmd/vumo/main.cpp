#include <cstdio>
#include <string_view>

#include "version.hpp"

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version") {
    std::printf("vumo %s\n", VUMO_VERSION_TEXT);
    return 0;
  }
  std::fprintf(stderr, "vumo: unknown command: %s\n", argc > 1 ? argv[1] : "(none)");
  return 1;
}
