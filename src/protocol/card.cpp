#include "protocol/card.hpp"

#include "base/utf8.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"

namespace vumo::protocol {

std::string DeviceID(ByteView sign_pub) {
  auto digest = crypto::Sha256Digest(sign_pub);
  return crypto::Base32Encode(ByteView(digest.data(), 10));
}

bool ValidDeviceName(std::string_view name) {
  std::string_view trimmed = utf8::TrimSpace(name);
  if (trimmed.empty()) return false;
  if (trimmed.size() != name.size()) return false;
  auto count = utf8::Count(name);
  if (!count || *count > 64) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = *utf8::Next(name, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

Bytes Card::Canonical() const {
  Bytes out;
  out.reserve(8 + id.size() + name.size() + sign_pub.size() + kx_pub.size());
  // Every field of a valid card is far below the 65,535-byte limit. A card
  // with an over-long field (never valid) gets an empty form, which no
  // valid card shares, so it can never match a tag made over another card.
  for (ByteView f : {AsBytes(id), AsBytes(name), ByteView(sign_pub), ByteView(kx_pub)}) {
    if (!crypto::AppendLp(out, f).ok()) return {};
  }
  return out;
}

bool Card::Valid() const {
  return sign_pub.size() == 32 && kx_pub.size() == 32 && id == DeviceID(sign_pub) && ValidDeviceName(name);
}

}  // namespace vumo::protocol
