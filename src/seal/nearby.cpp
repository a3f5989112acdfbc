/*
 * Computes the hashes that tie a nearby exchange together: commitment, transcript, comparison
 * code, session key and send purpose. The transcript hash is the centre: Code shortens it to four
 * digits and SessionKey mixes it with the X25519 secret, so devices that saw different exchanges
 * get different keys. Variable-length inputs are length-prefixed, and one too long for its prefix
 * ends the computation with an error.
 */
#include "seal/nearby.hpp"

#include <cstdio>
#include <limits>

#include "crypto/encoding.hpp"

namespace vumo::seal {
namespace {

// Each hash starts with its own label, so a digest made for one use does not serve as another.
// Both devices must use the same labels.
constexpr std::string_view kCommitLabel = "vumo-nearby-commit-v1";
constexpr std::string_view kTranscriptLabel = "vumo-nearby-transcript-v1";
constexpr std::string_view kCodeLabel = "vumo-nearby-code-v1";
constexpr std::string_view kSessionLabel = "vumo-nearby-session-v1";
constexpr std::string_view kFilesLabel = "vumo-nearby-files-v1";

}  // namespace

Result<crypto::Digest256> NearbyTranscript::Hash() const {
  // An empty canonical form is a card with an over-long field, never valid.
  const Bytes initiator_card = initiator.Canonical();
  const Bytes responder_card = responder.Canonical();
  if (initiator_card.empty() || responder_card.empty()) return Error("field_too_long");
  Bytes buf;
  Append(buf, kTranscriptLabel);
  // Both devices must fill and hash these in the same order, by role and not as "own" and "other".
  for (ByteView field : {AsBytes(purpose), ByteView(initiator_card), ByteView(responder_card),
                         ByteView(initiator_share), ByteView(responder_share), ByteView(initiator_nonce),
                         ByteView(responder_nonce), ByteView(exporter)}) {
    VUMO_TRY_STATUS(crypto::AppendLp(buf, field));
  }
  return crypto::Sha256Digest(buf);
}

Result<std::string> NearbyTranscript::Code() const {
  auto hash = Hash();
  if (!hash.ok()) return hash.error();
  crypto::Sha256 h;
  h.Update(kCodeLabel);
  h.Update(*hash);
  auto digest = h.Final();
  char text[8];
  // The first four digest bytes are read as a big-endian number: 00 01 11 9a is 70042, modulo
  // 10000 is 42, printed as "0042".
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(GetU32BE(digest.data()) % 10000));
  return std::string(text);
}

NearbyKey NearbyKey::New() { return NearbyKey(crypto::X25519Key::Generate()); }

Result<NearbyKey> NearbyKey::FromPrivate(ByteView private_key) {
  auto key = crypto::X25519Key::FromPrivate(private_key);
  if (!key.ok()) return key.error();
  return NearbyKey(std::move(*key));
}

Result<crypto::Digest256> NearbyKey::SessionKey(ByteView other_share,
                                                const NearbyTranscript& transcript) const {
  // Shared refuses a key that is not 32 bytes and an all-zero secret.
  auto shared = key_.Shared(other_share);
  if (!shared.ok()) return Error("nearby_share_invalid");
  auto hash = transcript.Hash();
  if (!hash.ok()) return hash.error();
  Bytes buf;
  Append(buf, kSessionLabel);
  VUMO_TRY_STATUS(crypto::AppendLp(buf, *shared));
  VUMO_TRY_STATUS(crypto::AppendLp(buf, *hash));
  return crypto::Sha256Digest(buf);
}

Result<crypto::Digest256> NearbyCommit(ByteView share, ByteView nonce) {
  Bytes buf;
  Append(buf, kCommitLabel);
  VUMO_TRY_STATUS(crypto::AppendLp(buf, share));
  VUMO_TRY_STATUS(crypto::AppendLp(buf, nonce));
  return crypto::Sha256Digest(buf);
}

Status CheckNearbyCommit(ByteView commitment, ByteView share, ByteView nonce) {
  auto expected = NearbyCommit(share, nonce);
  // Input too long to be hashed counts as a mismatch, so callers see one error code.
  if (!expected.ok() || !crypto::ConstantTimeEqual(*expected, commitment))
    return Error("nearby_commit_mismatch");
  return Ok();
}

Result<std::string> NearbySendPurpose(std::span<const NearbyFileRef> files) {
  // The count is hashed as 32 bits; a larger one would be cut off by the cast below.
  if (files.size() > std::numeric_limits<std::uint32_t>::max()) return Error("field_too_long");
  crypto::Sha256 h;
  h.Update(kFilesLabel);
  std::uint8_t num[8];
  PutU32BE(num, static_cast<std::uint32_t>(files.size()));
  h.Update(ByteView(num, 4));
  Bytes name;
  // Files are hashed one by one in list order, reusing one buffer. Name "ab" with size 3 adds a
  // two-byte length, the two letters and eight size bytes.
  for (const auto& f : files) {
    name.clear();
    VUMO_TRY_STATUS(crypto::AppendLp(name, AsBytes(f.name)));
    h.Update(name);
    PutU64BE(num, static_cast<std::uint64_t>(f.size));
    h.Update(ByteView(num, 8));
  }
  return "send:" + crypto::HexEncode(h.Final());
}

}  // namespace vumo::seal
