#pragma once
// The multiplexer session: one long-lived link to another device, carrying
// many independent byte streams (stream.hpp) as frames (frame.hpp) over a
// message carrier (carrier.hpp).
//
// One writer per link: every frame of every stream is appended whole to one
// write buffer, which leaves as a single binary message while the next one
// fills; senders wait while 512 KiB are buffered, which is the link's
// back-pressure. One reader walks each message frame by frame and handles
// the frames strictly in arrival order. A ping every 20 s keeps the link
// honest. `kill` ends the link once, with one error that every stream sees.
//
// Locks: `wmu_` (write buffers) is taken before `mu_` (stream table, ids,
// dead), never the reverse; a stream's receive lock is never held while
// `send` is called, its write-coalescing turn may be (so that turn comes
// before `wmu_`). `kill` calls into streams and the close callback with no
// lock held.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/mux/carrier.hpp"
#include "app/mux/frame.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::mux {

class MuxStream;
class MuxSession;
class MuxHttpServer;
class MuxHttpExchange;
using MuxStreamPtr = std::shared_ptr<MuxStream>;
using MuxSessionPtr = std::shared_ptr<MuxSession>;

// Serves one HTTP request that arrived on a stream opened by the other side
// (server.hpp).
using MuxHandler = std::function<boost::asio::awaitable<void>(MuxHttpExchange&)>;
using MuxCloseCallback = std::function<void(const MuxSessionPtr&)>;

// Streams opened by the other side, handed over one at a time.
class MuxListener {
 public:
  // The next stream, oldest first; "stream_closed" once the listener is
  // closed (streams still queued then are closed).
  boost::asio::awaitable<Result<MuxStreamPtr>> Accept(const runtime::Context& ctx);
  // Once; later calls do nothing.
  void Close();
  bool closed();
  MuxAddr Addr() const { return {}; }
  // Queues a stream for Accept; a closed listener closes it instead.
  void push(MuxStreamPtr stream);

 private:
  std::mutex mu_;
  std::deque<MuxStreamPtr> queue_;
  bool closed_ = false;
  runtime::WakeSignal ready_;
};

