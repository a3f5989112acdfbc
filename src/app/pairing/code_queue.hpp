#pragma once
// The queue of pairing-code requests. The relay answers each "pair_open" of
// a session in the order it received them, and its answers carry no request
// id; code pairing and one-time transfers both ask for codes, so each answer
// goes to the oldest request still waiting.
//
// Queue order must equal wire order. Requests take turns (an async turn,
// since the send waits for the relay's pacing): a request appends its
// callback and sends while it holds the turn, so no other request can slip
// in between. The list itself sits under a plain mutex held only for list
// work; delivery does not wait for the turn, because an answer cannot come
// before its request was written, and the callback was queued before that.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "app/core/services.hpp"
#include "base/error.hpp"
#include "protocol/envelope.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::pairing {

// Sends one envelope on the relay's control channel.
using RelaySend =
    std::function<boost::asio::awaitable<vumo::Status>(const runtime::Context&, protocol::Envelope)>;

class PairCodeQueue {
 public:
  // fallback receives answers when no callback waits.
  PairCodeQueue(RelaySend send, PairCodeCallback fallback)
      : send_(std::move(send)), fallback_(std::move(fallback)) {}
  PairCodeQueue(const PairCodeQueue&) = delete;
  PairCodeQueue& operator=(const PairCodeQueue&) = delete;

  // Queues cb and sends "pair_open" (no recipient, no body); a failed send
  // takes cb back out and is returned. ctx bounds the wait for the turn and
  // for the relay's pacing.
  boost::asio::awaitable<vumo::Status> Request(runtime::Context ctx, PairCodeCallback cb);
  // Hands the answer to the oldest queued callback, else to the fallback.
  // The callback runs with no lock held.
  void Deliver(const protocol::Envelope& env);
  // Drops every queued callback without calling it.
  void Forget();
  std::size_t waiting() const;

 private:
  struct Waiting {
    std::uint64_t id;
    PairCodeCallback cb;
  };

  const RelaySend send_;
  const PairCodeCallback fallback_;
  runtime::AsyncSemaphore turn_{1};
  mutable std::mutex mu_;
  std::deque<Waiting> waiting_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vumo::app::pairing
