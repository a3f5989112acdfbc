#pragma once
// The relay's view of one accepted WebSocket, plain or over TLS. Every call
// must be made on the connection's own strand (executor()); one read, one
// write and one close may be in flight at once.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace vumo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

struct WsRead {
  beast::error_code ec;  // websocket::error::closed when the peer sent a close frame
  bool binary = false;
};

class Ws {
 public:
  virtual ~Ws() = default;
  virtual asio::any_io_executor executor() = 0;
  // Reads one whole message into buf (emptied first).
  virtual asio::awaitable<WsRead> Read(beast::flat_buffer& buf) = 0;
  virtual asio::awaitable<beast::error_code> Write(bool binary, asio::const_buffer data) = 0;
  // The closing handshake with this code and reason.
  virtual asio::awaitable<beast::error_code> Close(websocket::close_reason reason) = 0;
  // What the peer's close frame carried.
  virtual websocket::close_reason PeerReason() = 0;
  // Drops the connection at once, without a closing handshake.
  virtual void Abort() = 0;
  virtual bool IsOpen() = 0;
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // The peer's address in text form (IPv4-mapped IPv6 shown as IPv4).
  virtual std::string RemoteAddress() = 0;
};

// A one-slot wake-up for a coroutine on one strand: Notify may come from any
// thread and never blocks; a Notify before Wait is not lost, several merge.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(asio::any_io_executor strand) : timer_(strand) {}

  void Notify() {
    {
      std::lock_guard lock(mu_);
      // A wake not yet taken is still on its way: the waiter sees the flag
      // before it waits again, so a burst of notifies posts once.
      if (pending_) return;
      pending_ = true;
    }
    // The timer belongs to the strand; cancelling there wakes a waiting
    // coroutine, or does nothing and the pending flag is seen next.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // Call on the strand only.
  asio::awaitable<void> Wait();

  // Call on the strand only: ends a Wait in progress for good.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
      stopped_ = true;
    }
    timer_.cancel();
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  bool stopped_ = false;
  asio::steady_timer timer_;
};

}  // namespace vumo::relay
