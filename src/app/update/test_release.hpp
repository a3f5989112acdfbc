#pragma once
// Signed release manifests made by tests, with a key pair of their own (never
// the release key).

#include <sodium.h>

#include <string>

#include "app/update/manifest.hpp"
#include "crypto/encoding.hpp"
#include "json/json.hpp"

namespace vumo::app::update::testing {

struct TestKey {
  TestKey() {
    if (sodium_init() < 0) std::abort();
    public_key.resize(crypto_sign_PUBLICKEYBYTES);
    secret.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(public_key.data(), secret.data());
  }
  // The manifest with its signature over what it holds.
  UpdateManifest Sign(UpdateManifest m) const {
    auto bytes = SignedBytes(m);
    if (!bytes) std::abort();
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, bytes->data(), bytes->size(), secret.data());
    m.signature = crypto::Base64Encode(sig);
    return m;
  }
  std::string SignedText(const UpdateManifest& m) const { return json::EncodeCompact(Sign(m)); }

  Bytes public_key;
  Bytes secret;
};

inline UpdateManifest Release(const std::string& version, const std::string& platform, UpdateFile file) {
  UpdateManifest m;
  m.version = version;
  m.files[platform] = std::move(file);
  return m;
}

}  // namespace vumo::app::update::testing
