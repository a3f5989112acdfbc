#pragma once
// The sealed link of a one-time session over one relay pipe.
//
// Both ends send a fresh 32-byte nonce first and read the other's; the
// channel's two keys come from the session key and both nonces, so a link
// never reuses a key stream of an earlier one. Every later message is one
// sealed frame: file data (kind 0) or a JSON control frame (kind 1).
//
// Three tasks meet on a link: the reader (the only producer of the frame
// queue), the pinger, and the session task (the only consumer, which also
// writes). Writes take one turn each, covering both the sealing and the
// write, so frames leave in counter order. The link has a context of its
// own: ending the session ends the session task's waits, and the session
// task then closes the link, which ends the other two.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/once.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/once.hpp"

namespace vumo::app::once {

inline constexpr runtime::Duration kNonceWait = std::chrono::seconds(100);
inline constexpr runtime::Duration kLinkReadWait = std::chrono::seconds(45);
inline constexpr runtime::Duration kPingEvery = std::chrono::seconds(10);
inline constexpr runtime::Duration kLinkWriteWait = std::chrono::seconds(30);
inline constexpr std::size_t kFrameRoom = 4;

// One message from the other side: a data frame (empty frame type, the
// plaintext in data) or a control frame (no data).
struct OnceMessage {
  protocol::OnceFrame frame;
  Bytes data;
  bool isData() const { return frame.t.empty(); }
};

// The failure this side reports for the reason of the other side's "stop".
std::string TranslateStop(std::string_view reason);

// What the reader makes of one opened frame: a data frame as it is, or the
// control frame its JSON holds; none for a "ping", which is not queued.
// "frame_invalid" for control text that is not a frame with a type, which
// ends the link.
Result<std::optional<OnceMessage>> ReadOnceMessage(const seal::OnceMessage& opened);

class OnceLink : public std::enable_shared_from_this<OnceLink> {
 public:
  // The nonce exchange within kNonceWait of ctx, the channel, then the
  // reader and the pinger on the calling task's executor. `wake` (which
  // must outlive the link's tasks; none: the link's own) is notified on
  // every message queued and when the queue closes, so that a consumer may
  // wait for a frame and other events at once. The caller closes the
  // connection on failure.
  static boost::asio::awaitable<Result<std::shared_ptr<OnceLink>>> Open(
      runtime::Context ctx, runtime::WsConnPtr conn, ByteView session_key, bool is_sender,
      std::shared_ptr<runtime::WakeSignal> wake = nullptr);

  ~OnceLink();
  OnceLink(const OnceLink&) = delete;
  OnceLink& operator=(const OnceLink&) = delete;

  // One sealed data frame with the plaintext.
  boost::asio::awaitable<Status> data(ByteView plain);
  // One sealed control frame.
  boost::asio::awaitable<Status> control(const protocol::OnceFrame& frame);

  // What the queue holds now, without waiting.
  struct Polled {
    enum Kind { kEmpty, kMessage, kClosed } kind = kEmpty;
    OnceMessage message;
  };
  Polled poll();

  // The next message within the time-out: "once_canceled" when the session
  // context ends, "once_timeout", "once_dropped" once the queue is closed,
  // and a "stop" marks the link stopped and fails with its translated
  // reason.
  boost::asio::awaitable<Result<OnceMessage>> next(const runtime::Context& session,
                                                   runtime::Duration timeout);
  // The failure of a "stop" (marking the link stopped); none for any other
  // message.
  std::optional<Error> stopOf(const OnceMessage& m);

  // Graceful: the closing handshake (1000, no reason) first. Then the link's
  // tasks end and the connection is closed at once.
  boost::asio::awaitable<void> close(bool graceful);

  bool stopped() const { return stopped_; }
  runtime::WakeSignal& wake() { return *wake_; }

 private:
  OnceLink(runtime::WsConnPtr conn, std::unique_ptr<seal::OnceChannel> channel,
           std::shared_ptr<runtime::WakeSignal> wake, runtime::Clock& clock);

  boost::asio::awaitable<Status> seal(std::uint8_t kind, ByteView plain);
  static boost::asio::awaitable<void> readLoop(std::shared_ptr<OnceLink> self);
  static boost::asio::awaitable<void> pingLoop(std::shared_ptr<OnceLink> self);
  // Waits for room; false when the link's context ended first.
  boost::asio::awaitable<bool> push(OnceMessage m);
  void closeQueue();

  const runtime::WsConnPtr conn_;
  const std::unique_ptr<seal::OnceChannel> channel_;
  const std::shared_ptr<runtime::WakeSignal> wake_;
  const runtime::Context ctx_;  // the link's own
  runtime::AsyncSemaphore turn_{1};
  runtime::WakeSignal room_;
  std::mutex mu_;
  std::deque<OnceMessage> frames_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  bool stopped_ = false;            // the session task's
};

}  // namespace vumo::app::once
