#pragma once
// The message format of a session stream and its cutting into sealed
// frames, apart from any connection: the session connection (session.hpp)
// moves the frames these produce and consume.
//
// A message is a 4-byte big-endian length n, n bytes of compact JSON (the
// head) and the tail bytes, at most 11,534,336 bytes in all. It travels as
// chunk frames whose plaintext is a flag byte (1: more pieces follow, 0: the
// last piece) and a piece of at most 262,143 bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "seal/frames.hpp"

namespace vumo::seal {

inline constexpr std::size_t kSessionPieceMax = 262143;
inline constexpr std::size_t kSessionMessageMax = 11534336;
inline constexpr std::uint8_t kSessionLast = 0;
inline constexpr std::uint8_t kSessionMore = 1;

// One message before cutting, kept as its two parts so that a large tail is
// copied only into the frames.
struct SessionMessage {
  Bytes header;   // the length prefix and the head's JSON
  ByteView tail;  // the caller's bytes; must outlive the message

  std::size_t size() const { return header.size() + tail.size(); }
  // The whole message in one buffer (for tests and small messages).
  Bytes Joined() const;
};

// "session_message_too_big" beyond 11,534,336 bytes.
Result<SessionMessage> EncodeSessionMessage(std::string_view head_json, ByteView tail);
template <class Head>
requires(!std::is_convertible_v<const Head&, std::string_view>) Result<SessionMessage> EncodeSessionMessage(
    const Head& head, ByteView tail) {
  return EncodeSessionMessage(json::EncodeCompact(head), tail);
}

// The head's JSON text and the tail of a whole message; "session_frame_invalid"
// when it is shorter than its length prefix says.
Result<std::pair<std::string_view, ByteView>> SplitSessionMessage(ByteView message);

// Fills head from the message's head and returns the tail (a view of the
// message). "session_frame_invalid" for a wrong length prefix or a head that
// is not the record's JSON.
template <class Head>
Result<ByteView> DecodeSessionMessage(ByteView message, Head& head) {
  auto parts = SplitSessionMessage(message);
  if (!parts) return parts.error();
  auto v = json::Parse(parts->first, kSessionMessageMax);
  if (!v || !v->is_object() || !json::FromJson(*v, head).ok()) return Error("session_frame_invalid");
  return parts->second;
}

// Seals the pieces of one message into frames.
class SessionSealer {
 public:
  explicit SessionSealer(FrameSealer sealer) : sealer_(std::move(sealer)) {}

  // The frame of the piece of msg that starts at offset (a multiple of
  // 262,143 below msg.size()), built in buf; returns it and moves offset to
  // the next piece. The message is done when offset reaches msg.size().
  ByteView SealPiece(const SessionMessage& msg, std::size_t& offset, FrameBuffer& buf);

  std::uint64_t next_seq() const { return sealer_.next_seq(); }

 private:
  FrameSealer sealer_;
};

// Opens frames in sequence and assembles their pieces into messages.
class SessionAssembler {
 public:
  explicit SessionAssembler(FrameOpener opener) : opener_(std::move(opener)) {}

  // Opens one frame where it lies and adds its piece. Returns true when the
  // piece was the message's last: the message is then in message() until
  // the next Add. "session_frame_invalid" for a frame that does not open, a
  // trailer, an empty plaintext or a flag other than 0 and 1; "session_message_too_big" when the
  // message would grow beyond 11,534,336 bytes. After an error the stream is
  // out of step for good.
  Result<bool> Add(MutByteView frame);

  ByteView message() const { return ByteView(message_.data(), message_.size()); }
  // Hands out the completed message's tail, leaving the assembler ready for
  // the next message (the head has been decoded by then).
  Bytes TakeTail(std::size_t tail_size);

  std::uint64_t next_seq() const { return opener_.next_seq(); }

 private:
  FrameOpener opener_;
  Bytes message_;
  bool complete_ = false;
};

}  // namespace vumo::seal
