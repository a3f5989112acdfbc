#pragma once
// The public card of a device, its device id and the device-name rule.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "json/json.hpp"

namespace vumo::protocol {

// The 16-character device id of a 32-byte Ed25519 public key: unpadded
// lower-case base32 of the first 10 bytes of its SHA-256.
std::string DeviceID(ByteView sign_pub);

// True when the name is usable as a device name: not blank, no leading or
// trailing white space, valid UTF-8, at most 64 code points, no control
// characters (U+0000-U+001F, U+007F-U+009F).
bool ValidDeviceName(std::string_view name);

struct Card {
  std::string id;
  std::string name;
  Bytes sign_pub;
  Bytes kx_pub;

  // Each of id, name, sign_pub, kx_pub as a 2-byte big-endian length and
  // its bytes; covered by every confirmation tag and transcript. Empty for
  // a card with a field over 65,535 bytes (such a card is never valid).
  Bytes Canonical() const;
  // Both keys 32 bytes, the id exactly DeviceID(sign_pub), a valid name.
  bool Valid() const;

  friend bool operator==(const Card&, const Card&) = default;
};
VUMO_JSON_FIELDS(Card, json::F("id", &R::id), json::F("name", &R::name), json::F("sign_pub", &R::sign_pub),
                 json::F("kx_pub", &R::kx_pub))

}  // namespace vumo::protocol
