#pragma once
// The control frame of the one-time channel.

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "json/json.hpp"
#include "protocol/nearby.hpp"

namespace vumo::protocol {

// Plaintext of a control frame; members at their zero value are left out
// (an "accept" of file 0 at offset 0 is just {"t":"accept"}).
struct OnceFrame {
  std::string t;  // "manifest", "accept", "end", "done", "bye", "stop", "ping", "paired", "link", ...
  std::vector<NearbyFile> files;  // the manifest
  std::int64_t index = 0;         // index of a file in the manifest
  std::int64_t offset = 0;        // byte offset in that file
  Bytes sha256;                   // 32-byte SHA-256 of a file
  std::string reason;             // failure code of a "stop"

  friend bool operator==(const OnceFrame&, const OnceFrame&) = default;
};
VUMO_JSON_FIELDS(OnceFrame, json::F("t", &R::t), json::F("files", &R::files, json::kOmitEmpty),
                 json::F("index", &R::index, json::kOmitEmpty),
                 json::F("offset", &R::offset, json::kOmitEmpty),
                 json::F("sha256", &R::sha256, json::kOmitEmpty),
                 json::F("reason", &R::reason, json::kOmitEmpty))

}  // namespace vumo::protocol
