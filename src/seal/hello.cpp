/*
 * Seals and opens the private part of a hello between two devices. Sealing draws a salt, derives
 * keys from the sender's own identity and the addressee's card, and returns the salt with the
 * sealed bytes, since the other side needs both. Opening repeats the derivation from its own side
 * and then decodes the JSON. The outer functions only look up cards and convert JSON; the key work
 * stays in the two part functions.
 */
#include "seal/hello.hpp"

#include "json/json.hpp"
#include "seal/keys.hpp"

namespace vumo::seal {

Result<HelloSeal> SealHelloPart(const protocol::Identity& own, const protocol::Card& to, ByteView plaintext) {
  HelloSeal out;
  out.salt = NewSalt();
  auto keys = DeriveTransferKeys(own.KxKey(), to.kx_pub, out.salt, own.ID(), to.id);
  if (!keys) return keys.error();
  auto sealed = keys->SealControl(kControlHello, "", plaintext);
  if (!sealed) return sealed.error();
  out.sealed = std::move(*sealed);
  return out;
}

Result<Bytes> OpenHelloPart(const protocol::Identity& own, const protocol::Card& from, ByteView salt,
                            ByteView sealed) {
  if (salt.size() != kSaltSize) return Error("control_forged");
  // The sender's id goes first here too: for a hello from A to B, both sides derive with (A, B).
  // Putting the own id first would give keys that do not open the seal.
  auto keys = DeriveTransferKeys(own.KxKey(), from.kx_pub, salt, from.id, own.ID());
  // The key exchange error is replaced, so an unusable sender key looks the same to the caller as
  // a bad seal.
  if (!keys) return Error("control_forged");
  auto plain = keys->OpenControl(kControlHello, "", sealed);
  if (!plain) return Error("control_forged");
  return plain;
}

Result<HelloSeal> SealHelloWith(const protocol::Identity& own, const protocol::Card& to,
                                const std::optional<protocol::DirectInfo>& direct,
                                const std::optional<protocol::FamilyHello>& family) {
  protocol::HelloSealed part{direct, family};
  return SealHelloPart(own, to, AsBytes(json::EncodeCompact(part)));
}

Result<HelloSeal> SealHello(const protocol::Identity& own, const HelloLookups& lookups,
                            std::string_view device_id, const std::optional<protocol::DirectInfo>& direct) {
  // An unset lookup counts as finding nothing, because calling an empty std::function would throw.
  std::optional<protocol::Card> card = lookups.known ? lookups.known(device_id) : std::nullopt;
  if (!card) return Error("control_forged");
  // Having no family information is no error; the part is then sealed without it.
  std::optional<protocol::FamilyHello> family = lookups.family ? lookups.family(device_id) : std::nullopt;
  return SealHelloWith(own, *card, direct, family);
}

Result<protocol::HelloSealed> OpenHello(const protocol::Identity& own, const protocol::Card& from,
                                        const protocol::Hello& hello) {
  auto plain = OpenHelloPart(own, from, hello.salt, hello.sealed);
  if (!plain) return plain.error();
  auto part = json::Decode<protocol::HelloSealed>(AsChars(*plain));
  if (!part) return Error("control_forged");
  return part;
}

}  // namespace vumo::seal
