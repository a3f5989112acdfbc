#pragma once
// What the build compiled into the program: its version and the public key
// its updates must be signed with. The program's main sets them once at
// entry from the generated version.hpp, so that the same library serves
// programs built with other values (the update tests build two).

#include <string>

namespace vumo::cmd {

struct BuildInfo {
  std::string version = "dev";  // "dev" marks a development build: no updater
  std::string update_key;       // standard base64 of the 32-byte Ed25519 key; empty: none
};

// Called once, before anything else runs.
void SetBuild(BuildInfo info);
const BuildInfo& ThisBuild();

}  // namespace vumo::cmd
