/*
 * Computes HMAC-SHA256 in one call or piece by piece, and derives keys with HKDF and PBKDF2. HKDF
 * first condenses its input and salt into a 32-byte key, then stretches that key by chained HMAC
 * blocks made with the stream class. A stream takes its key at construction, then Update calls,
 * then one Final; nothing here restarts it. HMAC failures abort the process, while unusable
 * lengths and PBKDF2 failures are returned as errors.
 */
#include "crypto/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vumo::crypto {
namespace {

void Check(int rc) {
  if (rc != 1) std::abort();
}

EVP_MAC* FetchedHmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Digest256 HmacSha256(ByteView key, ByteView data) {
  Digest256 out;
  unsigned int n = 0;
  static const std::uint8_t kEmpty = 0;
  // HMAC() treats a null key as "reuse the previous key"; always pass memory.
  const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) ==
      nullptr) {
    std::abort();
  }
  return out;
}

// Keeps the OpenSSL context type out of the header.
struct HmacSha256Stream::Impl {
  EVP_MAC_CTX* ctx = nullptr;
};

HmacSha256Stream::HmacSha256Stream(ByteView key) : impl_(new Impl) {
  impl_->ctx = EVP_MAC_CTX_new(FetchedHmac());
  if (impl_->ctx == nullptr) std::abort();
  // A writable array because the parameter constructor takes a non-const char pointer; the 0
  // passed as size makes it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  static const std::uint8_t kEmpty = 0;
  // As in HmacSha256, an empty key is passed as a real pointer with length 0, since null would
  // mean that no key is given.
  Check(EVP_MAC_init(impl_->ctx, key.empty() ? &kEmpty : key.data(), key.size(), params));
}

HmacSha256Stream::~HmacSha256Stream() {
  EVP_MAC_CTX_free(impl_->ctx);
  delete impl_;
}

void HmacSha256Stream::Update(ByteView data) {
  if (!data.empty()) Check(EVP_MAC_update(impl_->ctx, data.data(), data.size()));
}

Digest256 HmacSha256Stream::Final() {
  Digest256 out;
  std::size_t n = 0;
  Check(EVP_MAC_final(impl_->ctx, out.data(), &n, out.size()));
  return out;
}

// The salt is the HMAC key and the input material is the message, hence the swapped arguments.
Digest256 HkdfExtract(ByteView salt, ByteView ikm) {
  // RFC 5869: an absent salt is a string of HashLen zeros.
  static const std::uint8_t kZeros[32] = {};
  if (salt.empty()) salt = ByteView(kZeros, sizeof kZeros);
  return HmacSha256(salt, ikm);
}

// Each block is the HMAC of the previous block, info and a counter byte starting at 1. For length
// 42, the first block gives 32 bytes and the second its first 10. A length of 0 gives an empty
// result.
Result<Bytes> HkdfExpand(ByteView prk, ByteView info, std::size_t length) {
  // The counter is one byte. At the limit of 8160 bytes the last block uses 255, and the loop ends
  // before the wrapped value could be used.
  if (length > 255 * 32) return Error("kdf_length");
  Bytes out;
  out.reserve(length);
  Digest256 t{};
  // Zero makes the first block start with info, as there is no previous block.
  std::size_t t_len = 0;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    HmacSha256Stream h(prk);
    h.Update(ByteView(t.data(), t_len));
    h.Update(info);
    h.Update(ByteView(&i, 1));
    t = h.Final();
    t_len = t.size();
    std::size_t n = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

Result<Bytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  auto prk = HkdfExtract(salt, ikm);
  return HkdfExpand(prk, info, length);
}

// Computes just the first block of HkdfExpand, so the result equals HkdfSha256 with length 32.
// With the length fixed there is no error to return.
Digest256 HkdfSha256Key(ByteView ikm, ByteView salt, ByteView info) {
  auto prk = HkdfExtract(salt, ikm);
  HmacSha256Stream h(prk);
  h.Update(info);
  const std::uint8_t one = 1;
  h.Update(ByteView(&one, 1));
  return h.Final();
}

Result<Bytes> Pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  // Zero iterations or zero length would derive nothing usable, so they are refused before the
  // library is called.
  if (iterations == 0 || length == 0) return Error("kdf_parameters");
  Bytes out(length);
  static const char kEmpty = 0;
  const char* pw = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                        out.data()) != 1) {
    return Error("kdf_failed");
  }
  return out;
}

}  // namespace vumo::crypto
