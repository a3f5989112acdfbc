#pragma once
// Messages of the invitation join and confirm.

#include <string>

#include "base/bytes.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"

namespace vumo::protocol {

// Body of "invite_join" (from the invited device) and, under the name
// InviteConfirm, of "invite_confirm" (from the inviting device).
struct InviteJoin {
  std::string invite_id;
  Card card;  // the sender's card
  Bytes tag;  // 32 bytes: role "responder" in a join, "initiator" in a confirm

  friend bool operator==(const InviteJoin&, const InviteJoin&) = default;
};
VUMO_JSON_FIELDS(InviteJoin, json::F("invite_id", &R::invite_id), json::F("card", &R::card),
                 json::F("tag", &R::tag))

using InviteConfirm = InviteJoin;

}  // namespace vumo::protocol
