#pragma once
// "ui.json" in the data root: how later launches find the serving instance
// (its loopback address) and prove themselves to it (the UI token).

#include <optional>
#include <string>

#include "base/error.hpp"
#include "json/json.hpp"

namespace vumo::cmd {

inline constexpr const char* kUIInfoFile = "ui.json";

struct UIInfo {
  std::string addr;   // host:port of the serving instance's listener
  std::string token;  // the UI token, 48 lower-case hex digits when drawn here

  friend bool operator==(const UIInfo&, const UIInfo&) = default;
};
VUMO_JSON_FIELDS(UIInfo, json::F("addr", &R::addr), json::F("token", &R::token))

// The file's content when it can be read, parses as that object and has a
// token; nullopt otherwise (the address may still be empty).
std::optional<UIInfo> readUIInfo(const std::string& root);

// Writes the compact object in place (no temporary file) with mode 0600. A
// file left wider by something else is narrowed too: it holds a secret.
Status writeUIInfo(const std::string& root, const UIInfo& info);

// A fresh UI token: 24 bytes of the secure random source in lower-case hex.
std::string newToken();

}  // namespace vumo::cmd
