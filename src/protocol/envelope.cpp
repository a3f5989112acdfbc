/*
 * Builds envelopes and converts them to and from JSON text under a byte limit, which the encoder
 * checks on the finished text and the decoder hands to the JSON parser.
 */
#include "protocol/envelope.hpp"

namespace vumo::protocol {

Envelope NewEnvelope(std::string type, std::string to) {
  Envelope e;
  e.type = std::move(type);
  e.to = std::move(to);
  return e;
}

Result<std::string> EncodeEnvelope(const Envelope& e, std::size_t max_bytes) {
  std::string text = json::EncodeCompact(e);
  // A text of exactly max_bytes still passes.
  if (text.size() > max_bytes) {
    return Error("message_too_large", "envelope \"" + e.type + "\" of " + std::to_string(text.size()) +
                                          " bytes, limit " + std::to_string(max_bytes));
  }
  return text;
}

Result<Envelope> DecodeEnvelope(std::string_view text, std::size_t max_bytes) {
  return json::Decode<Envelope>(text, max_bytes);
}

}  // namespace vumo::protocol
