#pragma once
// Messages of code pairing and of the one-time codes.

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"

namespace vumo::protocol {

// Body of "pair_opened", the relay's answer to "pair_open".
struct PairOpened {
  std::string code_id;          // the four digits naming the code at the relay
  std::int64_t expires_at = 0;  // Unix seconds

  friend bool operator==(const PairOpened&, const PairOpened&) = default;
};
VUMO_JSON_FIELDS(PairOpened, json::F("code_id", &R::code_id), json::F("expires_at", &R::expires_at))

// Body of "pair_join", delivered to the code's owner as "pair_request".
struct PairJoin {
  std::string code_id;
  Card card;    // the joiner's card
  Bytes share;  // the joiner's 32-byte key-agreement share

  friend bool operator==(const PairJoin&, const PairJoin&) = default;
};
VUMO_JSON_FIELDS(PairJoin, json::F("code_id", &R::code_id), json::F("card", &R::card),
                 json::F("share", &R::share))

// Body of "pair_confirm", from the code's owner.
struct PairConfirm {
  Card card;
  Bytes share;
  Bytes tag;  // role "initiator"

  friend bool operator==(const PairConfirm&, const PairConfirm&) = default;
};
VUMO_JSON_FIELDS(PairConfirm, json::F("card", &R::card), json::F("share", &R::share), json::F("tag", &R::tag))

// Body of "pair_done", from the joiner. The key is always written; an empty
// tag is null, which tells the owner that the joiner refused its tag.
struct PairDone {
  Bytes tag;  // role "responder"

  friend bool operator==(const PairDone&, const PairDone&) = default;
};
VUMO_JSON_FIELDS(PairDone, json::F("tag", &R::tag))

}  // namespace vumo::protocol
