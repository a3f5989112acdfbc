#pragma once
// Envelopes as the relay reads and writes them. The relay checks a whole
// message as JSON and takes its type and addressee, but keeps the body as
// the bytes that came: what it forwards is the sender's body, byte for byte,
// so a forwarded envelope is never larger than the one sent plus the stamp.
// Pure functions over text, so that they can be fed any input on their own.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"

namespace vumo::relay {

struct RawEnvelope {
  std::string type;
  std::string to;
  // The body's JSON text exactly as sent; empty when the body is absent or null.
  std::string_view body;
};

// Reads one control-channel message: a JSON object of at most max_bytes,
// nested no deeper than max_depth (the devices' own reader limit). Unknown
// keys are ignored, a repeated key counts with its last value, "from" is
// read and dropped. Errors: "json_too_large", "json_too_deep",
// "json_invalid" (not JSON, not an object, or a type, to or from that is
// neither a text nor null).
Result<RawEnvelope> ScanEnvelope(std::string_view text, std::size_t max_bytes,
                                 int max_depth = json::kDefaultMaxDepth);

// The envelope as the relay delivers it: {"type":..,"from":..,"body":..},
// "from" left out when empty, "body" when it has no text. `body` must be
// JSON text (a scanned body, or one the relay wrote).
std::string StampEnvelope(std::string_view type, std::string_view from, std::string_view body);

// The body of an "undeliverable" notice: {"type":..,"to":..,"body":..}.
std::string UndeliverableBody(std::string_view type, std::string_view to, std::string_view body);

}  // namespace vumo::relay
