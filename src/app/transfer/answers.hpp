#pragma once
// The sending side's two waits: for the answer to an offer (45 s in all,
// counted once from the offer) and for the acknowledgement after the last
// frame (120 s), with the failures each can end in.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/transfer/protocol.hpp"
#include "protocol/transfer.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/ack.hpp"

namespace vumo::app::transfer {

// Waits on the transfer's reply waiter for the first "accept" or "reject"
// from the device (anything else is passed over and the wait goes on), or
// the relay's "undeliverable". Gives the accepted offset, checked against
// the size. Failures: "vumo_no_answer" after kAnswerWait; "vumo_offline"
// (kind 4); "protocol_error" for an answer that does not decode or a bad
// offset; a reject's reason through failureFromReason (one that does not
// decode counts as the empty reason), with the reject itself in *rejected
// when given. When ctx itself ends, its cause.
boost::asio::awaitable<Outcome<std::int64_t>> awaitAnswer(const runtime::Context& ctx, ReplyWaiter& waiter,
                                                          const std::string& device_id, std::int64_t size,
                                                          protocol::Reject* rejected = nullptr);

// The same for a batch: the first "batch_accept" from the device.
boost::asio::awaitable<Outcome<protocol::BatchAccept>> awaitBatchAnswer(const runtime::Context& ctx,
                                                                        ReplyWaiter& waiter,
                                                                        const std::string& device_id);

// Reads one acknowledgement from the pipe into buf, passing over binary
// messages: "connection_lost" for a read error or text that is not an
// acknowledgement,
// "ack_invalid" for one the decoder refuses, the close reason's failure when
// the receiver closed the pipe; when ctx ends, its cause.
boost::asio::awaitable<Outcome<protocol::TransferAck>> readAck(const runtime::Context& ctx,
                                                               runtime::WsConn& pipe,
                                                               const seal::AckDecodeFn& decode, Bytes& buf);
// readAck within kAckWait: "vumo_no_ack" when nothing comes.
boost::asio::awaitable<Outcome<protocol::TransferAck>> awaitAck(const runtime::Context& ctx,
                                                                runtime::WsConn& pipe,
                                                                const seal::AckDecodeFn& decode, Bytes& buf);

// What an acknowledgement says about the file: none when it is ok and its
// digest is the sender's own (lower-case hex); else the failure of its
// "error", or "hash_mismatch" (kind 1).
std::optional<transferFailure> checkAck(const protocol::TransferAck& ack, std::string_view own_sha256);

}  // namespace vumo::app::transfer
