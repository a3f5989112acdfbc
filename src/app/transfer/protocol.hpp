#pragma once
// The transfer protocol as both devices see it: the envelopes that offer
// and answer a transfer or a batch, the id rule, the keys of one transfer,
// the frame counters, the failure values of the sending side and the close
// reasons of the data pipe. Sending and receiving build on these.
//
// The road of one file: "offer" (sealed metadata) → "accept" with the offset
// to start from, or "reject" with a reason → both open the pipe named by the
// transfer id → chunk frames from the offset, then the trailer (size and
// SHA-256) → one acknowledgement (sealed) back → the sender closes 1000. A
// batch offers its items in one "batch_offer" and streams them one after the
// other over one pipe, with one frame counter across the items.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/identity.hpp"
#include "protocol/transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/frames.hpp"
#include "seal/keys.hpp"

namespace vumo::app::transfer {

// Envelope types of a transfer.
inline constexpr std::string_view kOfferType = "offer";
inline constexpr std::string_view kAcceptType = "accept";
inline constexpr std::string_view kRejectType = "reject";
inline constexpr std::string_view kBatchOfferType = "batch_offer";
inline constexpr std::string_view kBatchAcceptType = "batch_accept";
inline constexpr std::string_view kUndeliverableType = "undeliverable";
inline constexpr std::string_view kCancelType = "cancel";
inline constexpr std::string_view kResumeType = "resume";

// Data of one chunk frame, and the buffer a receiver reads each message
// into (a longer message is an invalid frame).
inline constexpr std::size_t kChunkSize = seal::kChunkSize;
inline constexpr std::size_t kFrameBufferSize = seal::kFrameMaxSize;

// The sender waits this long, in all, for the answer to an offer.
inline constexpr runtime::Duration kAnswerWait = std::chrono::seconds(45);
// ... and this long after its last frame for the acknowledgement(s).
inline constexpr runtime::Duration kAckWait = std::chrono::seconds(120);
// The receiver waits this long for the sender's close after its last
// acknowledgement.
inline constexpr runtime::Duration kCloseWait = std::chrono::seconds(10);

// Close reasons of the data pipe.
inline constexpr std::string_view kClosePaused = "paused";
inline constexpr std::string_view kCloseCanceled = "canceled";
inline constexpr std::string_view kCloseSuperseded = "superseded";
inline constexpr std::string_view kCloseShutdown = "shutdown";
inline constexpr std::string_view kCloseSourceError = "source_error";
inline constexpr std::string_view kCloseFrameInvalid = "frame_invalid";
inline constexpr std::string_view kCloseDiskFull = "disk_full";
inline constexpr std::string_view kCloseWriteFailed = "write_failed";

// Kinds of a sending-side failure: what the sender makes of the job.
enum FailureKind : int {
  kTransient = 0,       // retried with back-off
  kPermanent = 1,       // "failed"
  kPausedByVumo = 2,    // "paused_vumo"
  kAlreadyDone = 3,     // "done": the receiver has the file
  kVumoOffline = 4,     // "waiting"
  kCanceledByVumo = 5,  // "canceled"
};

struct transferFailure {
  std::string code;  // the error's text, stored in the job's "error"
  int kind = kTransient;

  const std::string& Error() const { return code; }
  friend bool operator==(const transferFailure&, const transferFailure&) = default;
};

// A value or the failure that took its place.
template <class T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}          // NOLINT(implicit)
  Outcome(transferFailure f) : failure_(std::move(f)) {}  // NOLINT(implicit)
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const transferFailure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<transferFailure> failure_;
};

// The failure named by a reason code from the other device: a "reject"
// reason, a refused batch item's reason, an acknowledgement's "error" or a
// received close reason.
transferFailure failureFromReason(std::string_view reason);

// The close reason for a run stopped with the cause: "paused", "canceled",
// "superseded", else "shutdown".
std::string_view closeReasonFor(const Error& cause);

// The failure for an error of the acknowledgement reader: "ack_invalid" for
// a refused acknowledgement, the close reason's failure when the other side
// closed the pipe (peer_close), else "connection_lost".
transferFailure pipeFailure(const Error& err, const std::optional<runtime::WsClose>& peer_close);
transferFailure pipeFailure(const Error& err, const runtime::WsConn& conn);

// The reason a "reject" stands for: its code when that is "receive_off",
// else its reason.
std::string_view rejectReason(const protocol::Reject& reject);
// The reason of a refused batch item: its own entry, else the batch's code
// when it is "receive_off", else the batch's reason, else "meta_invalid".
std::string batchItemReason(const protocol::BatchAccept& answer, const std::string& transfer_id);

// Frame counters. A single file's first frame carries offset / 262,144 and
// every further frame (the trailer too) the next number; a batch counts
// from 0 across every chunk and trailer of its items, and a skip notice
// takes no number.
std::uint64_t firstCounter(std::int64_t offset);
// Frames that carry a file from the offset: its chunks and the trailer (a
// file of size 0, or one fully held, is the trailer alone).
std::uint64_t framesFrom(std::int64_t size, std::int64_t offset);
// An accepted offset: 0 ≤ offset ≤ size and a multiple of 262,144.
bool validOffset(std::int64_t offset, std::int64_t size);

// The keys of one transfer. Both devices derive them with the ids in the
// order sender, receiver; these two name the roles so the order cannot be
// got wrong.
Result<seal::TransferKeys> SenderKeys(const protocol::Identity& me, ByteView receiver_kx_pub, ByteView salt,
                                      std::string_view receiver_id);
Result<seal::TransferKeys> ReceiverKeys(const protocol::Identity& me, ByteView sender_kx_pub, ByteView salt,
                                        std::string_view sender_id);

// Offers. The metadata is sealed with the meta key of the offer's own keys
// (one salt per offer).
protocol::Offer SealOffer(const seal::TransferKeys& keys, std::string transfer_id, ByteView salt,
                          const protocol::TransferMeta& meta);
protocol::BatchOffer SealBatchOffer(const seal::TransferKeys& keys, std::string batch_id, ByteView salt,
                                    const std::vector<protocol::BatchItem>& items);
// The body of an "offer" or "batch_offer", or none when it does not decode
// or its id fails the pattern: such an offer is dropped without an answer.
std::optional<protocol::Offer> DecodeOffer(const json::Value& body);
std::optional<protocol::BatchOffer> DecodeBatchOffer(const json::Value& body);
// The opened metadata; "meta_invalid" when it does not open or decode or
// its size is negative.
Result<protocol::TransferMeta> OpenOfferMeta(const seal::TransferKeys& keys, const protocol::Offer& offer);
Result<std::vector<protocol::BatchItem>> OpenBatchItems(const seal::TransferKeys& keys,
                                                        const protocol::BatchOffer& offer);

}  // namespace vumo::app::transfer
