// Fuzzes the release manifest as the updater reads it. The input is read as
// an answer from the update server, checked against a key of the fuzzer's
// own (the seeds carry its signatures): what passes must carry that key's
// signature over exactly what was read, and a refusal has the manifest's
// refusal code. What decodes as a
// manifest is then signed with the key and must be read back whole, and the
// same manifest with any field changed must no longer verify. The signed
// form must tell manifests apart: two different manifests never sign the
// same bytes. Versions and archive entries go through their checks.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/update/manifest.hpp"
#include "crypto/encoding.hpp"
#include "json/json.hpp"

namespace {

using namespace vumo;
using namespace vumo::app::update;

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

struct Key {
  Key() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    public_key.resize(crypto_sign_PUBLICKEYBYTES);
    secret.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed);
  }
  // False when the manifest has no signed form.
  bool Sign(UpdateManifest& m) const {
    auto bytes = SignedBytes(m);
    if (!bytes) return false;
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, bytes->data(), bytes->size(), secret.data());
    m.signature = crypto::Base64Encode(sig);
    return true;
  }
  Bytes public_key, secret;
};

const Key& TheKey() {
  static const Key k;
  return k;
}

bool SameContent(const UpdateManifest& a, const UpdateManifest& b) {
  return a.version == b.version && a.files == b.files;
}

void CheckEntries(const UpdateManifest& m) {
  for (const auto& [platform, f] : m.files) {
    if (UsableFile(f) && (!ValidFileName(f.name) || f.size <= 0 || f.size > kMaxArchiveBytes))
      Fail("an entry the updater cannot use is taken", f.name);
  }
  if (auto v = ParseVersion(m.version)) {
    if (NewerVersion(m.version, m.version)) Fail("a version is newer than itself", m.version);
    const std::string next = std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                             std::to_string(v->patch == UINT64_MAX ? v->patch : v->patch + 1);
    if (v->patch != UINT64_MAX && !NewerVersion(next, m.version))
      Fail("the next patch is not newer", m.version);
  }
}

// The signed manifest is read back; changed, it is refused.
void CheckSigned(UpdateManifest m) {
  const Key& key = TheKey();
  if (!key.Sign(m)) return;
  const std::string text = json::EncodeCompact(m);
  if (text.size() > kManifestBytes) return;
  auto back = ReadManifest(text, key.public_key);
  if (!back.ok()) Fail("a signed manifest is refused", text);
  if (!SameContent(*back, m)) Fail("a signed manifest reads back changed", text);
  if (ReadManifest(text, ByteView()).ok()) Fail("an empty key verified a manifest", text);

  UpdateManifest changed = m;
  changed.version += "1";
  if (ReadManifest(json::EncodeCompact(changed), key.public_key).ok())
    Fail("a changed version verified", text);
  if (!m.files.empty()) {
    changed = m;
    changed.files.begin()->second.size ^= 1;
    if (ReadManifest(json::EncodeCompact(changed), key.public_key).ok())
      Fail("a changed archive size verified", text);
  }
  CheckEntries(*back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = ReadManifest(text, TheKey().public_key);
  if (read.ok()) {
    auto bytes = SignedBytes(*read);
    auto sig = crypto::Base64Decode(read->signature);
    if (!bytes.ok() || !sig.ok() || sig->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(sig->data(), bytes->data(), bytes->size(), TheKey().public_key.data()) !=
            0)
      Fail("a manifest was taken without the key's signature over what it holds", text);
  } else if (!read.error().is("update_manifest_invalid")) {
    Fail("a refusal with another code", text);
  }

  // The input as up to two manifests, split at the first NUL byte.
  const std::size_t cut = text.find('\0');
  auto first = json::Decode<UpdateManifest>(text.substr(0, cut));
  if (!first.ok()) return 0;
  CheckEntries(*first);
  CheckSigned(*first);
  if (cut == std::string_view::npos) return 0;
  auto second = json::Decode<UpdateManifest>(text.substr(cut + 1));
  if (!second.ok()) return 0;
  auto a = SignedBytes(*first);
  auto b = SignedBytes(*second);
  if (a.ok() && b.ok() && *a == *b && !SameContent(*first, *second))
    Fail("two different manifests have the same signed form", text);
  return 0;
}
