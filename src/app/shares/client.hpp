#pragma once
// The opener's side of share sessions: one session per device and kind
// (plain, or a stream session for video ranges), opened by one task while
// every other caller waits for it, and used until it fails; requests on it
// with ids, one reply each, a time-out that gives the whole session up, and
// asks that open a new session once when theirs ended under them.
//
// Opening: the device must be online, announce "share" ("share_stream" too
// for a stream session), be in the book and not pending; "share_open"
// carries a fresh session id and 32 random bytes, the pipe named by the id
// is opened with role "send", and the owner's first message, 16 to 64 binary
// bytes, completes the session salt (ours, then the owner's). Within 25 s, or
// "share_unreachable"; the relay's "undeliverable" for the envelope ends the
// wait at once, its "error" about it with "relay_outdated".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shares/sessions.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/session.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// The error of a request whose session closed under it; askShareKind
// retries once on a new session and never returns it.
inline constexpr const char* kSessionEnded = "share_session_ended";

// The key of a device's session: its id, and for a stream session a NUL byte
// and "stream" after it.
std::string sessionKey(std::string_view device, bool stream);

// One reply slot: filled by the read loop, or closed with the session.
struct replySlot;

// One open session to a device.
class shareClient : public std::enable_shared_from_this<shareClient> {
 public:
  // Takes over the pipe; ctx is the session's own (from the program's).
  shareClient(std::string device, runtime::WsConnPtr pipe, const seal::TransferKeys& send,
              const seal::TransferKeys& recv, runtime::WorkerPool* workers, runtime::Context ctx,
              boost::asio::any_io_executor ex);

  const std::string& device() const { return device_; }
  bool closed() const;

  // Reads replies until the pipe fails, handing each to its request; the
  // first failure closes the session. Started once, by the opening.
  boost::asio::awaitable<void> readLoop();

  // One request under ctx and a time-out of its own: the reply, or the error
  // it carries; kSessionEnded when the session is closed or closes before
  // the reply (a failed write closes it); "share_unreachable" when no reply
  // came in time, which closes the session and ends every other request on
  // it with kSessionEnded. A request too large for the stream
  // ("session_message_too_big") is refused before anything is sent and
  // leaves the session as it is. The request's id is set here.
  boost::asio::awaitable<Result<shareAnswer>> exchangeBody(const runtime::Context& ctx,
                                                           runtime::Duration timeout,
                                                           protocol::shareRequest req, ByteView body);

  // Marks the session closed, ends its pending requests, closes the pipe
  // (1000, no reason) and ends the session's context. Idempotent.
  void close();

 private:
  const std::string device_;
  const runtime::WsConnPtr pipe_;
  seal::SessionConn conn_;
  const runtime::Context ctx_;
  const boost::asio::any_io_executor ex_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<replySlot>> pending_;
};

// One session being opened; every caller for its key waits for done and
// takes the same client or error.
struct shareOpening {
  runtime::Event done;
  std::shared_ptr<shareClient> client;
  std::optional<Error> err;
  // Cancels the opening with a cause, once its context exists (under shareMu).
  std::function<void(const Error&)> cancel;
};

// The live session for the key (device and kind), else the result of an
// opening, started here unless one is under way; the end of ctx gives its
// error (the opening goes on for the others).
boost::asio::awaitable<Result<std::shared_ptr<shareClient>>> shareSessionKind(App& app, runtime::Context ctx,
                                                                              std::string device,
                                                                              bool stream);

// One request with its body on a session of the kind, within `overall`
// (counted from now: the caller's context is not used) and `per_request`
// for each exchange: when the session ends under it, once more on a new
// session. "share_unreachable" when the time runs out or the second session
// ends too; the opening's and the owner's errors otherwise.
boost::asio::awaitable<Result<shareAnswer>> askShareKind(App& app, std::string device, bool stream,
                                                         Bytes body, runtime::Duration overall,
                                                         runtime::Duration per_request,
                                                         protocol::shareRequest req);

// askShareKind on a plain session, without body, with the session times.
boost::asio::awaitable<Result<shareAnswer>> askShare(App& app, std::string device,
                                                     protocol::shareRequest req);

// Cancels every opening under way with the error as cause ("relay_outdated"
// when the relay refused "share_open").
void failShareOpenings(App& app, const Error& err);

// Removes and closes the device's plain and stream sessions.
void closeShareSessions(App& app, const std::string& device);

}  // namespace vumo::app::shares
