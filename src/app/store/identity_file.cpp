/*
 * Rebuilds the identity from the stored seeds when the file exists; otherwise hands out a new one
 * only after its seeds have been written.
 */
#include "app/store/identity_file.hpp"

#include "app/store/jsonfile.hpp"

namespace vumo::app {

Result<protocol::Identity> loadIdentity(const std::string& root) {
  const std::string path = root + "/" + kIdentityFile;
  protocol::IdentitySeeds seeds;
  auto found = readJSONFile(path, seeds);
  if (!found) return found.error();
  if (*found) return protocol::IdentityFromSeeds(seeds.sign, seeds.kx);
  auto id = protocol::NewIdentity();
  if (!id) return id.error();
  VUMO_TRY_STATUS(writeJSONFile(path, id->Seeds()));
  return id;
}

}  // namespace vumo::app
