#pragma once
// Bodies of the transfer envelopes, the sealed offer metadata, and the text
// messages of a transfer's data pipe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "json/json.hpp"

namespace vumo::protocol {

// Where in a share of the receiver a file is to be written.
struct ShareDest {
  std::string share;  // the receiver's share id
  std::string dir;    // folder inside the share, relative, "/"-separated

  friend bool operator==(const ShareDest&, const ShareDest&) = default;
};
VUMO_JSON_FIELDS(ShareDest, json::F("share", &R::share), json::F("dir", &R::dir, json::kOmitEmpty))

// Plaintext of an offer's sealed metadata.
struct TransferMeta {
  std::string name;  // file name, or a "/"-separated path inside a sent folder
  std::int64_t size = 0;
  std::int64_t mod_time = 0;  // Unix milliseconds
  std::string group_id;
  std::string group_name;
  bool seal_ack = false;  // asks for a sealed acknowledgement
  std::optional<ShareDest> dest;

  friend bool operator==(const TransferMeta&, const TransferMeta&) = default;
};
VUMO_JSON_FIELDS(TransferMeta, json::F("name", &R::name), json::F("size", &R::size),
                 json::F("mtime", &R::mod_time), json::F("group_id", &R::group_id, json::kOmitEmpty),
                 json::F("group_name", &R::group_name, json::kOmitEmpty),
                 json::F("seal_ack", &R::seal_ack, json::kOmitEmpty),
                 json::F("dest", &R::dest, json::kOmitEmpty))

// One file of a batch: its transfer id followed by the keys of its
// TransferMeta at the same level. The sealed metadata of a batch offer is a
// JSON list of these.
struct BatchItem {
  std::string transfer_id;
  TransferMeta meta;

  friend bool operator==(const BatchItem&, const BatchItem&) = default;
};
VUMO_JSON_FIELDS(BatchItem, json::F("transfer_id", &R::transfer_id), json::Inline(&R::meta))

// Body of "offer".
struct Offer {
  std::string transfer_id;  // the sender's job id, adopted by the receiver
  Bytes salt;               // 32 fresh random bytes
  Bytes meta;               // TransferMeta, sealed with the meta key

  friend bool operator==(const Offer&, const Offer&) = default;
};
VUMO_JSON_FIELDS(Offer, json::F("transfer_id", &R::transfer_id), json::F("salt", &R::salt),
                 json::F("meta", &R::meta))

// Body of "batch_offer".
struct BatchOffer {
  std::string batch_id;
  Bytes salt;
  Bytes meta;  // the list of BatchItem, sealed with the meta key

  friend bool operator==(const BatchOffer&, const BatchOffer&) = default;
};
VUMO_JSON_FIELDS(BatchOffer, json::F("batch_id", &R::batch_id), json::F("salt", &R::salt),
                 json::F("meta", &R::meta))

// Body of "accept".
struct Accept {
  std::string transfer_id;
  std::int64_t offset = 0;  // where the receiver wants the data from

  friend bool operator==(const Accept&, const Accept&) = default;
};
VUMO_JSON_FIELDS(Accept, json::F("transfer_id", &R::transfer_id), json::F("offset", &R::offset))

// Body of "reject".
struct Reject {
  std::string transfer_id;
  std::string reason;  // "not_paired", "meta_invalid", "disk_full", ...
  std::string code;    // a more precise code such as "receive_off"
  // With "already_done": the acknowledgement of the file the receiver
  // holds, as it would travel on the pipe (sealed under the transfer's
  // control key), so that the sender can check the claim.
  std::string ack;

  friend bool operator==(const Reject&, const Reject&) = default;
};
VUMO_JSON_FIELDS(Reject, json::F("transfer_id", &R::transfer_id), json::F("reason", &R::reason),
                 json::F("code", &R::code, json::kOmitEmpty), json::F("ack", &R::ack, json::kOmitEmpty))

// Body of "batch_accept". `accepted` is [] when the receiver takes nothing.
struct BatchAccept {
  std::string batch_id;
  std::vector<std::string> accepted;            // in offer order
  std::map<std::string, std::string> rejected;  // transfer id to reason
  std::string reason;                           // when the whole batch is refused
  std::string code;
  // For each item refused "already_done": the acknowledgement of the file
  // the receiver holds, as it would travel on the batch's pipe (sealed
  // under the batch's control key, with the item's transfer id), so that
  // the sender can check the claim.
  std::map<std::string, std::string> acks;

  friend bool operator==(const BatchAccept&, const BatchAccept&) = default;
};
VUMO_JSON_FIELDS(BatchAccept, json::F("batch_id", &R::batch_id),
                 json::F("accepted", &R::accepted, json::kEmptyArray),
                 json::F("rejected", &R::rejected, json::kOmitEmpty),
                 json::F("reason", &R::reason, json::kOmitEmpty), json::F("code", &R::code, json::kOmitEmpty),
                 json::F("acks", &R::acks, json::kOmitEmpty))

// Body of "cancel".
struct Cancel {
  std::string transfer_id;
  std::string reason;  // "canceled" as sent

  friend bool operator==(const Cancel&, const Cancel&) = default;
};
VUMO_JSON_FIELDS(Cancel, json::F("transfer_id", &R::transfer_id), json::F("reason", &R::reason))

// Body of "resume"; with direct_open set (and an empty transfer id) it asks
// the receiver to open a multiplexed direct link now instead.
struct Resume {
  std::string transfer_id;
  bool direct_open = false;

  friend bool operator==(const Resume&, const Resume&) = default;
};
VUMO_JSON_FIELDS(Resume, json::F("transfer_id", &R::transfer_id),
                 json::F("direct_open", &R::direct_open, json::kOmitEmpty))

// Receiver to sender on the data pipe, when a file is complete or failed.
// `sealed` keeps apart a missing key, null and a present (even empty) seal:
// a present one is the only field that counts, and an acknowledgement
// opened from a seal must not carry one itself.
struct TransferAck {
  std::string transfer_id;  // set in batch acknowledgements
  bool ok = false;          // always written
  std::string error;
  std::string sha256;  // lower-case hex of the received file
  std::string saved_as;
  json::Tri<Bytes> sealed;

  friend bool operator==(const TransferAck&, const TransferAck&) = default;
};
VUMO_JSON_FIELDS(TransferAck, json::F("transfer_id", &R::transfer_id, json::kOmitEmpty),
                 json::F("ok", &R::ok), json::F("error", &R::error, json::kOmitEmpty),
                 json::F("sha256", &R::sha256, json::kOmitEmpty),
                 json::F("saved_as", &R::saved_as, json::kOmitEmpty),
                 json::F("sealed", &R::sealed, json::kOmitEmpty))

// Batch sender to receiver on the data pipe: an announced item is dropped.
struct BatchSkip {
  std::string skip;  // the item's transfer id
  std::string reason;

  friend bool operator==(const BatchSkip&, const BatchSkip&) = default;
};
VUMO_JSON_FIELDS(BatchSkip, json::F("skip", &R::skip), json::F("reason", &R::reason))

}  // namespace vumo::protocol
