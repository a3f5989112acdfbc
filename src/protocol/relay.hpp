#pragma once
// Bodies of the relay's HTTP calls (requests and answers).

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "protocol/card.hpp"

namespace vumo::protocol {

// POST /v1/register.
struct RegisterRequest {
  Card card;
  std::string join_key;  // the registration key typed by the user; empty when none
  std::string invite;    // invitation token, unpadded base64url, when joining by invitation

  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};
VUMO_JSON_FIELDS(RegisterRequest, json::F("card", &R::card), json::F("join_key", &R::join_key),
                 json::F("invite", &R::invite, json::kOmitEmpty))

struct RegisterResponse {
  std::string id;
  std::string invite_id;
  std::optional<Card> inviter;

  friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};
VUMO_JSON_FIELDS(RegisterResponse, json::F("id", &R::id),
                 json::F("invite_id", &R::invite_id, json::kOmitEmpty),
                 json::F("inviter", &R::inviter, json::kOmitEmpty))

// POST /v1/invites.
struct InviteCreate {
  std::string token_hash;        // 64 lower-case hex digits: SHA-256 of the token
  std::int64_t ttl_seconds = 0;  // 0 lets the relay choose
  bool reusable = false;

  friend bool operator==(const InviteCreate&, const InviteCreate&) = default;
};
VUMO_JSON_FIELDS(InviteCreate, json::F("token_hash", &R::token_hash),
                 json::F("ttl_seconds", &R::ttl_seconds, json::kOmitEmpty),
                 json::F("reusable", &R::reusable, json::kOmitEmpty))

// Answer to POST /v1/invites; GET /v1/invites answers a list of them.
struct InviteInfo {
  std::string id;
  std::string state;            // "open", "used", ...
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t expires_at = 0;  // Unix seconds
  std::string used_by;
  bool reusable = false;
  std::int64_t uses = 0;

  friend bool operator==(const InviteInfo&, const InviteInfo&) = default;
};
VUMO_JSON_FIELDS(InviteInfo, json::F("id", &R::id), json::F("state", &R::state),
                 json::F("created_at", &R::created_at), json::F("expires_at", &R::expires_at),
                 json::F("used_by", &R::used_by, json::kOmitEmpty),
                 json::F("reusable", &R::reusable, json::kOmitEmpty),
                 json::F("uses", &R::uses, json::kOmitEmpty))

// Answer to GET /v1/observed: the address the relay saw the request from.
struct Observed {
  std::string ip;

  friend bool operator==(const Observed&, const Observed&) = default;
};
VUMO_JSON_FIELDS(Observed, json::F("ip", &R::ip))

struct RelayLimits {
  std::int64_t daily_quota_bytes = 0;
  std::string quota_period;  // "month": the quota counts per calendar month (UTC); else per day
  std::int64_t monthly_quota_bytes = 0;
  std::int64_t max_pipes = 0;
  std::int64_t invite_max_open = 0;
  std::int64_t inactive_days = 0;
  std::int64_t unlinked_days = 0;

  friend bool operator==(const RelayLimits&, const RelayLimits&) = default;
};
VUMO_JSON_FIELDS(RelayLimits, json::F("daily_quota_bytes", &R::daily_quota_bytes),
                 json::F("quota_period", &R::quota_period, json::kOmitEmpty),
                 json::F("monthly_quota_bytes", &R::monthly_quota_bytes, json::kOmitEmpty),
                 json::F("max_pipes", &R::max_pipes), json::F("invite_max_open", &R::invite_max_open),
                 json::F("inactive_days", &R::inactive_days), json::F("unlinked_days", &R::unlinked_days))

// Answer to GET /v1/info (the one call without authorisation).
struct RelayInfo {
  std::string registration;  // "open" when any device may register
  bool invites = false;
  bool wake = false;
  std::optional<RelayLimits> limits;

  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};
VUMO_JSON_FIELDS(RelayInfo, json::F("registration", &R::registration), json::F("invites", &R::invites),
                 json::F("wake", &R::wake, json::kOmitEmpty), json::F("limits", &R::limits, json::kOmitEmpty))

// Answer to GET /v1/limits: the relay's limits at the same level, then this
// device's use of them.
struct DeviceLimits {
  RelayLimits limits;
  std::int64_t used_bytes = 0;
  std::int64_t resets_at = 0;  // Unix seconds; 0: the answer carries no usable period
  std::int64_t monthly_used_bytes = 0;

  friend bool operator==(const DeviceLimits&, const DeviceLimits&) = default;
};
VUMO_JSON_FIELDS(DeviceLimits, json::Inline(&R::limits), json::F("used_bytes", &R::used_bytes),
                 json::F("resets_at", &R::resets_at),
                 json::F("monthly_used_bytes", &R::monthly_used_bytes, json::kOmitEmpty))

}  // namespace vumo::protocol
