#pragma once
// The seals of a nearby exchange: an ephemeral X25519 key, the commitment to
// the initiator's share, the transcript of everything both sides said (and
// of the TLS session it ran over), the four-digit code both users compare,
// the session key and the purpose text of a send.
//
// The initiator commits before it sees the responder's share, so a machine in
// the middle cannot pick shares that make both codes match.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/hash.hpp"
#include "crypto/keys.hpp"
#include "protocol/card.hpp"

namespace vumo::seal {

inline constexpr std::string_view kNearbyLinkPurpose = "link";

// The fields in the order they are hashed.
struct NearbyTranscript {
  std::string purpose;
  protocol::Card initiator;
  protocol::Card responder;
  Bytes initiator_share;
  Bytes responder_share;
  Bytes initiator_nonce;
  Bytes responder_nonce;
  Bytes exporter;

  // The transcript hash; "field_too_long" when a field (or a card's
  // canonical form) exceeds its 2-byte length prefix.
  Result<crypto::Digest256> Hash() const;
  // Four decimal digits with leading zeros.
  Result<std::string> Code() const;
};

class NearbyKey {
 public:
  static NearbyKey New();
  const crypto::Key32& Share() const { return key_.public_key(); }
  // "nearby_share_invalid" for a share that is not 32 bytes or gives an
  // all-zero secret.
  Result<crypto::Digest256> SessionKey(ByteView other_share, const NearbyTranscript& transcript) const;

  // For tests: a key from a fixed private value.
  static Result<NearbyKey> FromPrivate(ByteView private_key);

 private:
  explicit NearbyKey(crypto::X25519Key key) : key_(std::move(key)) {}
  crypto::X25519Key key_;
};

// SHA-256 over the label, lp(share) and lp(nonce).
Result<crypto::Digest256> NearbyCommit(ByteView share, ByteView nonce);
// Compares in constant time; "nearby_commit_mismatch" otherwise.
Status CheckNearbyCommit(ByteView commitment, ByteView share, ByteView nonce);

struct NearbyFileRef {
  std::string_view name;
  std::int64_t size;
};

// "send:" and the hexadecimal SHA-256 over the label, the file count and each
// file's lp(name) and size; "field_too_long" for a name over 65,535 bytes.
Result<std::string> NearbySendPurpose(std::span<const NearbyFileRef> files);

// For any list of records with `name` and `size`, such as the wire record of
// a nearby manifest entry.
template <class Files>
requires requires(const Files& f) {
  f.begin()->name;
  f.begin()->size;
}
Result<std::string> NearbySendPurpose(const Files& files) {
  std::vector<NearbyFileRef> refs;
  refs.reserve(files.size());
  for (const auto& f : files) refs.push_back({std::string_view(f.name), static_cast<std::int64_t>(f.size)});
  return NearbySendPurpose(std::span<const NearbyFileRef>(refs));
}

}  // namespace vumo::seal
