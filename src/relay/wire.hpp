#pragma once
// The records the relay reads and writes: the envelope of the control
// channel, the relay's own envelope bodies and the bodies of its HTTP calls.
// Kept in this one header so that the relay's logic names each record once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "protocol/card.hpp"

namespace vumo::relay {

using protocol::Card;

struct Envelope {
  std::string type;
  std::string to;
  std::string from;
  json::Value body;  // raw JSON, absent when null
};
VUMO_JSON_FIELDS(Envelope, json::F("type", &R::type), json::F("to", &R::to, json::kOmitEmpty),
                 json::F("from", &R::from, json::kOmitEmpty), json::F("body", &R::body, json::kOmitEmpty))

struct ErrorBody {
  std::string code;
  std::string ref;
};
VUMO_JSON_FIELDS(ErrorBody, json::F("code", &R::code), json::F("ref", &R::ref, json::kOmitEmpty))

struct Undeliverable {
  std::string type;
  std::string to;
  json::Value body;
};
VUMO_JSON_FIELDS(Undeliverable, json::F("type", &R::type), json::F("to", &R::to),
                 json::F("body", &R::body, json::kOmitEmpty))

struct Presence {
  std::map<std::string, bool> online;
};
VUMO_JSON_FIELDS(Presence, json::F("online", &R::online))

struct PairOpened {
  std::string code_id;
  std::int64_t expires_at = 0;
};
VUMO_JSON_FIELDS(PairOpened, json::F("code_id", &R::code_id), json::F("expires_at", &R::expires_at))

struct Watch {
  std::vector<std::string> ids;
};
VUMO_JSON_FIELDS(Watch, json::F("ids", &R::ids))

struct PairJoin {
  std::string code_id;
  Card card;
  Bytes share;
};
VUMO_JSON_FIELDS(PairJoin, json::F("code_id", &R::code_id), json::F("card", &R::card),
                 json::F("share", &R::share))

struct RegisterRequest {
  Card card;
  std::string join_key;
  std::string invite;
};
VUMO_JSON_FIELDS(RegisterRequest, json::F("card", &R::card), json::F("join_key", &R::join_key),
                 json::F("invite", &R::invite, json::kOmitEmpty))

struct RegisterResponse {
  std::string id;
  std::string invite_id;
  std::optional<Card> inviter;
};
VUMO_JSON_FIELDS(RegisterResponse, json::F("id", &R::id),
                 json::F("invite_id", &R::invite_id, json::kOmitEmpty),
                 json::F("inviter", &R::inviter, json::kOmitEmpty))

struct InviteCreate {
  std::string token_hash;
  std::int64_t ttl_seconds = 0;
  bool reusable = false;
};
VUMO_JSON_FIELDS(InviteCreate, json::F("token_hash", &R::token_hash),
                 json::F("ttl_seconds", &R::ttl_seconds, json::kOmitEmpty),
                 json::F("reusable", &R::reusable, json::kOmitEmpty))

struct InviteInfo {
  std::string id;
  std::string state;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::string used_by;
  bool reusable = false;
  std::int64_t uses = 0;
};
VUMO_JSON_FIELDS(InviteInfo, json::F("id", &R::id), json::F("state", &R::state),
                 json::F("created_at", &R::created_at), json::F("expires_at", &R::expires_at),
                 json::F("used_by", &R::used_by, json::kOmitEmpty),
                 json::F("reusable", &R::reusable, json::kOmitEmpty),
                 json::F("uses", &R::uses, json::kOmitEmpty))

struct Observed {
  std::string ip;
};
VUMO_JSON_FIELDS(Observed, json::F("ip", &R::ip))

struct RelayLimits {
  std::int64_t daily_quota_bytes = 0;
  std::string quota_period;
  std::int64_t monthly_quota_bytes = 0;
  std::int64_t max_pipes = 0;
  std::int64_t invite_max_open = 0;
  std::int64_t inactive_days = 0;
  std::int64_t unlinked_days = 0;
};
VUMO_JSON_FIELDS(RelayLimits, json::F("daily_quota_bytes", &R::daily_quota_bytes),
                 json::F("quota_period", &R::quota_period, json::kOmitEmpty),
                 json::F("monthly_quota_bytes", &R::monthly_quota_bytes, json::kOmitEmpty),
                 json::F("max_pipes", &R::max_pipes), json::F("invite_max_open", &R::invite_max_open),
                 json::F("inactive_days", &R::inactive_days), json::F("unlinked_days", &R::unlinked_days))

struct RelayInfo {
  std::string registration;
  bool invites = false;
  bool wake = false;
  std::optional<RelayLimits> limits;
};
VUMO_JSON_FIELDS(RelayInfo, json::F("registration", &R::registration), json::F("invites", &R::invites),
                 json::F("wake", &R::wake, json::kOmitEmpty), json::F("limits", &R::limits, json::kOmitEmpty))

struct DeviceLimits {
  std::int64_t daily_quota_bytes = 0;
  std::string quota_period;
  std::int64_t monthly_quota_bytes = 0;
  std::int64_t max_pipes = 0;
  std::int64_t invite_max_open = 0;
  std::int64_t inactive_days = 0;
  std::int64_t unlinked_days = 0;
  std::int64_t used_bytes = 0;
  std::int64_t resets_at = 0;
  std::int64_t monthly_used_bytes = 0;
};
VUMO_JSON_FIELDS(DeviceLimits, json::F("daily_quota_bytes", &R::daily_quota_bytes),
                 json::F("quota_period", &R::quota_period, json::kOmitEmpty),
                 json::F("monthly_quota_bytes", &R::monthly_quota_bytes, json::kOmitEmpty),
                 json::F("max_pipes", &R::max_pipes), json::F("invite_max_open", &R::invite_max_open),
                 json::F("inactive_days", &R::inactive_days), json::F("unlinked_days", &R::unlinked_days),
                 json::F("used_bytes", &R::used_bytes), json::F("resets_at", &R::resets_at),
                 json::F("monthly_used_bytes", &R::monthly_used_bytes, json::kOmitEmpty))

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
