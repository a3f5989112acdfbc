#include "seal/frames.hpp"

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
  // The plaintext may be a view of buf itself; copy it before a growth
  // could move the storage, and with memmove since the ranges may overlap.
  if (buf.capacity() < plain.size() + kFrameOverhead && !plain.empty() && plain.data() >= buf.data() &&
      plain.data() < buf.data() + buf.capacity()) {
    FrameBuffer grown;
    grown.reserve(plain.size() + kFrameOverhead);
    grown.resize(plain.size() + kFrameOverhead);
    std::memcpy(grown.data() + 1, plain.data(), plain.size());
    buf.swap(grown);
  } else {
    buf.resize(plain.size() + kFrameOverhead);
    if (!plain.empty() && plain.data() != buf.data() + 1)
      std::memmove(buf.data() + 1, plain.data(), plain.size());
  }
  VUMO_TRY_STATUS(SealInPlace(kind, MutByteView(buf.data(), buf.size())));
  return ByteView(buf.data(), buf.size());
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

Result<OpenedFrame> FrameOpener::OpenAt(std::uint8_t kind, MutByteView plain, const crypto::GcmTag& tag) {
  if (!aead_.Open(CounterNonce(next_), ByteView(&kind, 1), plain, tag)) return Error("frame_forged");
  ++next_;
  return OpenedFrame{kind, plain};
}

Result<OpenedFrame> FrameOpener::OpenInPlace(MutByteView frame) {
  VUMO_TRY_STATUS(Check(frame));
  std::size_t n = frame.size() - kFrameOverhead;
  crypto::GcmTag tag;
  std::memcpy(tag.data(), frame.data() + 1 + n, tag.size());
  return OpenAt(frame[0], frame.subspan(1, n), tag);
}

Result<OpenedFrame> FrameOpener::OpenFrame(ByteView frame, FrameBuffer& buf) {
  VUMO_TRY_STATUS(Check(frame));
  std::size_t n = frame.size() - kFrameOverhead;
  buf.resize(n);
  if (n > 0) std::memcpy(buf.data(), frame.data() + 1, n);
  crypto::GcmTag tag;
  std::memcpy(tag.data(), frame.data() + 1 + n, tag.size());
  return OpenAt(frame[0], MutByteView(buf.data(), n), tag);
}

}  // namespace vumo::seal
