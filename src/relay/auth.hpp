#pragma once
// Checking the signed Authorization header of a relay request:
//   "Vumo <device id> <unix seconds> <base64url Ed25519 signature>"
// over "vumo-auth-v1\n<METHOD>\n<path>\n<seconds>".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::relay {

// How far a request's time may lie from the relay's clock, either way.
inline constexpr std::int64_t kAuthWindowSeconds = 300;

struct AuthClaim {
  std::string device_id;
  std::int64_t time = 0;
  Bytes signature;  // 64 bytes
};

// Splits a header value; "auth_invalid" when it is not of the expected form.
Result<AuthClaim> ParseAuthHeader(std::string_view value);

// The text that a request's signature covers.
std::string AuthText(std::string_view method, std::string_view path, std::int64_t time);

// True when the 16 characters are a device id's alphabet and length.
bool ValidDeviceIdText(std::string_view id);

// Checks a header against the signing key of the device it names.
// lookup(device id) gives that device's 32-byte public key, or nothing for a
// device the relay does not know. Errors (each the code devices read):
//   "auth_missing"   no header
//   "auth_invalid"   malformed header or a signature that does not verify
//   "device_unknown" the named device is not registered
//   "auth_expired"   the time lies outside the window around now
// The time is checked before the signature only for known devices, so that
// an unknown device never learns more than "device_unknown".
Result<std::string> VerifyAuth(std::string_view header, std::string_view method, std::string_view path,
                               std::int64_t now,
                               const std::function<std::optional<Bytes>(const std::string&)>& lookup);

}  // namespace vumo::relay
