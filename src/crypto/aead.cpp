/*
 * Wraps OpenSSL's AES-256-GCM in two contexts that are keyed once, one for sealing and one for
 * opening. Each call then starts a new message by setting only the nonce, and feeds the additional
 * data, the text and finally the tag step in that order. The in-place and byte-vector forms all
 * end in SealTo or OpenTo. Library failures abort the process, while a wrong key size or a failed
 * tag check is returned as an error.
 */
#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vumo::crypto {
namespace {

void Check(int rc) {
  if (rc != 1) std::abort();
}

// Fetched once and kept for the life of the process, so creating further objects skips the
// provider lookup.
const EVP_CIPHER* FetchedAesGcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// EVP_*Update takes an int length; frames are far smaller, but large inputs
// are fed in pieces rather than truncated.
template <class Fn>
void InChunks(ByteView in, MutByteView out, Fn fn) {
  // 1 GiB fits in an int, whose maximum is one byte short of 2 GiB. A 2.5 GiB input takes three
  // calls, the last with 0.5 GiB.
  constexpr std::size_t kMax = 1u << 30;
  if (in.size() != out.size()) std::abort();
  for (std::size_t off = 0; off < in.size(); off += kMax) {
    std::size_t n = std::min(kMax, in.size() - off);
    fn(in.data() + off, out.data() + off, static_cast<int>(n));
  }
}

}  // namespace

// Calls change the state of a context, so two threads must not seal, or open, with the same object
// at once.
struct AesGcm::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A move leaves the source without contexts; it may then only be destroyed or assigned to.
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kAesKeySize) return Error("key_invalid");
  auto impl = std::make_unique<Impl>();
  impl->enc = EVP_CIPHER_CTX_new();
  impl->dec = EVP_CIPHER_CTX_new();
  if (impl->enc == nullptr || impl->dec == nullptr) std::abort();
  Check(EVP_EncryptInit_ex2(impl->enc, FetchedAesGcm(), key.data(), nullptr, nullptr));
  Check(EVP_DecryptInit_ex2(impl->dec, FetchedAesGcm(), key.data(), nullptr, nullptr));
  return AesGcm(std::move(impl));
}

void AesGcm::Seal(const GcmNonce& nonce, ByteView aad, MutByteView data, GcmTag& tag) {
  SealTo(nonce, aad, data, data, tag);
}

void AesGcm::SealTo(const GcmNonce& nonce, ByteView aad, ByteView plain, MutByteView out, GcmTag& tag) {
  EVP_CIPHER_CTX* c = impl_->enc;
  // Null cipher and key keep those already set in New and replace just the nonce.
  Check(EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr));
  int n = 0;
  // A null output pointer marks the input as additional data, which has to come before any text.
  if (!aad.empty()) Check(EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())));
  InChunks(plain, out, [&](const std::uint8_t* in, std::uint8_t* to, int len) {
    Check(EVP_EncryptUpdate(c, to, &n, in, len));
  });
  Check(EVP_EncryptFinal_ex(c, nullptr, &n));
  Check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()));
}

Status AesGcm::Open(const GcmNonce& nonce, ByteView aad, MutByteView data, const GcmTag& tag) {
  return OpenTo(nonce, aad, data, data, tag);
}

Status AesGcm::OpenTo(const GcmNonce& nonce, ByteView aad, ByteView sealed, MutByteView out,
                      const GcmTag& tag) {
  EVP_CIPHER_CTX* c = impl_->dec;
  Check(EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr));
  int n = 0;
  if (!aad.empty()) Check(EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())));
  InChunks(sealed, out, [&](const std::uint8_t* in, std::uint8_t* to, int len) {
    Check(EVP_DecryptUpdate(c, to, &n, in, len));
  });
  // The control call takes a non-const pointer, hence the copy.
  GcmTag expected = tag;
  Check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()));
  std::uint8_t final_block[16];
  // The tag is checked only here, after out has been filled, so callers must not use out before
  // they see success.
  if (EVP_DecryptFinal_ex(c, final_block, &n) != 1) return Error("aead_open");
  return Ok();
}

Bytes AesGcm::SealToBytes(const GcmNonce& nonce, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + kGcmTagSize);
  if (!plain.empty()) std::memcpy(out.data(), plain.data(), plain.size());
  GcmTag tag;
  Seal(nonce, aad, MutByteView(out.data(), plain.size()), tag);
  std::memcpy(out.data() + plain.size(), tag.data(), tag.size());
  return out;
}

Result<Bytes> AesGcm::OpenFromBytes(const GcmNonce& nonce, ByteView aad, ByteView sealed) {
  // Also keeps the subtraction below from wrapping around.
  if (sealed.size() < kGcmTagSize) return Error("aead_open");
  std::size_t n = sealed.size() - kGcmTagSize;
  Bytes out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
  GcmTag tag;
  std::memcpy(tag.data(), sealed.data() + n, tag.size());
  auto st = Open(nonce, aad, out, tag);
  if (!st) return st.error();
  return out;
}

}  // namespace vumo::crypto
