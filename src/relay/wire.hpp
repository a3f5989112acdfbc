#pragma once
// The records the relay reads and writes. The envelope, the relay's own
// envelope bodies and its HTTP bodies are the protocol's; the few bodies
// only the relay reads are here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/envelope.hpp"
#include "protocol/pair.hpp"
#include "protocol/relay.hpp"

namespace vumo::relay {

using protocol::Card;

using protocol::DeviceLimits;
using protocol::Envelope;
using protocol::ErrorBody;
using protocol::InviteCreate;
using protocol::InviteInfo;
using protocol::Observed;
using protocol::PairJoin;
using protocol::PairOpened;
using protocol::Presence;
using protocol::RegisterRequest;
using protocol::RegisterResponse;
using protocol::RelayInfo;
using protocol::RelayLimits;
using protocol::Undeliverable;
using protocol::Watch;

// Body of POST /v1/report.
struct Report {
  std::string target;
  std::string reason;
  std::string text;
  std::int64_t at = 0;
};
VUMO_JSON_FIELDS(Report, json::F("target", &R::target), json::F("reason", &R::reason),
                 json::F("text", &R::text, json::kOmitEmpty), json::F("at", &R::at))

// Body of POST /v1/wake-token: the token a push service would wake the device with.
struct WakeToken {
  std::string token;
};
VUMO_JSON_FIELDS(WakeToken, json::F("token", &R::token))

// The relay's refusal body {"error": code}.
struct ErrorReply {
  std::string error;
};
VUMO_JSON_FIELDS(ErrorReply, json::F("error", &R::error))

}  // namespace vumo::relay
