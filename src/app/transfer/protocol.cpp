/*
 * Holds the rules both devices must agree on for a transfer: failure values, frame numbers, key
 * roles and sealed offers. Reasons from the other side pass through one table that decides the
 * job's error code and whether it is retried. An offer is built with keys derived from its salt;
 * the receiver decodes the envelope, derives the same keys and only then opens the metadata. The
 * functions keep no state, and their refusals are returned as values.
 */
#include "app/transfer/protocol.hpp"

#include "app/common/tables.hpp"

namespace vumo::app::transfer {

transferFailure failureFromReason(std::string_view reason) {
  struct Row {
    std::string_view reason;
    std::string_view code;
    int kind;
  };
  static constexpr Row kRows[] = {
      {"", "connection_lost", kTransient},
      {"paused", "paused", kPausedByVumo},
      {"canceled", "canceled_by_vumo", kCanceledByVumo},
      {"disk_full", "vumo_disk_full", kPermanent},
      {"not_paired", "vumo_not_paired", kPermanent},
      {"receive_off", "vumo_receive_off", kPermanent},
      {"meta_invalid", "vumo_refused_meta_invalid", kPermanent},
      {"name_invalid", "vumo_refused_name_invalid", kPermanent},
      {"write_failed", "vumo_write_failed", kPermanent},
      {"already_done", "already_done", kAlreadyDone},
      {"dest_invalid", "dest_invalid", kPermanent},
      {"hash_mismatch", "hash_mismatch", kPermanent},
      {"share_missing", "share_missing", kPermanent},
      {"folder_missing", "folder_missing", kPermanent},
      {"share_read_only", "share_read_only", kPermanent},
  };
  for (const Row& r : kRows) {
    if (r.reason == reason) return {std::string(r.code), r.kind};
  }
  // A reason without a row keeps its own text as the code and is retried: "superseded" gives
  // {"superseded", kTransient}. A new reason that must end the job therefore needs a row above.
  return {std::string(reason), kTransient};
}

std::string_view closeReasonFor(const Error& cause) {
  if (cause.is("paused_by_user")) return kClosePaused;
  if (cause.is("canceled_by_user")) return kCloseCanceled;
  if (cause.is("superseded")) return kCloseSuperseded;
  return kCloseShutdown;
}

transferFailure pipeFailure(const Error& err, const std::optional<runtime::WsClose>& peer_close) {
  if (err.is("control_forged") || err.is("ack_not_sealed")) return {"ack_invalid", kTransient};
  // The peer's reason counts only when the error is the close itself. "ws_failed" beside a
  // "disk_full" close still gives "connection_lost", as does "ws_closed" with no close recorded.
  if (err.is("ws_closed") && peer_close) return failureFromReason(peer_close->reason);
  return {"connection_lost", kTransient};
}

transferFailure pipeFailure(const Error& err, const runtime::WsConn& conn) {
  return pipeFailure(err, conn.PeerClose());
}

std::string_view rejectReason(const protocol::Reject& reject) {
  // The result views text held by `reject`, which must outlive it.
  return reject.code == "receive_off" ? std::string_view(reject.code) : std::string_view(reject.reason);
}

std::string batchItemReason(const protocol::BatchAccept& answer, const std::string& transfer_id) {
  // An entry with an empty reason is treated like no entry and falls through to the batch's own
  // answer.
  if (auto it = answer.rejected.find(transfer_id); it != answer.rejected.end() && !it->second.empty()) {
    return it->second;
  }
  if (answer.code == "receive_off") return answer.code;
  if (!answer.reason.empty()) return answer.reason;
  return "meta_invalid";
}

std::uint64_t firstCounter(std::int64_t offset) {
  // Without the first branch, a negative offset would turn into a huge unsigned number. 33,554,432
  // gives 128.
  return offset <= 0 ? 0 : static_cast<std::uint64_t>(offset) / kChunkSize;
}

std::uint64_t framesFrom(std::int64_t size, std::int64_t offset) {
  if (offset >= size) return 1;
  // A negative offset counts as 0, in step with firstCounter.
  std::uint64_t left = static_cast<std::uint64_t>(size - std::max<std::int64_t>(offset, 0));
  // Rounds up to whole chunks and adds the trailer: 300,000 bytes left give 2 + 1 = 3 frames,
  // 37,856 left give 1 + 1 = 2.
  return (left + kChunkSize - 1) / kChunkSize + 1;
}

bool validOffset(std::int64_t offset, std::int64_t size) {
  // An offset equal to the size passes only if it ends on a whole chunk: 262,144 of 262,144 does,
  // 300,000 of 300,000 does not. Counters number whole chunks, so an offset inside one would have
  // no number.
  return offset >= 0 && offset <= size && offset % static_cast<std::int64_t>(kChunkSize) == 0;
}

Result<seal::TransferKeys> SenderKeys(const protocol::Identity& me, ByteView receiver_kx_pub, ByteView salt,
                                      std::string_view receiver_id) {
  return seal::DeriveTransferKeys(me.KxKey(), receiver_kx_pub, salt, me.ID(), receiver_id);
}

Result<seal::TransferKeys> ReceiverKeys(const protocol::Identity& me, ByteView sender_kx_pub, ByteView salt,
                                        std::string_view sender_id) {
  // Own id last, where SenderKeys puts it first, so both devices pass the same ordered pair.
  return seal::DeriveTransferKeys(me.KxKey(), sender_kx_pub, salt, sender_id, me.ID());
}

protocol::Offer SealOffer(const seal::TransferKeys& keys, std::string transfer_id, ByteView salt,
                          const protocol::TransferMeta& meta) {
  protocol::Offer offer;
  offer.transfer_id = std::move(transfer_id);
  // Must be the salt the keys were derived from. It travels unsealed because the receiver needs it
  // to derive the keys that open the metadata.
  offer.salt.assign(salt.begin(), salt.end());
  offer.meta = keys.SealMeta(AsBytes(json::EncodeCompact(meta)));
  return offer;
}

protocol::BatchOffer SealBatchOffer(const seal::TransferKeys& keys, std::string batch_id, ByteView salt,
                                    const std::vector<protocol::BatchItem>& items) {
  protocol::BatchOffer offer;
  offer.batch_id = std::move(batch_id);
  offer.salt.assign(salt.begin(), salt.end());
  offer.meta = keys.SealMeta(AsBytes(json::Dump(json::ToJson(items))));
  return offer;
}

std::optional<protocol::Offer> DecodeOffer(const json::Value& body) {
  protocol::Offer offer;
  if (!body.is_object() || !json::FromJson(body, offer).ok() || !IsValidId(offer.transfer_id)) {
    return std::nullopt;
  }
  return offer;
}

std::optional<protocol::BatchOffer> DecodeBatchOffer(const json::Value& body) {
  protocol::BatchOffer offer;
  if (!body.is_object() || !json::FromJson(body, offer).ok() || !IsValidId(offer.batch_id)) {
    return std::nullopt;
  }
  return offer;
}

Result<protocol::TransferMeta> OpenOfferMeta(const seal::TransferKeys& keys, const protocol::Offer& offer) {
  auto plain = keys.OpenMeta(offer.meta);
  if (!plain) return Error("meta_invalid", plain.error().text());
  auto meta = json::Decode<protocol::TransferMeta>(AsChars(*plain));
  if (!meta) return Error("meta_invalid", meta.error().text());
  // Tested here because the value comes from the other device, and SealOffer seals a negative size
  // without complaint.
  if (meta->size < 0) return Error("meta_invalid", "negative size");
  return meta;
}

Result<std::vector<protocol::BatchItem>> OpenBatchItems(const seal::TransferKeys& keys,
                                                        const protocol::BatchOffer& offer) {
  auto plain = keys.OpenMeta(offer.meta);
  if (!plain) return Error("meta_invalid", plain.error().text());
  auto v = json::Parse(AsChars(*plain));
  if (!v) return Error("meta_invalid", v.error().text());
  // A single item sent as a bare object is refused rather than taken as a list of one.
  if (!v->is_array()) return Error("meta_invalid", "not a list");
  std::vector<protocol::BatchItem> items;
  if (auto st = json::FromJson(*v, items); !st.ok()) return Error("meta_invalid", st.error().text());
  return items;
}

}  // namespace vumo::app::transfer
