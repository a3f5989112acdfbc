/*
 * Runs the same derivation twice over one key pair and salt, swapping just the two ids, so what
 * one device derives for sending the other derives for receiving.
 */
#include "app/shares/keys.hpp"

namespace vumo::app::shares {

Result<sessionKeys> deriveSessionKeys(const protocol::Identity& me, ByteView other_kx_pub, ByteView salt,
                                      std::string_view other_id) {
  auto send = seal::DeriveTransferKeys(me.KxKey(), other_kx_pub, salt, me.ID(), other_id);
  if (!send) return send.error();
  auto recv = seal::DeriveTransferKeys(me.KxKey(), other_kx_pub, salt, other_id, me.ID());
  if (!recv) return recv.error();
  return sessionKeys{std::move(*send), std::move(*recv)};
}

}  // namespace vumo::app::shares
