#pragma once
// The hello that devices exchange, and its sealed private part.

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "json/json.hpp"

namespace vumo::protocol {

// A device's direct-link information; absent while it does not listen.
struct DirectInfo {
  std::vector<std::string> addrs;         // private LAN addresses, IPv4 first; [] rather than null
  int port = 0;                           // first listening port
  int port2 = 0;                          // second listening port, 0 when none
  std::vector<std::string> public_addrs;  // observed and global IPv6 addresses

  friend bool operator==(const DirectInfo&, const DirectInfo&) = default;
};
VUMO_JSON_FIELDS(DirectInfo, json::F("addrs", &R::addrs, json::kEmptyArray), json::F("port", &R::port),
                 json::F("port2", &R::port2, json::kOmitEmpty),
                 json::F("public", &R::public_addrs, json::kOmitEmpty))

// What the sender's family shares with the addressee.
struct FamilyHello {
  std::string common;  // id of the family's common share
  std::string photos;  // id of the addressee's photo share

  friend bool operator==(const FamilyHello&, const FamilyHello&) = default;
};
VUMO_JSON_FIELDS(FamilyHello, json::F("common", &R::common, json::kOmitEmpty),
                 json::F("photos", &R::photos, json::kOmitEmpty))

struct Hello {
  std::vector<std::string> features;
  bool ask_reply = false;
  std::optional<DirectInfo> direct;  // only in a plain hello
  Bytes salt;                        // 32 bytes, only in a sealed hello
  Bytes sealed;                      // the sealed HelloSealed, only in a sealed hello

  friend bool operator==(const Hello&, const Hello&) = default;
};
VUMO_JSON_FIELDS(Hello, json::F("features", &R::features),
                 json::F("ask_reply", &R::ask_reply, json::kOmitEmpty),
                 json::F("direct", &R::direct, json::kOmitEmpty), json::F("salt", &R::salt, json::kOmitEmpty),
                 json::F("sealed", &R::sealed, json::kOmitEmpty))

// Plaintext of a sealed hello's private part.
struct HelloSealed {
  std::optional<DirectInfo> direct;
  std::optional<FamilyHello> family;

  friend bool operator==(const HelloSealed&, const HelloSealed&) = default;
};
VUMO_JSON_FIELDS(HelloSealed, json::F("direct", &R::direct, json::kOmitEmpty),
                 json::F("family", &R::family, json::kOmitEmpty))

}  // namespace vumo::protocol
