#pragma once
// The keys two devices share for one transfer, batch, sealed hello or
// session direction, and the seals of offered metadata and of control
// messages. Data frames are sealed by FrameSealer / FrameOpener (frames.hpp)
// under the data key.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/keys.hpp"
#include "seal/frames.hpp"

namespace vumo::seal {

inline constexpr std::size_t kSaltSize = 32;
// The smallest control seal: its nonce and tag.
inline constexpr std::size_t kControlOverhead = 12 + 16;

inline constexpr std::string_view kMetaLabel = "vumo-meta-v1";
inline constexpr std::string_view kDataLabel = "vumo-data-v1";
inline constexpr std::string_view kCtrlLabel = "vumo-ctrl-v1";

// Control kinds in use.
inline constexpr std::string_view kControlAck = "ack";
inline constexpr std::string_view kControlHello = "hello";

// 32 bytes from the secure random source. Every offer, batch and sealed
// hello draws a fresh one: the meta seal's fixed nonce relies on it.
crypto::Key32 NewSalt();

// Three AES-256-GCM keys. Immutable: the object holds only key bytes, so it
// may be shared by several tasks; the cipher contexts, which do change, live
// in the sealers and openers made from it (one per direction and task).
class TransferKeys {
 public:
  TransferKeys(const crypto::Key32& meta, const crypto::Key32& data, const crypto::Key32& ctrl);
  TransferKeys(const TransferKeys&) = default;
  TransferKeys& operator=(const TransferKeys&) = default;
  ~TransferKeys();

  const crypto::Key32& meta() const { return meta_; }
  const crypto::Key32& data() const { return data_; }
  const crypto::Key32& ctrl() const { return ctrl_; }

  // Ciphertext then tag, under the all-zero nonce with the additional data
  // "meta". One key set seals exactly one metadata plaintext.
  Bytes SealMeta(ByteView plain) const;
  // "frame_forged" when the seal does not authenticate.
  Result<Bytes> OpenMeta(ByteView sealed) const;

  // Random nonce, ciphertext, tag; the additional data binds the label, the
  // kind and the ref. A kind or ref over 65,535 bytes is "field_too_long".
  Result<Bytes> SealControl(std::string_view kind, std::string_view ref, ByteView plain) const;
  // "frame_forged" for input shorter than nonce and tag, or a seal that does
  // not authenticate under this kind and ref.
  Result<Bytes> OpenControl(std::string_view kind, std::string_view ref, ByteView sealed) const;

  // Data frames under the data key; the first frame uses first_seq.
  FrameSealer DataSealer(std::uint64_t first_seq = 0) const;
  FrameOpener DataOpener(std::uint64_t first_seq = 0) const;

 private:
  crypto::Key32 meta_;
  crypto::Key32 data_;
  crypto::Key32 ctrl_;
};

// Both devices reach the same keys for one direction by passing the ids in
// the same order, sender first: the sender with its own key and the
// receiver's public key, the receiver with its own key and the sender's.
// Swapping the ids gives the other direction's, independent keys. An
// unusable public key or an all-zero shared secret is returned as the key
// exchange reports it ("kx_invalid").
Result<TransferKeys> DeriveTransferKeys(const crypto::X25519Key& own, ByteView other_public, ByteView salt,
                                        std::string_view sender_id, std::string_view receiver_id);

}  // namespace vumo::seal
