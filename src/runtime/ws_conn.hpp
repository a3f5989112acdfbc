#pragma once
// One WebSocket connection type for every pipe and channel (relay control
// channel, relay pipes, direct pipes, mux links and mux streams). Over TCP,
// TLS, a multiplexed stream or an in-memory pipe: see ws_beast.hpp for the
// ways to make one and ws_dial.hpp for dialling a URL.
//
// Rules that every implementation keeps:
// - One Read at a time. Writes may come from any number of tasks at once:
//   each message goes out whole, one write in flight, in the order the
//   writers got their turn. Ping and Close take the same turn.
// - A context cancelled during Read, Write or Ping (including a deadline)
//   ends the connection at once without a closing handshake, and the call
//   returns the context's cause: a half-read or half-written message leaves
//   nothing usable behind.
// - A Ping is answered by the peer's pong, which is seen by a Read running
//   on this connection; without a reading task a ping never succeeds.
// - After the peer closes, Read fails with "ws_closed" and PeerClose gives
//   the peer's close code and reason.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::runtime {

enum class WsType { kText, kBinary };

struct WsMessage {
  WsType type = WsType::kBinary;
  MutByteView data;  // the filled prefix of the caller's buffer
};

struct WsClose {
  std::uint16_t code = 0;
  std::string reason;
  friend bool operator==(const WsClose&, const WsClose&) = default;
};

// Standard close codes the program uses.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseInternal = 1011;

// Largest incoming message unless SetReadLimit says otherwise.
inline constexpr std::size_t kDefaultReadLimit = 16u << 20;
// A closing handshake that gets no answer within this ends the connection
// at once.
inline constexpr Duration kCloseHandshakeTimeout = std::chrono::seconds(5);

// Error codes (the detail carries the underlying reason):
//   "message_too_large"  Read: the message is longer than the buffer
//   "ws_closed"          the connection was closed (by the peer: see PeerClose)
//   "ws_read_limit"      an incoming message exceeded the read limit (the
//                        connection is closed with 1009)
//   "ws_failed"          the transport failed
//   "ping_timeout"       Ping(ctx, timeout) got no pong in time
class WsConn {
 public:
  virtual ~WsConn() = default;

  // Reads the next message into buffer (no copy is made): a message exactly
  // as long as the buffer succeeds; a longer one fails with
  // "message_too_large" and the rest of it is left unread (the next Read
  // skips it); with an empty buffer any non-empty message fails.
  virtual boost::asio::awaitable<Result<WsMessage>> Read(const Context& ctx, MutByteView buffer) = 0;
  // Reads the next message whole into out, which grows as needed (up to the
  // read limit) and keeps its storage for the next call.
  virtual boost::asio::awaitable<Result<WsType>> ReadWhole(const Context& ctx, Bytes& out) = 0;
  // ReadWhole for a reader of many messages: `storage` only grows
  // (doubling, up to the read limit) and keeps its size between calls, so
  // that no call clears room again; the message is the returned view, a
  // prefix of it.
  virtual boost::asio::awaitable<Result<WsMessage>> ReadInto(const Context& ctx, Bytes& storage);

  virtual boost::asio::awaitable<Status> Write(const Context& ctx, WsType type, ByteView data) = 0;
  boost::asio::awaitable<Status> WriteText(const Context& ctx, std::string_view text) {
    return Write(ctx, WsType::kText, AsBytes(text));
  }
  boost::asio::awaitable<Status> WriteBinary(const Context& ctx, ByteView data) {
    return Write(ctx, WsType::kBinary, data);
  }

  // The closing handshake with a code and a reason (cut to 123 bytes),
  // bounded by kCloseHandshakeTimeout and by ctx; the connection is closed
  // afterwards in every case. Closing a closed connection succeeds.
  virtual boost::asio::awaitable<Status> Close(const Context& ctx, std::uint16_t code,
                                               std::string_view reason) = 0;
  // Sends a ping and waits for its pong (seen by a concurrent Read). A
  // failure, including the end of ctx, closes the connection.
  virtual boost::asio::awaitable<Status> Ping(const Context& ctx) = 0;
  // Ping bounded by timeout, failing with "ping_timeout".
  boost::asio::awaitable<Status> Ping(const Context& ctx, Duration timeout);

  // Closes the transport at once, without a closing handshake; pending
  // operations end. Any thread, any time, idempotent.
  virtual void CloseNow() = 0;
  // From now on every close of the transport (CloseNow, the end of a
  // cancelled call or a failed ping, the end of Close) resets a TCP
  // connection instead of ending it in order, so that nothing of it stays
  // behind in the system (FIN-WAIT, TIME-WAIT) holding its pair of
  // addresses. For connections that are given up: bytes not yet sent are
  // dropped. Transports without such state ignore it.
  virtual void SetAbortiveClose() {}
  // Largest incoming message from now on.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // The close code and reason the peer sent, once it has.
  virtual std::optional<WsClose> PeerClose() const = 0;
  // False once the connection is closed or failed.
  virtual bool IsOpen() const = 0;
};

using WsConnPtr = std::shared_ptr<WsConn>;

// The reading step of the receivers: one message into the caller's buffer.
inline boost::asio::awaitable<Result<WsMessage>> ReadMessage(const Context& ctx, WsConn& conn,
                                                             MutByteView buffer) {
  return conn.Read(ctx, buffer);
}

}  // namespace vumo::runtime
