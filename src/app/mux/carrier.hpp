#pragma once
// The message transport under a multiplexed link: whole binary messages in
// order, pings answered by the other end, and an immediate close. A
// WebSocket in the program (ws_carrier.hpp); an in-memory pair in tests
// (memory_carrier.hpp).

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/context.hpp"

namespace vumo::app::mux {

class MuxCarrier {
 public:
  virtual ~MuxCarrier() = default;
  // Writes one binary message.
  virtual boost::asio::awaitable<Status> WriteBinary(const runtime::Context& ctx, ByteView message) = 0;
  // Reads one whole message, reusing (or replacing) the storage of `buffer`;
  // the bytes stay valid until the next call.
  virtual boost::asio::awaitable<Result<ByteView>> ReadBinary(const runtime::Context& ctx, Bytes& buffer) = 0;
  // Sends a ping and waits for its pong.
  virtual boost::asio::awaitable<Status> Ping(const runtime::Context& ctx) = 0;
  // Closes at once, without a closing handshake; pending calls end. Any
  // thread, idempotent.
  virtual void CloseNow() = 0;
  // From now on any close resets the transport instead of ending it in
  // order (runtime::WsConn::SetAbortiveClose).
  virtual void SetAbortiveClose() {}
};

}  // namespace vumo::app::mux
