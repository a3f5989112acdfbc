#pragma once
// Opening of a share session.

#include <string>

#include "base/bytes.hpp"
#include "json/json.hpp"

namespace vumo::protocol {

// Body of "share_open", from the browsing device to the owner of the shares.
struct ShareOpen {
  std::string session_id;  // id of the session and of its pipe
  Bytes salt;              // the opener's 32 random bytes, first half of the session salt
  bool stream = false;     // open the pipe as a stream of the multiplexed direct link

  friend bool operator==(const ShareOpen&, const ShareOpen&) = default;
};
VUMO_JSON_FIELDS(ShareOpen, json::F("session_id", &R::session_id), json::F("salt", &R::salt),
                 json::F("stream", &R::stream, json::kOmitEmpty))

}  // namespace vumo::protocol