class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  ~MuxSession();

  // Runs the read, write and ping loops, and the HTTP server on incoming
  // streams when the session has a handler. Returns at once.
  void start();
  // True until kill has run.
  bool alive();
  // Ends the session once; later calls do nothing. No error means
  // "direct_mux_closed". With `reset` the link is given up for dead (its
  // other end, or this device's address, is gone): its carrier is reset,
  // not closed in order, since nothing would answer.
  void kill(std::optional<Error> err = std::nullopt, bool reset = false);
  // Opens a stream toward the other side: "direct_mux_closed" on a dead
  // session, "direct_mux_full" at 1,024 streams or when the id to be used is
  // 0 or still in use (the id is consumed either way).
  boost::asio::awaitable<Result<MuxStreamPtr>> open();
  // Streams opened by the other side. A session with an HTTP handler feeds
  // them to its server; without one, the owner accepts them here.
  MuxListener& incoming() { return incoming_; }

  const std::string& vumoID() const { return vumo_id_; }
  const std::string& path() const { return path_; }
  // 1 when this side opens odd ids, 0 when even.
  std::uint32_t parity() const { return parity_; }
  // The error the session was killed with, once it was.
  std::optional<Error> cause();
  // Bytes held in the receive queues of all streams.
  std::int64_t pendingBytes() const { return pending_.load(); }
  std::size_t streamCount();
  // Bytes in the write buffer that have not been taken for writing.
  std::size_t bufferedBytes();

  // --- used by streams ---
  // Appends one frame to the write buffer and wakes the writer; waits while
  // 512 KiB or more are buffered. "direct_mux_closed" when the session is or
  // becomes dead. Never writes to the network itself.
  boost::asio::awaitable<Status> send(FrameType type, std::uint32_t id, std::span<const ByteView> payload);
  boost::asio::awaitable<Status> send(FrameType type, std::uint32_t id, ByteView payload = {});
  // Appends the bytes of `parts` as data frames of at most 64 KiB each, as
  // many as fit below the 512 KiB level at a time, waking the writer once
  // per run rather than once per frame; waits at the level as send does.
  // `sent` counts the bytes appended, also when it fails ("direct_mux_closed").
  boost::asio::awaitable<Status> sendData(std::uint32_t id, std::span<const ByteView> parts,
                                          std::size_t& sent);
  // Removes the stream from the table (when the table still holds that one).
  void drop(std::uint32_t id, const MuxStream* stream);
  std::atomic<std::int64_t>& pending() { return pending_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  runtime::Clock& clock() const { return clock_; }

 private:
  friend MuxSessionPtr newMuxSession(boost::asio::any_io_executor ex, std::shared_ptr<MuxCarrier> carrier,
                                     std::string vumo_id, std::string path, bool odd_ids, MuxHandler handler,
                                     MuxCloseCallback on_close, runtime::Clock& clock);
  MuxSession(boost::asio::any_io_executor ex, std::shared_ptr<MuxCarrier> carrier, std::string vumo_id,
             std::string path, bool odd_ids, MuxHandler handler, MuxCloseCallback on_close,
             runtime::Clock& clock);

  struct Entry {
    const MuxStream* raw;  // identifies the entry for drop
    std::weak_ptr<MuxStream> stream;
  };

  MuxStreamPtr lookup(std::uint32_t id);
  boost::asio::awaitable<void> accept(std::uint32_t id);
  // Every frame but data.
  boost::asio::awaitable<void> dispatch(const Frame& frame);
  // A data frame: queued on its stream, which joins `to_wake` (its reader
  // is woken by the caller); a stream that refused it is returned.
  MuxStreamPtr deliver(const Frame& frame, std::vector<MuxStreamPtr>& to_wake);
  // The time limit of the message being written.
  void beginWrite();
  void endWrite();
  void armWatchdog(runtime::SteadyTime at);
  void watchdogFired();
  static boost::asio::awaitable<void> readLoop(MuxSessionPtr self);
  static boost::asio::awaitable<void> writeLoop(MuxSessionPtr self);
  static boost::asio::awaitable<void> pingLoop(MuxSessionPtr self);
  static boost::asio::awaitable<void> serveLoop(MuxSessionPtr self);

  const boost::asio::any_io_executor ex_;
  runtime::Clock& clock_;
  const std::shared_ptr<MuxCarrier> ws_;
  const std::string vumo_id_;
  const std::string path_;
  const runtime::Context ctx_;  // the session's own; ended by kill
  MuxListener incoming_;
  std::shared_ptr<MuxHttpServer> server_;  // absent without a handler
  MuxCloseCallback on_close_;
  std::atomic<std::int64_t> pending_{0};
  const std::uint32_t parity_;

  std::mutex wmu_;
  std::shared_ptr<runtime::Event> wcond_;  // made by the first sender that waits, set when room appears
  Bytes wbuf_;
  Bytes wspare_;
  runtime::WakeSignal wsig_;

  // One timer per session watches the 30 s limit of each message write
  // instead of one timer per message (a timer costs a wake of the clock's
  // thread to arm and another to stop). It is armed when a write starts and
  // none is pending; when it fires it cuts the write in progress if that
  // one has run for 30 s, else waits for the current write's limit, or
  // lapses when nothing is being written.
  const runtime::Context write_ctx_;  // the writes' context; cancelled at the limit
  std::mutex wd_mu_;                  // guards the four below
  std::optional<runtime::SteadyTime> writing_since_;
  bool watchdog_armed_ = false;
  std::uint64_t watchdog_gen_ = 0;
  std::unique_ptr<runtime::Timer> watchdog_;

  std::mutex mu_;
  std::map<std::uint32_t, Entry> streams_;
  std::uint32_t next_id_;
  bool dead_ = false;
  std::optional<Error> cause_;
  std::atomic<bool> once_{false};
};

// A session that is not running yet. `odd_ids` is true exactly when this
// device's id sorts lower than the other's. Without a handler, incoming
// streams wait in `incoming()` for the owner. The close callback runs once,
// at the end of kill.
MuxSessionPtr newMuxSession(boost::asio::any_io_executor ex, std::shared_ptr<MuxCarrier> carrier,
                            std::string vumo_id, std::string path, bool odd_ids, MuxHandler handler,
                            MuxCloseCallback on_close, runtime::Clock& clock = runtime::Clock::System());

}  // namespace vumo::app::mux
