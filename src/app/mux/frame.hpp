#pragma once
// The frames of a multiplexed link. One binary message of the link carries
// one or more whole frames back to back, never part of one. A frame is a
// 9-byte header (type, stream id, payload length; big-endian) and its
// payload.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace vumo::app::mux {

enum class FrameType : std::uint8_t {
  kOpen = 1,    // empty: a stream is opened with this id
  kData = 2,    // 1 to 65,536 bytes of stream data
  kWindow = 3,  // 4 bytes: send credit granted, big-endian
  kClose = 4,   // empty: the sender closed its end
  kReset = 5,   // empty: the open or a data frame was refused
};

inline constexpr std::size_t kFrameHeader = 9;
inline constexpr std::uint32_t kMaxPayload = 65536;

// Session limits.
inline constexpr std::size_t kMaxStreams = 1024;
inline constexpr std::size_t kWriteBlockLevel = 524288;  // senders wait at this level and above
inline constexpr std::size_t kWriteBufferCapacity = kWriteBlockLevel + kMaxPayload + kFrameHeader;
// The largest message a link carries (the carrier's read limit).
inline constexpr std::size_t kMaxLinkMessage = kWriteBufferCapacity;
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kPingInterval{20};
inline constexpr std::chrono::seconds kPingTimeout{15};

// Stream limits and flow control.
inline constexpr std::size_t kPieceBytes = 65536;          // one receive buffer
inline constexpr std::int64_t kInitialCredit = 4194304;    // also the most credit a stream holds
inline constexpr std::int64_t kWindowThreshold = 2097152;  // read this much, then grant it
inline constexpr std::int64_t kMaxStreamQueue = 4194304;   // received, not yet read, per stream
inline constexpr std::int64_t kMaxLinkQueue = 67108864;    // the same, all streams of a link
inline constexpr std::size_t kMaxDataFrame = 65536;
inline constexpr std::size_t kHoldSize = 4096;  // writes of exactly this size are coalesced
inline constexpr std::size_t kHoldMax = 65536;  // most bytes held before a flush
inline constexpr std::chrono::milliseconds kHoldDelay{1};

// Error codes.
inline constexpr std::string_view kMuxClosed = "direct_mux_closed";
inline constexpr std::string_view kMuxFull = "direct_mux_full";
inline constexpr std::string_view kMuxFlow = "direct_mux_flow";
// A stream used after its own Close (the closed-connection error).
inline constexpr std::string_view kStreamClosed = "stream_closed";
// A write to a stream whose other side has closed (the closed-pipe error).
inline constexpr std::string_view kStreamBroken = "stream_broken";

// The address of every stream and of the incoming-stream listener.
struct MuxAddr {
  static constexpr std::string_view network() { return "directmux"; }
  static constexpr std::string_view str() { return "directmux"; }
};

void PutFrameHeader(std::uint8_t* out, FrameType type, std::uint32_t id, std::uint32_t length);
void PutFrameHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t id, std::uint32_t length);
// A whole frame: header and payload.
Bytes EncodeFrame(std::uint8_t type, std::uint32_t id, ByteView payload = {});
inline Bytes EncodeFrame(FrameType type, std::uint32_t id, ByteView payload = {}) {
  return EncodeFrame(static_cast<std::uint8_t>(type), id, payload);
}
// A window frame's payload.
Bytes WindowPayload(std::uint32_t grant);

struct Frame {
  std::uint8_t type = 0;  // any value: unknown types are the caller's to ignore
  std::uint32_t id = 0;
  ByteView payload;  // points into the message
};

// Walks one message frame by frame, in place.
class FrameReader {
 public:
  enum class Step {
    kFrame,      // `frame()` holds the next whole frame
    kEnd,        // every byte of the message was a whole frame
    kMalformed,  // a header cut short, a length above 65,536 or a truncated payload
  };

  explicit FrameReader(ByteView message) : rest_(message) {}
  Step Next();
  const Frame& frame() const { return frame_; }

 private:
  ByteView rest_;
  Frame frame_;
};

}  // namespace vumo::app::mux
