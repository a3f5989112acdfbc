/*
 * Wraps OpenSSL's digest functions as one-shot SHA-256 and SHA-512 and as a reusable SHA-256
 * object. The object owns one context, kept initialized from construction on, so Update may follow
 * the constructor, Reset or Final directly. A failing library call aborts the process, so no
 * caller receives an unfinished digest.
 */
#include "crypto/hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace vumo::crypto {
namespace {

// Fetched once: implicit fetching by EVP_sha256() costs a lookup per init.
const EVP_MD* FetchedSha256() {
  // Initialized once, even with several threads, and kept for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* FetchedSha512() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

void Check(int rc) {
  // These calls fail only on allocation failure or a missing provider.
  if (rc != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Leaves other with a null context, fit only to be destroyed or assigned to.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::Reset() { Check(EVP_DigestInit_ex(ctx_, FetchedSha256(), nullptr)); }

void Sha256::Update(ByteView data) {
  if (!data.empty()) Check(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

Digest256 Sha256::Final() {
  Digest256 out;
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx_, out.data(), &n));
  // Finalizing ends the context's use, so it is initialized again for the next message.
  Reset();
  return out;
}

Digest256 Sha256Digest(ByteView data) {
  Digest256 out;
  Check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, FetchedSha256(), nullptr));
  return out;
}

Digest512 Sha512Digest(ByteView data) {
  Digest512 out;
  Check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, FetchedSha512(), nullptr));
  return out;
}

}  // namespace vumo::crypto
