/*
 * Turns what the receiver sends back, as relay envelopes or as text on the pipe, into a value or a
 * transferFailure. The two offer waits loop over envelopes until one settles the outcome. For the
 * acknowledgement, awaitAck puts a deadline around readAck, and checkAck then judges the decoded
 * result without waiting. Each deadline is a derived context with its own cause, so Ended reports
 * a time-out and the caller's end in the same way.
 */
#include "app/transfer/answers.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;

namespace {

// The failure for a wait that ended on its context: its own time-out, or
// the cause of the caller's context.
transferFailure Ended(const runtime::Context& wait) {
  std::optional<Error> cause = wait.Cause();
  return {cause ? cause->code() : std::string("canceled"), kTransient};
}

}  // namespace

asio::awaitable<Outcome<std::int64_t>> awaitAnswer(const runtime::Context& ctx, ReplyWaiter& waiter,
                                                   const std::string& device_id, std::int64_t size,
                                                   protocol::Reject* rejected) {
  // Derived before the loop: inside it, each unrelated envelope would renew the deadline.
  runtime::Context wait = ctx.WithTimeout(kAnswerWait, Error("vumo_no_answer"));
  for (;;) {
    Result<protocol::Envelope> env = co_await waiter.Pop(wait);
    if (!env) co_return Ended(wait);
    // Has to come before the sender check below, which would pass over a notice with an empty
    // sender. A device sending this type has its id in "from", so it cannot pass for the relay.
    if (env->type == kUndeliverableType && env->from.empty())
      co_return transferFailure{"vumo_offline", kVumoOffline};
    if (env->from != device_id) continue;
    if (env->type == kAcceptType) {
      protocol::Accept accept;
      if (!json::FromJson(env->body, accept).ok() || !validOffset(accept.offset, size)) {
        co_return transferFailure{"protocol_error", kTransient};
      }
      co_return accept.offset;
    }
    if (env->type == kRejectType) {
      protocol::Reject reject;
      // *rejected stays untouched here, so the caller sees no half-decoded reject.
      if (!json::FromJson(env->body, reject).ok()) co_return failureFromReason("");
      if (rejected) *rejected = reject;
      co_return failureFromReason(rejectReason(reject));
    }
  }
}

asio::awaitable<Outcome<protocol::BatchAccept>> awaitBatchAnswer(const runtime::Context& ctx,
                                                                 ReplyWaiter& waiter,
                                                                 const std::string& device_id) {
  runtime::Context wait = ctx.WithTimeout(kAnswerWait, Error("vumo_no_answer"));
  for (;;) {
    Result<protocol::Envelope> env = co_await waiter.Pop(wait);
    if (!env) co_return Ended(wait);
    if (env->type == kUndeliverableType && env->from.empty())
      co_return transferFailure{"vumo_offline", kVumoOffline};
    if (env->from != device_id || env->type != kBatchAcceptType) continue;
    protocol::BatchAccept answer;
    if (!json::FromJson(env->body, answer).ok()) co_return transferFailure{"protocol_error", kTransient};
    // A refusal of the whole batch also arrives this way, with a reason and nothing accepted, so
    // success here means only that an answer came.
    co_return answer;
  }
}

asio::awaitable<Outcome<protocol::TransferAck>> readAck(const runtime::Context& ctx, runtime::WsConn& pipe,
                                                        const seal::AckDecodeFn& decode, Bytes& buf) {
  // The receiver sends nothing but acknowledgements; a binary message has
  // no meaning here and is passed over, as the batch reader does.
  for (;;) {
    Result<runtime::WsType> type = co_await pipe.ReadWhole(ctx, buf);
    if (!type) {
      // Checked first, because a read stopped by its context fails too and would otherwise be
      // reported as a fault of the pipe.
      if (ctx.Cancelled()) co_return Ended(ctx);
      co_return pipeFailure(type.error(), pipe);
    }
    if (*type == runtime::WsType::kText) break;
  }
  Result<protocol::TransferAck> ack = decode(AsChars(buf));
  // The message itself arrived, so the decoder's error alone decides and the pipe is not
  // consulted.
  if (!ack) co_return pipeFailure(ack.error(), std::nullopt);
  co_return std::move(*ack);
}

asio::awaitable<Outcome<protocol::TransferAck>> awaitAck(const runtime::Context& ctx, runtime::WsConn& pipe,
                                                         const seal::AckDecodeFn& decode, Bytes& buf) {
  runtime::Context wait = ctx.WithTimeout(kAckWait, Error("vumo_no_ack"));
  Outcome<protocol::TransferAck> r = co_await readAck(wait, pipe, decode, buf);
  co_return r;
}

std::optional<transferFailure> checkAck(const protocol::TransferAck& ack, std::string_view own_sha256) {
  // Goes before the digest: a refusal may carry an empty one, and would otherwise always read as
  // "hash_mismatch".
  if (!ack.ok) return failureFromReason(ack.error);
  if (ack.sha256 != own_sha256) return transferFailure{"hash_mismatch", kPermanent};
  return std::nullopt;
}

}  // namespace vumo::app::transfer
