#pragma once
// Sealed frames: one kind byte, then AES-256-GCM ciphertext and tag. The
// nonce is four zero bytes and the frame's sequence number (8 bytes, big
// endian); the additional data is the kind byte. Sequence numbers are never
// sent: both ends count them, so a lost, repeated or reordered frame fails
// to open. Transfers, the session stream and the one-time channel share this
// layout.
//
// The per-frame path seals and opens in place in a buffer the caller reuses:
// a sealer or opener keeps one cipher context (the key schedule) and sets
// only the nonce per frame; nothing is allocated or zero-filled per frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/aead.hpp"
#include "crypto/hash.hpp"

namespace vumo::seal {

inline constexpr std::uint8_t kFrameChunk = 0;
inline constexpr std::uint8_t kFrameTrailer = 1;

// Kind byte and tag.
inline constexpr std::size_t kFrameOverhead = 1 + crypto::kGcmTagSize;
inline constexpr std::size_t kFrameMinSize = kFrameOverhead;
inline constexpr std::size_t kFrameMaxSize = 262208;
inline constexpr std::size_t kFrameMaxPlain = kFrameMaxSize - kFrameOverhead;
// The transfer engine's chunk: a full chunk frame is 262,161 bytes.
inline constexpr std::size_t kChunkSize = 262144;
inline constexpr std::size_t kTrailerPlainSize = 8 + 32;
inline constexpr std::size_t kTrailerFrameSize = kTrailerPlainSize + kFrameOverhead;

// An allocator whose value-less construct leaves bytes uninitialised, so a
// frame buffer can grow to the next frame's size without a zero-fill.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}  // NOLINT(implicit)

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A reusable frame buffer: resize() within its capacity costs nothing.
using FrameBuffer = std::vector<std::uint8_t, NoInitAllocator<std::uint8_t>>;

// Four zero bytes, then n as 8 bytes big endian.
crypto::GcmNonce CounterNonce(std::uint64_t n);

// Seals frames with consecutive sequence numbers. Not thread-safe: a writer
// that shares one among tasks holds a lock around the seal and its write.
class FrameSealer {
 public:
  // key: 32 bytes, else "key_invalid".
  static Result<FrameSealer> New(ByteView key, std::uint64_t next_seq = 0);
  FrameSealer(crypto::AesGcm aead, std::uint64_t next_seq) : aead_(std::move(aead)), next_(next_seq) {}

  // The sequence number the next frame will use.
  std::uint64_t next_seq() const { return next_; }

  // Seals in place: frame[0] receives the kind, frame[1, size - 16) holds the
  // plaintext and becomes its ciphertext, the last 16 bytes receive the tag.
  // A frame shorter than 17 or longer than 262,208 bytes is "frame_invalid"
  // and uses no sequence number.
  Status SealInPlace(std::uint8_t kind, MutByteView frame);

  // Builds the frame of plain in buf (its storage is reused when its
  // capacity suffices) and returns it as a view of buf. Plaintext held
  // elsewhere is encrypted straight into the frame and left as it is (it
  // may be hashed meanwhile); plaintext already at buf.data() + 1 is sealed
  // in place.
  Result<ByteView> Seal(std::uint8_t kind, ByteView plain, FrameBuffer& buf);
  Result<ByteView> SealChunk(ByteView plain, FrameBuffer& buf) { return Seal(kFrameChunk, plain, buf); }

  // The 57-byte trailer: the file size (8 bytes, big endian) and the file's
  // SHA-256.
  std::array<std::uint8_t, kTrailerFrameSize> SealTrailer(std::uint64_t size,
                                                          const crypto::Digest256& sha256);

 private:
  crypto::AesGcm aead_;
  std::uint64_t next_;
};

struct OpenedFrame {
  std::uint8_t kind = 0;
  MutByteView plain;  // inside the caller's buffer
  bool trailer() const { return kind == kFrameTrailer; }
};

struct Trailer {
  std::uint64_t size = 0;
  crypto::Digest256 sha256{};
};
// The size and digest of a trailer's plaintext; "frame_invalid" unless it
// has 40 bytes.
Result<Trailer> ParseTrailer(ByteView plain);

// Opens frames with consecutive sequence numbers. A failure uses no sequence
// number; callers treat it as the end of the stream. One reader per opener.
class FrameOpener {
 public:
  // max_kind: the highest kind byte the stream uses (chunk and trailer, or
  // the one-time channel's data and control).
  static Result<FrameOpener> New(ByteView key, std::uint64_t next_seq = 0,
                                 std::uint8_t max_kind = kFrameTrailer);
  FrameOpener(crypto::AesGcm aead, std::uint64_t next_seq, std::uint8_t max_kind = kFrameTrailer)
      : aead_(std::move(aead)), next_(next_seq), max_kind_(max_kind) {}

  std::uint64_t next_seq() const { return next_; }

  // Opens a frame where it lies; the plaintext is frame[1, size - 16).
  // "frame_invalid" for a frame shorter than 17 or longer than 262,208 bytes
  // or with a kind above max_kind; "frame_forged" when it does not
  // authenticate (its bytes are then garbage).
  Result<OpenedFrame> OpenInPlace(MutByteView frame);

  // Opens a frame that stays untouched, decrypting it straight to the start
  // of buf (its storage is reused when its capacity suffices).
  Result<OpenedFrame> OpenFrame(ByteView frame, FrameBuffer& buf);

 private:
  Status Check(ByteView frame) const;
  Result<OpenedFrame> OpenAt(std::uint8_t kind, ByteView sealed, MutByteView plain,
                             const crypto::GcmTag& tag);

  crypto::AesGcm aead_;
  std::uint64_t next_;
  std::uint8_t max_kind_;
};

}  // namespace vumo::seal
