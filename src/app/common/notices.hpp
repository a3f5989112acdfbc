#pragma once
// A notice: a short user-facing event (a received file, a newly linked
// device) kept by the change bus and shown by the interface.

#include <string>

#include "json/json.hpp"

namespace vumo::app {

// How many notices the bus keeps; older ones are dropped.
inline constexpr std::size_t kNoticesKept = 20;

struct Notice {
  // "paired", "pair_pending", "invite_linked", "received", "sent", "failed" or "clipboard".
  std::string kind;
  // The variable part shown, usually a device or file name.
  std::string text;
  // The id the notice refers to: the job id for "received", "sent" and
  // "failed", the device id for the others.
  std::string ref;

  friend bool operator==(const Notice&, const Notice&) = default;
};

VUMO_JSON_FIELDS(Notice, json::F("kind", &R::kind), json::F("text", &R::text),
                 json::F("ref", &R::ref, json::kOmitEmpty))

}  // namespace vumo::app
