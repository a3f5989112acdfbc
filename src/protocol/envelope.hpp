#pragma once
// The envelope, the one message of the control channel, and the bodies that
// the relay itself writes or reads on that channel.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace vumo::protocol {

// Envelope types. Device-to-relay: watch, pair_open, wake, pair_join.
// Relay-to-device: presence, error, undeliverable, pair_opened, pair_request.
// Every other type travels from device to device; a receiving device ignores
// types it does not know.
namespace envtype {
inline constexpr std::string_view kWatch = "watch";
inline constexpr std::string_view kPairOpen = "pair_open";
inline constexpr std::string_view kWake = "wake";
inline constexpr std::string_view kPairJoin = "pair_join";
inline constexpr std::string_view kPresence = "presence";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kUndeliverable = "undeliverable";
inline constexpr std::string_view kPairOpened = "pair_opened";
inline constexpr std::string_view kPairRequest = "pair_request";
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kAccept = "accept";
inline constexpr std::string_view kReject = "reject";
inline constexpr std::string_view kBatchOffer = "batch_offer";
inline constexpr std::string_view kBatchAccept = "batch_accept";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kShareOpen = "share_open";
inline constexpr std::string_view kPairConfirm = "pair_confirm";
inline constexpr std::string_view kPairDone = "pair_done";
inline constexpr std::string_view kInviteJoin = "invite_join";
inline constexpr std::string_view kInviteConfirm = "invite_confirm";
}  // namespace envtype

// The largest message accepted on the control channel, in either direction.
inline constexpr std::size_t kMaxEnvelopeBytes = 1u << 20;

struct Envelope {
  std::string type;
  std::string to;    // addressee's device id; empty for the relay itself
  std::string from;  // stamped by the relay on delivery; senders leave it empty
  json::Value body;  // the body record as raw JSON; null when there is none

  friend bool operator==(const Envelope&, const Envelope&) = default;
};
VUMO_JSON_FIELDS(Envelope, json::F("type", &R::type), json::F("to", &R::to, json::kOmitEmpty),
                 json::F("from", &R::from, json::kOmitEmpty), json::F("body", &R::body, json::kOmitEmpty))

// An envelope with no `from` and no body.
Envelope NewEnvelope(std::string type, std::string to);

// An envelope with no `from` whose body is the JSON of the given record.
// Encoding a record cannot fail (invalid UTF-8 is replaced when written), so
// neither can this; the size limit is checked by EncodeEnvelope.
template <json::Record T>
Envelope NewEnvelope(std::string type, std::string to, const T& body) {
  Envelope e = NewEnvelope(std::move(type), std::move(to));
  e.body = json::ToJson(body);
  return e;
}

// The compact text of an envelope; "message_too_large" when it exceeds
// max_bytes, since the other end would refuse it and drop the connection.
Result<std::string> EncodeEnvelope(const Envelope& e, std::size_t max_bytes = kMaxEnvelopeBytes);

// Parses one control-channel message ("json_too_large" above max_bytes,
// "json_too_deep", "json_invalid").
Result<Envelope> DecodeEnvelope(std::string_view text, std::size_t max_bytes = kMaxEnvelopeBytes);

// Decodes an envelope's body as record T; a missing body or one that is not
// an object is "json_invalid".
template <json::Record T>
Result<T> DecodeBody(const Envelope& e) {
  T out{};
  if (!e.body.is_object()) return json::TypeError("body", "object", e.body);
  VUMO_TRY_STATUS(json::FromJsonAt(e.body, "body", out));
  return out;
}

// Body of "error", written by the relay.
struct ErrorBody {
  std::string code;
  std::string ref;  // the type of the request that failed, when known

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
VUMO_JSON_FIELDS(ErrorBody, json::F("code", &R::code), json::F("ref", &R::ref, json::kOmitEmpty))

// Body of "undeliverable": the envelope the relay could not deliver.
struct Undeliverable {
  std::string type;
  std::string to;
  json::Value body;  // as it was sent

  friend bool operator==(const Undeliverable&, const Undeliverable&) = default;
};
VUMO_JSON_FIELDS(Undeliverable, json::F("type", &R::type), json::F("to", &R::to),
                 json::F("body", &R::body, json::kOmitEmpty))

// Body of "presence": device id to online (true) or offline (false).
struct Presence {
  std::map<std::string, bool> online;

  friend bool operator==(const Presence&, const Presence&) = default;
};
VUMO_JSON_FIELDS(Presence, json::F("online", &R::online))

// Body of "watch": the devices whose presence the sender follows. Absent ids
// are written as null, an empty list as [] (what the dispatcher sends);
// readers take both as no devices.
struct Watch {
  std::optional<std::vector<std::string>> ids;

  friend bool operator==(const Watch&, const Watch&) = default;
};
VUMO_JSON_FIELDS(Watch, json::F("ids", &R::ids))

}  // namespace vumo::protocol
