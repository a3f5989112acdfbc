#pragma once
// The local-network beacon and the frames of the nearby link and send.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"

namespace vumo::protocol {

// A beacon is one UDP datagram of at most this many bytes.
inline constexpr std::size_t kMaxBeaconBytes = 512;

// Exactly 16 characters, each a lower-case hexadecimal digit.
bool ValidNearbyID(std::string_view id);

struct NearbyBeacon {
  int v = 0;             // protocol version, 1
  std::string kind;      // "q" (who is there?) or "hi" (announcement)
  std::string id;        // the sender's nearby id
  std::string name;      // device name (announcements)
  int port = 0;          // direct TLS port (announcements)
  bool send = false;     // the sender accepts files now
  bool no_link = false;  // the sender does not accept linking now

  // Version 1, a valid nearby id, and either a query, or an announcement
  // with a valid device name and a port from 1 to 65535.
  bool Valid() const;

  friend bool operator==(const NearbyBeacon&, const NearbyBeacon&) = default;
};
VUMO_JSON_FIELDS(NearbyBeacon, json::F("v", &R::v), json::F("k", &R::kind), json::F("id", &R::id),
                 json::F("name", &R::name, json::kOmitEmpty), json::F("port", &R::port, json::kOmitEmpty),
                 json::F("send", &R::send, json::kOmitEmpty),
                 json::F("nolink", &R::no_link, json::kOmitEmpty))

// The datagram of a beacon; "message_too_large" beyond kMaxBeaconBytes.
Result<std::string> EncodeBeacon(const NearbyBeacon& b);
// Decodes a datagram; "message_too_large" beyond kMaxBeaconBytes. Validity
// is the caller's check (Valid).
Result<NearbyBeacon> DecodeBeacon(std::string_view datagram);

// One file of a nearby or one-time manifest.
struct NearbyFile {
  std::string name;
  std::int64_t size = 0;

  friend bool operator==(const NearbyFile&, const NearbyFile&) = default;
};
VUMO_JSON_FIELDS(NearbyFile, json::F("name", &R::name), json::F("size", &R::size))

// One text message of the nearby link or send exchange; every key but "t"
// is left out when empty.
struct NearbyFrame {
  std::string t;        // "request", "reply", "open", "tag", "paired", "file", "end", "done", "decline", ...
  int v = 0;            // protocol version in a request, 1
  std::string purpose;  // "link" or "send" in a request
  std::string to;       // nearby id of the addressed device
  std::optional<Card> card;
  std::string relay;  // the relay base URL the sender uses
  Bytes commit;       // 32-byte commitment
  Bytes share;        // 32-byte X25519 share
  Bytes nonce;        // 16-byte nonce
  Bytes tag;          // confirmation tag, or a file's SHA-256 in "end"
  std::string reason;
  std::string from;  // the sender's nearby id
  std::vector<NearbyFile> files;
  std::string name;  // name of the file that follows
  std::int64_t size = 0;

  friend bool operator==(const NearbyFrame&, const NearbyFrame&) = default;
};
VUMO_JSON_FIELDS(NearbyFrame, json::F("t", &R::t), json::F("v", &R::v, json::kOmitEmpty),
                 json::F("purpose", &R::purpose, json::kOmitEmpty), json::F("to", &R::to, json::kOmitEmpty),
                 json::F("card", &R::card, json::kOmitEmpty), json::F("relay", &R::relay, json::kOmitEmpty),
                 json::F("commit", &R::commit, json::kOmitEmpty),
                 json::F("share", &R::share, json::kOmitEmpty), json::F("nonce", &R::nonce, json::kOmitEmpty),
                 json::F("tag", &R::tag, json::kOmitEmpty), json::F("reason", &R::reason, json::kOmitEmpty),
                 json::F("from", &R::from, json::kOmitEmpty), json::F("files", &R::files, json::kOmitEmpty),
                 json::F("name", &R::name, json::kOmitEmpty), json::F("size", &R::size, json::kOmitEmpty))

}  // namespace vumo::protocol
