#include "seal/hello.hpp"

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
  auto keys = DeriveTransferKeys(own.KxKey(), from.kx_pub, salt, from.id, own.ID());
  if (!keys) return Error("control_forged");
  auto plain = keys->OpenControl(kControlHello, "", sealed);
  if (!plain) return Error("control_forged");
  return plain;
}

}  // namespace vumo::seal
