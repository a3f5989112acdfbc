#include "app/pairing/code_queue.hpp"

#include <string>

namespace vumo::app::pairing {

namespace asio = boost::asio;

asio::awaitable<vumo::Status> PairCodeQueue::Request(runtime::Context ctx, PairCodeCallback cb) {
  vumo::Status got = co_await turn_.Acquire(ctx);
  if (!got.ok()) co_return got;
  runtime::SemaphoreGuard turn(turn_);
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    waiting_.push_back({id, std::move(cb)});
  }
  protocol::Envelope open = protocol::NewEnvelope(std::string(protocol::envtype::kPairOpen), "");
  vumo::Status sent = co_await send_(ctx, std::move(open));
  if (!sent.ok()) {
    // By id: a new relay session may have emptied the queue meanwhile.
    std::lock_guard lk(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->id == id) {
        waiting_.erase(it);
        break;
      }
    }
  }
  co_return sent;
}

void PairCodeQueue::Deliver(const protocol::Envelope& env) {
  PairCodeCallback cb;
  bool queued = false;
  {
    std::lock_guard lk(mu_);
    if (!waiting_.empty()) {
      cb = std::move(waiting_.front().cb);
      waiting_.pop_front();
      queued = true;
    }
  }
  if (!queued) cb = fallback_;
  if (cb) cb(env);
}

void PairCodeQueue::Forget() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(waiting_);
  }
  // Destroyed outside the lock: a callback's captures may take locks of
  // their own when they go.
}

std::size_t PairCodeQueue::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

}  // namespace vumo::app::pairing
