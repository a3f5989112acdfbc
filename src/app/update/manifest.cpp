/*
 * Decodes the release manifest, verifies its signature, and judges version texts and archive
 * entries. ReadManifest rebuilds the signed form from the decoded fields with SignedBytes, so JSON
 * spacing does not affect the signature but a changed field does. It does not judge the version or
 * the entries: callers put those through NewerVersion and UsableFile.
 */
#include "app/update/manifest.hpp"

#include <sodium.h>

#include "base/utf8.hpp"
#include "crypto/encoding.hpp"

namespace vumo::app::update {
namespace {

Error Invalid(std::string why) { return Error("update_manifest_invalid", std::move(why)); }

bool ParseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: after 1844674407370955161 the digit 5 gives exactly UINT64_MAX
    // and is taken, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

Result<Bytes> SignedBytes(const UpdateManifest& m) {
  Bytes out;
  VUMO_TRY_STATUS(crypto::AppendLp(out, std::string_view(kSignedLabel)));
  VUMO_TRY_STATUS(crypto::AppendLp(out, m.version));
  // The map iterates in key order, so signer and verifier build the same bytes whatever order the
  // JSON had. The signature is left out, since it cannot cover itself.
  for (const auto& [platform, f] : m.files) {
    VUMO_TRY_STATUS(crypto::AppendLp(out, platform));
    VUMO_TRY_STATUS(crypto::AppendLp(out, f.name));
    VUMO_TRY_STATUS(crypto::AppendLp(out, f.sha256));
    VUMO_TRY_STATUS(crypto::AppendLp(out, std::to_string(f.size)));
  }
  return out;
}

Result<UpdateManifest> ReadManifest(std::string_view body, ByteView public_key) {
  auto v = json::ParseFirst(body.substr(0, kManifestBytes));
  if (!v) return Invalid(v.error().text());
  if (!v->is_object()) return Invalid("not an object");
  UpdateManifest m;
  if (Status st = json::FromJson(*v, m); !st.ok()) return Invalid(st.error().text());
  if (m.signature.empty()) return Invalid("unsigned");
  auto sig = crypto::Base64Decode(m.signature);
  if (!sig || sig->size() != crypto_sign_BYTES) return Invalid("malformed signature");
  auto signed_bytes = SignedBytes(m);
  if (!signed_bytes) return Invalid(signed_bytes.error().text());
  // The length checks must come first, because libsodium reads 64 signature bytes and 32 key bytes
  // through bare pointers.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || sodium_init() < 0 ||
      crypto_sign_verify_detached(sig->data(), signed_bytes->data(), signed_bytes->size(),
                                  public_key.data()) != 0) {
    return Invalid("signature does not verify");
  }
  return m;
}

std::optional<Version> ParseVersion(std::string_view text) {
  std::string_view t = utf8::TrimSpace(text);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  Version out;
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = t.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    if (!ParseNumber(last ? t : t.substr(0, dot), *parts[i])) return std::nullopt;
    if (!last) t.remove_prefix(dot + 1);
  }
  return out;
}

bool NewerVersion(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  // A text that does not parse is never newer, so a program whose own version is "dev" is offered
  // nothing.
  return va && vb && *va > *vb;
}

bool ValidFileName(std::string_view name) {
  // A NUL byte would cut the path the archive is written to short of the
  // name that was checked.
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

bool UsableFile(const UpdateFile& f) {
  // Only the digest's length is tested here; a character that is not hexadecimal makes the
  // updater's later comparison fail.
  return ValidFileName(f.name) && f.sha256.size() == 64 && f.size > 0 && f.size <= kMaxArchiveBytes;
}

}  // namespace vumo::app::update
