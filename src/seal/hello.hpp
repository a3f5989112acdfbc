#pragma once
// The sealed private part of a hello: the sender's direct-link information
// and what its family shares with the addressee, readable only by the
// addressee. Keys come from a fresh salt and both device ids (sender first);
// the seal is a control seal of kind "hello" with an empty ref.
//
// A hello from a linked device is trusted only through OpenHello: a hello
// without a sealed part cannot be opened and is refused like a forged one.

#include <functional>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/keys.hpp"
#include "protocol/card.hpp"
#include "protocol/hello.hpp"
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

// What sealing a hello needs from the rest of the program.
struct HelloLookups {
  // The device book's entry of a device, pending ones included (its card).
  std::function<std::optional<protocol::Card>(std::string_view id)> known;
  // What this device's family shares with that device, if anything.
  std::function<std::optional<protocol::FamilyHello>(std::string_view id)> family;
};

// Seals {direct, family} (a HelloSealed) for the device of card `to`.
Result<HelloSeal> SealHelloWith(const protocol::Identity& own, const protocol::Card& to,
                                const std::optional<protocol::DirectInfo>& direct,
                                const std::optional<protocol::FamilyHello>& family);

// Seals the hello's private part for a device of the book with the family
// information the family gives for it. "control_forged" when the device is
// not in the book.
Result<HelloSeal> SealHello(const protocol::Identity& own, const HelloLookups& lookups,
                            std::string_view device_id, const std::optional<protocol::DirectInfo>& direct);

// Opens the private part of a hello from the device of card `from` (its
// book entry): the direct information and family information it carries,
// either of which may be absent. "control_forged" when the salt is not 32
// bytes, the seal does not open, the plaintext is not a HelloSealed, or the
// hello has no sealed part at all.
Result<protocol::HelloSealed> OpenHello(const protocol::Identity& own, const protocol::Card& from,
                                        const protocol::Hello& hello);

}  // namespace vumo::seal
