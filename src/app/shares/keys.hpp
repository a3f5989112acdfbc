#pragma once
// The keys of one share session, the same on both devices: each direction
// has its own set, derived from the two devices' key-exchange keys and the
// session salt (the opener's bytes, then the owner's), named by who sends.

#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/identity.hpp"
#include "seal/keys.hpp"

namespace vumo::app::shares {

struct sessionKeys {
  seal::TransferKeys send;  // what this device writes: from it to the other
  seal::TransferKeys recv;  // what it reads: from the other to it
};

// An unusable key of the other device fails as the key exchange reports it.
Result<sessionKeys> deriveSessionKeys(const protocol::Identity& me, ByteView other_kx_pub, ByteView salt,
                                      std::string_view other_id);

}  // namespace vumo::app::shares
