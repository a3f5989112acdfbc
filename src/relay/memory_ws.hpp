#pragma once
// An in-memory WebSocket for driving the hub and the pipes without sockets:
// the caller queues what the peer sends and reads back what the relay wrote
// and how it closed. Meant for one thread running the io_context (the fuzz
// targets poll it until idle between steps), so no locking.

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "relay/ws.hpp"

namespace vumo::relay::testing {

struct WsMessage {
  bool binary = false;
  std::string data;
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

// What the peer does and what it saw; shared by the harness and the Ws.
struct WsPeer {
  explicit WsPeer(asio::any_io_executor ex)
      : wake(ex, std::chrono::steady_clock::time_point::max()),
        write_wake(ex, std::chrono::steady_clock::time_point::max()) {}

  // Filled by the harness.
  std::deque<WsMessage> to_relay;
  std::optional<websocket::close_reason> peer_close;  // read once to_relay is empty
  bool peer_gone = false;                             // the connection drops
  bool stall_writes = false;                          // the peer takes nothing: the relay's writes wait
  bool stall_close = false;                           // the peer does not answer a close: the relay's waits

  // Filled by the relay's calls.
  std::vector<WsMessage> from_relay;
  std::optional<websocket::close_reason> relay_close;
  bool aborted = false;
  std::size_t read_limit = 16 * 1024 * 1024;
  std::size_t reads_too_big = 0;

  asio::steady_timer wake;        // cancelled to wake a waiting read
  asio::steady_timer write_wake;  // cancelled to wake a stalled write

  void Send(WsMessage m) {
    to_relay.push_back(std::move(m));
    wake.cancel();
  }
  void Close(websocket::close_reason r) {
    peer_close = std::move(r);
    wake.cancel();
  }
  void Drop() {
    peer_gone = true;
    wake.cancel();
    write_wake.cancel();
  }
  void TakeWrites() {
    stall_writes = false;
    stall_close = false;
    write_wake.cancel();
  }
};

class MemoryWs final : public Ws {
 public:
  MemoryWs(asio::any_io_executor ex, std::shared_ptr<WsPeer> peer, std::string remote = "127.0.0.1")
      : ex_(std::move(ex)), peer_(std::move(peer)), remote_(std::move(remote)) {}

  asio::any_io_executor executor() override { return ex_; }

  asio::awaitable<WsRead> Read(beast::flat_buffer& buf) override {
    buf.clear();
    for (;;) {
      if (peer_->aborted || peer_->peer_gone) co_return WsRead{asio::error::connection_reset, false};
      if (!peer_->to_relay.empty()) {
        WsMessage m = std::move(peer_->to_relay.front());
        peer_->to_relay.pop_front();
        if (m.data.size() > peer_->read_limit) {
          // As a real stream does: the connection fails.
          ++peer_->reads_too_big;
          peer_->aborted = true;
          co_return WsRead{websocket::error::message_too_big, false};
        }
        if (!m.data.empty()) {
          auto dst = buf.prepare(m.data.size());
          std::memcpy(dst.data(), m.data.data(), m.data.size());
          buf.commit(m.data.size());
        }
        co_return WsRead{{}, m.binary};
      }
      // A closing handshake the relay began ends the reads too.
      if (peer_->peer_close || peer_->relay_close) co_return WsRead{websocket::error::closed, false};
      peer_->wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await peer_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<beast::error_code> Write(bool binary, asio::const_buffer data) override {
    while (peer_->stall_writes && !peer_->aborted && !peer_->peer_gone) {
      peer_->write_wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await peer_->write_wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (peer_->aborted || peer_->peer_gone || peer_->relay_close) co_return asio::error::broken_pipe;
    peer_->from_relay.push_back(
        WsMessage{binary, std::string(static_cast<const char*>(data.data()), data.size())});
    co_return beast::error_code{};
  }

  asio::awaitable<beast::error_code> Close(websocket::close_reason reason) override {
    while (peer_->stall_close && !peer_->aborted && !peer_->peer_gone) {
      peer_->write_wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await peer_->write_wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (peer_->aborted || peer_->peer_gone || peer_->relay_close) co_return asio::error::broken_pipe;
    peer_->relay_close = std::move(reason);
    peer_->wake.cancel();
    co_return beast::error_code{};
  }

  websocket::close_reason PeerReason() override {
    return peer_->peer_close.value_or(websocket::close_reason{});
  }

  void Abort() override {
    peer_->aborted = true;
    peer_->wake.cancel();
    peer_->write_wake.cancel();
  }

  bool IsOpen() override { return !peer_->aborted && !peer_->peer_gone && !peer_->relay_close; }
  void SetReadLimit(std::size_t bytes) override { peer_->read_limit = bytes; }
  std::string RemoteAddress() override { return remote_; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<WsPeer> peer_;
  std::string remote_;
};

// Runs every handler that is ready on `ioc` until none is: one step of a
// test driving the relay by hand.
inline void Settle(boost::asio::io_context& ioc) {
  if (ioc.stopped()) ioc.restart();
  while (ioc.poll() > 0) {
  }
}

// The client end of a WebSocket whose server end `run` serves (given that
// end, it returns the task), once what was ready has run; the relay sees it
// come from `remote`.
template <class Run>
std::shared_ptr<WsPeer> Serve(boost::asio::io_context& ioc, Run run, std::string remote = "127.0.0.1") {
  auto peer = std::make_shared<WsPeer>(ioc.get_executor());
  auto ex = boost::asio::make_strand(ioc);
  boost::asio::co_spawn(ex, run(std::make_unique<MemoryWs>(ex, peer, std::move(remote))),
                        boost::asio::detached);
  Settle(ioc);
  return peer;
}

}  // namespace vumo::relay::testing
