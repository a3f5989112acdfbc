/*
 * Makes Ed25519 signing keys and X25519 key-exchange keys from raw 32-byte values, and signs,
 * verifies and derives shared secrets with them. The key objects keep raw bytes; each operation
 * builds a temporary OpenSSL key from them and frees it through a smart pointer on every return
 * path. Input of the wrong size or form gives an error or false, while a library failure in
 * signing or in reading a public key aborts.
 */
#include "crypto/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/random.hpp"

namespace vumo::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr PrivateKey(int type, const Key32& raw) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}

// The length goes in as the buffer's capacity and comes back as the bytes written, so it is
// compared again after the call.
Key32 RawPublic(EVP_PKEY* key) {
  Key32 out{};
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1 || n != out.size()) std::abort();
  return out;
}

}  // namespace

// The public half is computed from the seed, not taken from the caller, so the two always match.
Result<Ed25519Key> Ed25519Key::FromSeed(ByteView seed) {
  if (seed.size() != 32) return Error("key_invalid");
  Ed25519Key k;
  std::memcpy(k.seed_.data(), seed.data(), 32);
  PkeyPtr p = PrivateKey(EVP_PKEY_ED25519, k.seed_);
  if (!p) return Error("key_invalid");
  k.public_ = RawPublic(p.get());
  return k;
}

Ed25519Key Ed25519Key::Generate() {
  auto seed = RandomArray<32>();
  // The seed has exactly 32 bytes, so the size check in FromSeed can't fail; the result is used
  // without testing it.
  return *FromSeed(seed);
}

Signature64 Ed25519Key::Sign(ByteView message) const {
  PkeyPtr p = PrivateKey(EVP_PKEY_ED25519, seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!p || !ctx) std::abort();
  Signature64 sig{};
  std::size_t n = sig.size();
  // The digest argument is null because Ed25519 does its own hashing. It also needs the whole
  // message at once, so the one-shot call is used and not a series of updates.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != sig.size()) {
    std::abort();
  }
  return sig;
}

// Returns false for a wrong size, an unusable key, a library failure and a signature that doesn't
// match alike, so callers can't tell these apart. The sizes are checked before OpenSSL sees the
// data.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!p) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Works like Ed25519Key::FromSeed: copies the 32 bytes and computes the public key from them.
Result<X25519Key> X25519Key::FromPrivate(ByteView private_key) {
  if (private_key.size() != 32) return Error("key_invalid");
  X25519Key k;
  std::memcpy(k.private_.data(), private_key.data(), 32);
  PkeyPtr p = PrivateKey(EVP_PKEY_X25519, k.private_);
  if (!p) return Error("key_invalid");
  k.public_ = RawPublic(p.get());
  return k;
}

X25519Key X25519Key::Generate() {
  auto raw = RandomArray<32>();
  return *FromPrivate(raw);
}

// Both sides get the same 32 bytes when each combines its own private key with the other's public
// key. The result is the raw exchange output, with no key derivation applied. Each failure gives
// the same "kx_invalid".
Result<Key32> X25519Key::Shared(ByteView peer_public) const {
  if (peer_public.size() != 32) return Error("kx_invalid");
  PkeyPtr mine = PrivateKey(EVP_PKEY_X25519, private_);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!mine || !peer) return Error("kx_invalid");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Key32 out{};
  std::size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    return Error("kx_invalid");
  }
  // Checked here as well, whatever the library version does: a low-order peer
  // key gives an all-zero secret that an attacker could predict.
  static const Key32 kZero{};
  // The output is secret, so it is compared with zero by a function that doesn't stop at the first
  // differing byte.
  if (CRYPTO_memcmp(out.data(), kZero.data(), out.size()) == 0) return Error("kx_invalid");
  return out;
}

}  // namespace vumo::crypto
