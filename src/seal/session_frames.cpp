/*
 * Turns messages into sealed frames and back without touching a connection. The encoder builds a
 * length prefix and head beside a borrowed tail, and the sealer copies both, piece by piece, into
 * a frame buffer. The assembler opens frames in the same order and collects the plaintext, from
 * which the head is split off and the tail taken.
 */
#include "seal/session_frames.hpp"

#include <algorithm>
#include <cstring>

namespace vumo::seal {

Bytes SessionMessage::Joined() const {
  Bytes out = header;
  Append(out, tail);
  return out;
}

Result<SessionMessage> EncodeSessionMessage(std::string_view head_json, ByteView tail) {
  if (4 + head_json.size() + tail.size() > kSessionMessageMax) return Error("session_message_too_big");
  SessionMessage msg;
  msg.header.resize(4 + head_json.size());
  PutU32BE(msg.header.data(), static_cast<std::uint32_t>(head_json.size()));
  if (!head_json.empty()) std::memcpy(msg.header.data() + 4, head_json.data(), head_json.size());
  msg.tail = tail;
  return msg;
}

Result<std::pair<std::string_view, ByteView>> SplitSessionMessage(ByteView message) {
  if (message.size() < 4) return Error("session_frame_invalid");
  std::uint32_t n = GetU32BE(message.data());
  // The size is at least 4 here, so the subtraction cannot wrap, whereas 4 + n in 32 bits would: a
  // prefix of 0xffffffff would give 3.
  if (n > message.size() - 4) return Error("session_frame_invalid");
  return std::pair{AsChars(message.subspan(4, n)), message.subspan(4 + n)};
}

ByteView SessionSealer::SealPiece(const SessionMessage& msg, std::size_t& offset, FrameBuffer& buf) {
  std::size_t n = std::min(kSessionPieceMax, msg.size() - offset);
  buf.resize(1 + 1 + n + crypto::kGcmTagSize);
  std::uint8_t* out = buf.data() + 2;
  // Gather the piece from the header and the tail.
  std::size_t pos = offset;
  std::size_t left = n;
  // With a 6-byte header and a 262,140-byte tail, the first piece takes 6 header bytes and 262,137
  // of the tail. The second starts at 262,143, past the header, and takes the tail from 262,137.
  if (pos < msg.header.size()) {
    std::size_t k = std::min(left, msg.header.size() - pos);
    std::memcpy(out, msg.header.data() + pos, k);
    out += k;
    pos += k;
    left -= k;
  }
  if (left > 0) std::memcpy(out, msg.tail.data() + (pos - msg.header.size()), left);
  offset += n;
  // offset already points past this piece, so a message of exactly 262,143 bytes is flagged last
  // at once, with no empty piece after it.
  buf[1] = offset < msg.size() ? kSessionMore : kSessionLast;
  // The frame is within bounds by construction.
  (void)sealer_.SealInPlace(kFrameChunk, MutByteView(buf.data(), buf.size()));
  return ByteView(buf.data(), buf.size());
}

Result<bool> SessionAssembler::Add(MutByteView frame) {
  // A completed message stays readable after Add returns and is dropped only here, even if its
  // tail was never taken.
  if (complete_) {
    message_.clear();
    complete_ = false;
  }
  auto opened = opener_.OpenInPlace(frame);
  // A flag is "last" or "more"; anything else is no piece of a message.
  if (!opened || opened->trailer() || opened->plain.empty() || opened->plain[0] > kSessionMore) {
    return Error("session_frame_invalid");
  }
  ByteView piece = ByteView(opened->plain).subspan(1);
  if (message_.size() + piece.size() > kSessionMessageMax) return Error("session_message_too_big");
  Append(message_, piece);
  complete_ = opened->plain[0] == kSessionLast;
  return complete_;
}

Bytes SessionAssembler::TakeTail(std::size_t tail_size) {
  Bytes tail;
  if (tail_size <= message_.size()) {
    // Erasing the front shifts the tail down within the buffer, which the swap then hands over
    // without a second copy. Views into the message are stale from here on.
    message_.erase(message_.begin(), message_.end() - static_cast<std::ptrdiff_t>(tail_size));
    tail.swap(message_);
  }
  message_.clear();
  complete_ = false;
  return tail;
}

}  // namespace vumo::seal
