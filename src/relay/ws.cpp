#include "relay/ws.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vumo::relay {

asio::awaitable<void> Waker::Wait() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        if (!stopped_) pending_ = false;
        co_return;
      }
    }
    // Nothing can run on this strand between the check and the start of the
    // wait, so a Notify's cancel always finds the wait or sets the flag first.
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace vumo::relay
