#pragma once
// The sealed private part of a hello: the sender's direct-link information
// and what its family shares with the addressee, readable only by the
// addressee. Keys come from a fresh salt and both device ids (sender first);
// the seal is a control seal of kind "hello" with an empty ref.
//
// A hello from a linked device is trusted only through OpenHello: a hello
// without a sealed part cannot be opened and is refused like a forged one.

#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/keys.hpp"
#include "protocol/card.hpp"
#include "protocol/identity.hpp"

namespace vumo::seal {

struct HelloSeal {
  crypto::Key32 salt{};  // goes into the hello's "salt"
  Bytes sealed;          // goes into the hello's "sealed"
};

// Seals plaintext (the compact JSON of the private part) for the device of
// card `to`. Errors of the key exchange pass through unchanged.
Result<HelloSeal> SealHelloPart(const protocol::Identity& own, const protocol::Card& to, ByteView plaintext);

// Opens a private part sealed by the device of card `from` for this one.
// "control_forged" when the salt is not 32 bytes (checked before any key is
// derived), the key exchange fails or the seal does not open.
Result<Bytes> OpenHelloPart(const protocol::Identity& own, const protocol::Card& from, ByteView salt,
                            ByteView sealed);

}  // namespace vumo::seal
