/*
 * Turns an X25519 shared secret into three AES-GCM keys and seals metadata and control messages
 * with them. DeriveTransferKeys runs HKDF once per label and hands the results to TransferKeys,
 * whose methods build a new cipher for each call, so sealing changes nothing in the object.
 * Metadata uses a fixed nonce, control messages carry a random one in front, and data frames go to
 * the sealers and openers created here.
 */
#include "seal/keys.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "crypto/encoding.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"

namespace vumo::seal {
namespace {

constexpr std::string_view kMetaAad = "meta";

crypto::AesGcm Cipher(const crypto::Key32& key) {
  // A 32-byte key is always accepted.
  return std::move(*crypto::AesGcm::New(key));
}

// Length prefixes keep the parts apart: kind "ab" with ref "c" does not give the same bytes as "a"
// with "bc".
Result<Bytes> ControlAad(std::string_view kind, std::string_view ref) {
  return crypto::Lp({AsBytes(kCtrlLabel), AsBytes(kind), AsBytes(ref)});
}

}  // namespace

crypto::Key32 NewSalt() { return crypto::RandomArray<kSaltSize>(); }

TransferKeys::TransferKeys(const crypto::Key32& meta, const crypto::Key32& data, const crypto::Key32& ctrl)
    : meta_(meta), data_(data), ctrl_(ctrl) {}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a dying object. Each copy
// wipes its own bytes.
TransferKeys::~TransferKeys() {
  OPENSSL_cleanse(meta_.data(), meta_.size());
  OPENSSL_cleanse(data_.data(), data_.size());
  OPENSSL_cleanse(ctrl_.data(), ctrl_.size());
}

Bytes TransferKeys::SealMeta(ByteView plain) const {
  // GCM loses its protection when two plaintexts share key and nonce, hence one metadata plaintext
  // per key set.
  return Cipher(meta_).SealToBytes(crypto::GcmNonce{}, AsBytes(kMetaAad), plain);
}

Result<Bytes> TransferKeys::OpenMeta(ByteView sealed) const {
  auto plain = Cipher(meta_).OpenFromBytes(crypto::GcmNonce{}, AsBytes(kMetaAad), sealed);
  if (!plain) return Error("frame_forged");
  return plain;
}

Result<Bytes> TransferKeys::SealControl(std::string_view kind, std::string_view ref, ByteView plain) const {
  auto aad = ControlAad(kind, ref);
  if (!aad) return aad.error();
  crypto::GcmNonce nonce;
  crypto::RandomFill(nonce);
  Bytes out(nonce.begin(), nonce.end());
  Append(out, Cipher(ctrl_).SealToBytes(nonce, *aad, plain));
  return out;
}

Result<Bytes> TransferKeys::OpenControl(std::string_view kind, std::string_view ref, ByteView sealed) const {
  // Must precede the memcpy and subspan, which need 12 bytes.
  if (sealed.size() < kControlOverhead) return Error("frame_forged");
  auto aad = ControlAad(kind, ref);
  if (!aad) return Error("frame_forged");
  crypto::GcmNonce nonce;
  std::memcpy(nonce.data(), sealed.data(), nonce.size());
  auto plain = Cipher(ctrl_).OpenFromBytes(nonce, *aad, sealed.subspan(nonce.size()));
  if (!plain) return Error("frame_forged");
  return plain;
}

FrameSealer TransferKeys::DataSealer(std::uint64_t first_seq) const {
  return FrameSealer(Cipher(data_), first_seq);
}

FrameOpener TransferKeys::DataOpener(std::uint64_t first_seq) const {
  return FrameOpener(Cipher(data_), first_seq);
}

Result<TransferKeys> DeriveTransferKeys(const crypto::X25519Key& own, ByteView other_public, ByteView salt,
                                        std::string_view sender_id, std::string_view receiver_id) {
  auto shared = own.Shared(other_public);
  if (!shared) return shared.error();
  std::string suffix;
  suffix.reserve(2 + sender_id.size() + receiver_id.size());
  // For ids A and B the data key's info is "vumo-data-v1|A|B".
  suffix.append("|").append(sender_id).append("|").append(receiver_id);
  auto derive = [&](std::string_view label) {
    std::string info(label);
    info += suffix;
    return crypto::HkdfSha256Key(*shared, salt, AsBytes(info));
  };
  TransferKeys keys(derive(kMetaLabel), derive(kDataLabel), derive(kCtrlLabel));
  // Wiped last, since the lambda reads the secret by reference.
  OPENSSL_cleanse(shared->data(), shared->size());
  return keys;
}

}  // namespace vumo::seal
