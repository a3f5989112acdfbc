#pragma once
// The long-term identity of this device: an Ed25519 signing key (its public
// half names the device) and an X25519 key from which every seal between two
// devices is derived. Immutable once made, so any thread may read it and sign
// with it at the same time.

#include <chrono>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/keys.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"

namespace vumo::protocol {

// The stored form of an identity, the whole content of "identity.json".
struct IdentitySeeds {
  Bytes sign;  // the 32-byte Ed25519 seed
  Bytes kx;    // the 32-byte X25519 private key
};
VUMO_JSON_FIELDS(IdentitySeeds, json::F("sign", &R::sign), json::F("kx", &R::kx))

inline constexpr std::string_view kAuthLabel = "vumo-auth-v1";

class Identity {
 public:
  const crypto::Ed25519Key& SignKey() const { return sign_; }
  const crypto::X25519Key& KxKey() const { return kx_; }

  // The device id, derived from the signing key.
  const std::string& ID() const { return id_; }
  // The 32-byte Ed25519 public key.
  Bytes SignPub() const;
  // This device's card under the given name (not validated here).
  ::vumo::protocol::Card Card(std::string name) const;
  // What "identity.json" stores: both private seeds. Never log it.
  IdentitySeeds Seeds() const;

  // The value of the Authorization header of one relay request: "Vumo <id>
  // <t> <sig>", where sig is the unpadded base64url Ed25519 signature of
  // "vumo-auth-v1\n<method>\n<path>\n<t>" and t is now in whole Unix
  // seconds. method is upper case; path has no query part.
  std::string AuthHeader(std::string_view method, std::string_view path,
                         std::chrono::system_clock::time_point now) const;

 private:
  friend Result<Identity> NewIdentity();
  friend Result<Identity> IdentityFromSeeds(ByteView sign, ByteView kx);
  Identity(crypto::Ed25519Key sign, crypto::X25519Key kx);

  crypto::Ed25519Key sign_;
  crypto::X25519Key kx_;
  std::string id_;
};

// A fresh identity from the secure random source.
Result<Identity> NewIdentity();
// Rebuilds an identity from its stored seeds; "identity_invalid" unless
// both are exactly 32 bytes and usable keys.
Result<Identity> IdentityFromSeeds(ByteView sign, ByteView kx);

// The text under the Authorization signature (exposed for the relay's
// verifier and for tests).
std::string AuthSignedText(std::string_view method, std::string_view path, long long unix_seconds);

}  // namespace vumo::protocol
