#include "seal/frames.hpp"

#include <algorithm>
#include <cstring>

namespace vumo::seal {

crypto::GcmNonce CounterNonce(std::uint64_t n) {
  crypto::GcmNonce nonce{};
  PutU64BE(nonce.data() + 4, n);
  return nonce;
}

Result<FrameSealer> FrameSealer::New(ByteView key, std::uint64_t next_seq) {
  auto aead = crypto::AesGcm::New(key);
  if (!aead) return aead.error();
  return FrameSealer(std::move(*aead), next_seq);
}

Status FrameSealer::SealInPlace(std::uint8_t kind, MutByteView frame) {
  if (frame.size() < kFrameMinSize || frame.size() > kFrameMaxSize) return Error("frame_invalid");
  frame[0] = kind;
  std::size_t n = frame.size() - kFrameOverhead;
  crypto::GcmTag tag;
  aead_.Seal(CounterNonce(next_), ByteView(frame.data(), 1), frame.subspan(1, n), tag);
  std::memcpy(frame.data() + 1 + n, tag.data(), tag.size());
  ++next_;
  return Ok();
}

Result<ByteView> FrameSealer::Seal(std::uint8_t kind, ByteView plain, FrameBuffer& buf) {
  if (plain.size() > kFrameMaxPlain) return Error("frame_invalid");
  const std::size_t size = plain.size() + kFrameOverhead;
  const bool inside =
      !plain.empty() && plain.data() >= buf.data() && plain.data() < buf.data() + buf.capacity();
  if (inside && plain.data() == buf.data() + 1 && buf.capacity() >= size) {
    // Already where the frame's body goes: sealed in place.
    buf.resize(size);
    VUMO_TRY_STATUS(SealInPlace(kind, MutByteView(buf.data(), size)));
    return ByteView(buf.data(), size);
  }
  if (inside) {
    // The plaintext is a view of buf itself: move it into place (a growth
    // would move the storage), then seal in place.
    FrameBuffer grown;
    grown.reserve(std::max(size, buf.capacity()));
    grown.resize(size);
    std::memcpy(grown.data() + 1, plain.data(), plain.size());
    buf.swap(grown);
    VUMO_TRY_STATUS(SealInPlace(kind, MutByteView(buf.data(), size)));
    return ByteView(buf.data(), size);
  }
  // Sealed straight from where the plaintext lies into the frame's body:
  // no copy of the plaintext, which would land one byte off alignment.
  buf.resize(size);
  buf[0] = kind;
  crypto::GcmTag tag;
  aead_.SealTo(CounterNonce(next_), ByteView(buf.data(), 1), plain, MutByteView(buf.data() + 1, plain.size()),
               tag);
  std::memcpy(buf.data() + 1 + plain.size(), tag.data(), tag.size());
  ++next_;
  return ByteView(buf.data(), size);
}

std::array<std::uint8_t, kTrailerFrameSize> FrameSealer::SealTrailer(std::uint64_t size,
                                                                     const crypto::Digest256& sha256) {
  std::array<std::uint8_t, kTrailerFrameSize> frame;
  PutU64BE(frame.data() + 1, size);
  std::memcpy(frame.data() + 9, sha256.data(), sha256.size());
  // The size is fixed and within bounds, so sealing cannot fail.
  (void)SealInPlace(kFrameTrailer, frame);
  return frame;
}

Result<Trailer> ParseTrailer(ByteView plain) {
  if (plain.size() != kTrailerPlainSize) return Error("frame_invalid");
  Trailer t;
  t.size = GetU64BE(plain.data());
  std::memcpy(t.sha256.data(), plain.data() + 8, t.sha256.size());
  return t;
}

Result<FrameOpener> FrameOpener::New(ByteView key, std::uint64_t next_seq, std::uint8_t max_kind) {
  auto aead = crypto::AesGcm::New(key);
  if (!aead) return aead.error();
  return FrameOpener(std::move(*aead), next_seq, max_kind);
}

Status FrameOpener::Check(ByteView frame) const {
  if (frame.size() < kFrameMinSize || frame.size() > kFrameMaxSize || frame[0] > max_kind_) {
    return Error("frame_invalid");
  }
  return Ok();
}

Result<OpenedFrame> FrameOpener::OpenAt(std::uint8_t kind, ByteView sealed, MutByteView plain,
                                        const crypto::GcmTag& tag) {
  if (!aead_.OpenTo(CounterNonce(next_), ByteView(&kind, 1), sealed, plain, tag))
    return Error("frame_forged");
  ++next_;
  return OpenedFrame{kind, plain};
}

Result<OpenedFrame> FrameOpener::OpenInPlace(MutByteView frame) {
  VUMO_TRY_STATUS(Check(frame));
  std::size_t n = frame.size() - kFrameOverhead;
  crypto::GcmTag tag;
  std::memcpy(tag.data(), frame.data() + 1 + n, tag.size());
  return OpenAt(frame[0], frame.subspan(1, n), frame.subspan(1, n), tag);
}

Result<OpenedFrame> FrameOpener::OpenFrame(ByteView frame, FrameBuffer& buf) {
  VUMO_TRY_STATUS(Check(frame));
  std::size_t n = frame.size() - kFrameOverhead;
  crypto::GcmTag tag;
  std::memcpy(tag.data(), frame.data() + 1 + n, tag.size());
  const std::uint8_t kind = frame[0];
  const bool overlaps =
      frame.data() < buf.data() + buf.capacity() && buf.data() < frame.data() + frame.size();
  if (overlaps) {
    // A frame that lies in buf itself is moved to the front first.
    std::memmove(buf.data(), frame.data() + 1, n);
    buf.resize(n);
    return OpenAt(kind, ByteView(buf.data(), n), MutByteView(buf.data(), n), tag);
  }
  // Opened straight from the message into buf, without copying the
  // ciphertext there first.
  buf.resize(n);
  return OpenAt(kind, frame.subspan(1, n), MutByteView(buf.data(), n), tag);
}

}  // namespace vumo::seal
