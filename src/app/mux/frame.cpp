/*
 * Writes and parses the 9-byte frame header: type at offset 0, id at 1, payload length at 5. The
 * encoders check no limits, so callers size the buffer and payload; FrameReader tests each length
 * before slicing.
 */
#include "app/mux/frame.hpp"

namespace vumo::app::mux {

void PutFrameHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t id, std::uint32_t length) {
  out[0] = type;
  PutU32BE(out + 1, id);
  PutU32BE(out + 5, length);
}

void PutFrameHeader(std::uint8_t* out, FrameType type, std::uint32_t id, std::uint32_t length) {
  PutFrameHeader(out, static_cast<std::uint8_t>(type), id, length);
}

Bytes EncodeFrame(std::uint8_t type, std::uint32_t id, ByteView payload) {
  Bytes out(kFrameHeader);
  PutFrameHeader(out.data(), type, id, static_cast<std::uint32_t>(payload.size()));
  Append(out, payload);
  return out;
}

Bytes WindowPayload(std::uint32_t grant) {
  Bytes out(4);
  PutU32BE(out.data(), grant);
  return out;
}

FrameReader::Step FrameReader::Next() {
  if (rest_.empty()) return Step::kEnd;
  if (rest_.size() < kFrameHeader) return Step::kMalformed;
  const std::uint32_t length = GetU32BE(rest_.data() + 5);
  // The header test above keeps the subtraction from wrapping. A malformed step leaves rest_ and
  // frame_ untouched, so another call gives the same answer.
  if (length > kMaxPayload || rest_.size() - kFrameHeader < length) return Step::kMalformed;
  frame_.type = rest_[0];
  frame_.id = GetU32BE(rest_.data() + 1);
  frame_.payload = rest_.subspan(kFrameHeader, length);
  rest_ = rest_.subspan(kFrameHeader + length);
  return Step::kFrame;
}

}  // namespace vumo::app::mux
