#pragma once
// Messages of the direct-link handshake and of the direct-pipe agreement.

#include <string>

#include "base/bytes.hpp"
#include "json/json.hpp"

namespace vumo::protocol {

// Accepting device to dialer.
struct DirectChallenge {
  Bytes nonce;  // 32 random bytes

  friend bool operator==(const DirectChallenge&, const DirectChallenge&) = default;
};
VUMO_JSON_FIELDS(DirectChallenge, json::F("nonce", &R::nonce))

// Dialer to accepting device.
struct DirectClaim {
  std::string from;  // the dialer's device id
  std::string to;    // the acceptor's device id
  std::string pipe;
  std::string role;  // "send" or "recv": the dialer's role on the pipe
  Bytes nonce;       // 32 random bytes
  Bytes sig;         // 64-byte Ed25519 signature

  friend bool operator==(const DirectClaim&, const DirectClaim&) = default;
};
VUMO_JSON_FIELDS(DirectClaim, json::F("from", &R::from), json::F("to", &R::to), json::F("pipe", &R::pipe),
                 json::F("role", &R::role), json::F("nonce", &R::nonce), json::F("sig", &R::sig))

// Acceptor to dialer.
struct DirectProof {
  Bytes sig;  // 64-byte Ed25519 signature

  friend bool operator==(const DirectProof&, const DirectProof&) = default;
};
VUMO_JSON_FIELDS(DirectProof, json::F("sig", &R::sig))

// The sending side's choice whether to use this connection for the pipe.
struct DirectUse {
  bool use = false;

  friend bool operator==(const DirectUse&, const DirectUse&) = default;
};
VUMO_JSON_FIELDS(DirectUse, json::F("use", &R::use))

// The receiving side's agreement.
struct DirectVerdict {
  bool ok = false;

  friend bool operator==(const DirectVerdict&, const DirectVerdict&) = default;
};
VUMO_JSON_FIELDS(DirectVerdict, json::F("ok", &R::ok))

}  // namespace vumo::protocol
