#pragma once
// Loading this device's identity from "identity.json" in the data root, or
// making and storing one on the first start.

#include <string>

#include "base/error.hpp"
#include "protocol/identity.hpp"

namespace vumo::app {

inline constexpr const char* kIdentityFile = "identity.json";

// A missing file makes a new identity and writes its seeds (mode 0600, in
// one atomic step); the file is never written again. A file that cannot be
// read or decoded, or whose seeds are unusable ("identity_invalid"), is an
// error and is left exactly as it is: start-up stops rather than give the
// device a new id.
Result<protocol::Identity> loadIdentity(const std::string& root);

}  // namespace vumo::app
