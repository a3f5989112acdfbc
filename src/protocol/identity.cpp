#include "protocol/identity.hpp"

#include <utility>

#include "crypto/encoding.hpp"

namespace vumo::protocol {

Identity::Identity(crypto::Ed25519Key sign, crypto::X25519Key kx)
    : sign_(sign), kx_(kx), id_(DeviceID(sign.public_key())) {}

Bytes Identity::SignPub() const { return Bytes(sign_.public_key().begin(), sign_.public_key().end()); }

::vumo::protocol::Card Identity::Card(std::string name) const {
  return ::vumo::protocol::Card{id_, std::move(name), SignPub(),
                                Bytes(kx_.public_key().begin(), kx_.public_key().end())};
}

IdentitySeeds Identity::Seeds() const {
  return IdentitySeeds{Bytes(sign_.seed().begin(), sign_.seed().end()),
                       Bytes(kx_.private_key().begin(), kx_.private_key().end())};
}

std::string AuthSignedText(std::string_view method, std::string_view path, long long unix_seconds) {
  std::string text(kAuthLabel);
  text += '\n';
  text += method;
  text += '\n';
  text += path;
  text += '\n';
  text += std::to_string(unix_seconds);
  return text;
}

std::string Identity::AuthHeader(std::string_view method, std::string_view path,
                                 std::chrono::system_clock::time_point now) const {
  // Whole seconds rounded down, so a time just before a second boundary is
  // never signed as the next second.
  long long t = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  auto sig = sign_.Sign(AsBytes(AuthSignedText(method, path, t)));
  return "Vumo " + id_ + " " + std::to_string(t) + " " + crypto::Base64UrlEncode(sig);
}

Result<Identity> NewIdentity() {
  // The random source stops the process rather than hand out a weak key, so
  // there is no failure to pass on here.
  // Two statements, not two arguments of one call: the signing seed is drawn
  // first on every compiler.
  auto sign = crypto::Ed25519Key::Generate();
  auto kx = crypto::X25519Key::Generate();
  return Identity(std::move(sign), std::move(kx));
}

Result<Identity> IdentityFromSeeds(ByteView sign, ByteView kx) {
  if (sign.size() != 32 || kx.size() != 32) return Error("identity_invalid");
  auto s = crypto::Ed25519Key::FromSeed(sign);
  if (!s) return Error("identity_invalid", s.error().text());
  auto k = crypto::X25519Key::FromPrivate(kx);
  if (!k) return Error("identity_invalid", k.error().text());
  return Identity(*s, *k);
}

}  // namespace vumo::protocol
