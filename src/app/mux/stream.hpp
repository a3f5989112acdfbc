#pragma once
// One bidirectional byte stream inside a multiplexed link. It behaves as a
// network connection (read, write, close, deadlines) and is a ByteStream, so
// that Beast's HTTP and WebSocket run over it through runtime::AnyStream.
//
// Flow control: each side may have at most 4 MiB in flight on a stream; the
// reader grants what it has read in window frames of at least 2 MiB. What
// arrives beyond 4 MiB per stream or 64 MiB per link is refused with a reset
// and fails the stream ("direct_mux_flow"). Received data sits in pooled
// 64 KiB buffers; small payloads share the newest buffer, so queued memory
// stays near the queued byte count whatever the frame sizes.
//
// Writes of exactly 4,096 bytes are held and coalesced into data frames of up
// to 64 KiB, for at most 1 ms; other writes go out at once, after what is
// held.
//
// Errors of Read and Write: "deadline_exceeded" once a deadline has passed;
// "stream_closed" after the local Close; the failure ("direct_mux_closed"
// after a reset, "direct_mux_flow", or the link's error); after the other
// side's close, Read gives end of stream once every queued byte is read and
// Write fails with "stream_broken".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "app/mux/frame.hpp"
#include "app/mux/pool.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/byte_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::mux {

class MuxSession;

// A read or write deadline: absent, or a time after which the operation
// fails. Changing it wakes the waiting operation, which looks again.
class MuxDeadline {
 public:
  void set(std::optional<runtime::SteadyTime> t) {
    std::lock_guard lk(mu_);
    at_ = t;
  }
  std::optional<runtime::SteadyTime> get() {
    std::lock_guard lk(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::optional<runtime::SteadyTime> at_;
};

// A reader waiting with an empty queue leaves its buffer here, so that the
// next payload is copied straight into it instead of through a receive
// buffer. Lives in the waiting Read; unregisters itself when that ends.
struct MuxParkedRead {
  MutByteView buf;
  std::size_t got = 0;  // bytes the session's reader put into buf
};

// One received data payload (or several small ones) in a pool buffer.
struct MuxPiece {
  PieceBuffer buf;
  std::uint32_t off = 0;  // the bytes not yet read: [off, off + len)
  std::uint32_t len = 0;
  void release();
};

class MuxStream final : public runtime::ByteStream, public std::enable_shared_from_this<MuxStream> {
 public:
  using IoResult = runtime::IoResult;

  // Made by the session only (open and accept).
  static std::shared_ptr<MuxStream> make(std::shared_ptr<MuxSession> s, std::uint32_t id);
  ~MuxStream() override;

  std::uint32_t id() const { return id_; }
  const std::shared_ptr<MuxSession>& session() const { return s_; }

  // Up to p.size() bytes of one received piece; an empty p returns 0 at once.
  boost::asio::awaitable<IoResult> Read(MutByteView p);
  // All of the bytes, or the count written before an error.
  boost::asio::awaitable<IoResult> Write(ByteView p);
  boost::asio::awaitable<IoResult> Write(std::span<const ByteView> parts);
  // Closes the stream: queued data is dropped, every waiting Read and Write
  // returns "stream_closed", held bytes and (unless the stream failed) a
  // close frame still go out. A second call does nothing.
  void Close() override;

  MuxAddr LocalAddr() const { return {}; }
  MuxAddr RemoteAddr() const { return {}; }
  // No time means no deadline.
  void SetDeadline(std::optional<runtime::SteadyTime> t);
  void SetReadDeadline(std::optional<runtime::SteadyTime> t);
  void SetWriteDeadline(std::optional<runtime::SteadyTime> t);

  // ByteStream.
  boost::asio::awaitable<IoResult> ReadSome(MutByteView buf) override { return Read(buf); }
  boost::asio::awaitable<IoResult> WriteSome(std::span<const ByteView> parts) override {
    return Write(parts);
  }

  // Called once, with no lock held, when the stream's input has ended: the
  // other side closed it, it failed, or it was closed here (at once when
  // that has already happened). One hook; a later one replaces it.
  void OnEnd(std::function<void()> fn);

  // --- used by the session's reader ---
  // Queues a data payload; false means the frame must be refused. With
  // `wake_later`, the waiting reader is not woken here: *wake_later is set
  // when it must be, and the caller then calls wakeReader (once for all the
  // frames of a message).
  bool push(ByteView data, bool* wake_later = nullptr);
  void wakeReader();
  void grant(std::uint32_t n);
  void remoteClosed();
  void fail(Error err);

  // State, for tests.
  std::int64_t credit();
  std::int64_t held();
  std::optional<Error> failure();
  // A Read waits with its buffer offered to the next payload.
  bool readParked();
  std::size_t readsInProgress();

 private:
  MuxStream(std::shared_ptr<MuxSession> s, std::uint32_t id);

  void dropQueue();  // with mu_ held
  // With mu_ held: counts n bytes as read and returns the window to grant,
  // if one is due.
  std::int64_t consumed(std::size_t n);
  // A Read ends: its buffer is no longer offered to the session's reader.
  void unpark(MuxParkedRead& mine);
  void ended();
  boost::asio::awaitable<bool> holdWrite(std::span<const ByteView> parts, std::size_t total);
  boost::asio::awaitable<void> flushHeld();
  boost::asio::awaitable<void> flushLocked();  // with the write turn held
  void armTimer();                             // with the write turn held
  static boost::asio::awaitable<void> timerFlush(std::shared_ptr<MuxStream> self, std::uint64_t gen);
  static boost::asio::awaitable<void> closeTail(std::shared_ptr<MuxStream> self, bool send_close);
  bool passed(MuxDeadline& d);

  const std::shared_ptr<MuxSession> s_;
  const std::uint32_t id_;
  runtime::Clock& clock_;

  std::mutex mu_;
  std::deque<MuxPiece> queue_;
  std::int64_t held_ = 0;
  std::int64_t owed_ = 0;
  std::int64_t credit_ = kInitialCredit;
  bool eof_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
  MuxParkedRead* parked_ = nullptr;  // a waiting reader's buffer, while the queue is empty
  std::size_t handed_ = 0;           // parked reads filled but not yet collected
  std::size_t readers_ = 0;          // Reads in progress
  std::function<void()> end_hook_;
  bool end_fired_ = false;

  runtime::WakeSignal read_sig_;
  runtime::WakeSignal write_sig_;
  const runtime::Context done_;  // ended by Close
  MuxDeadline rd_, wd_;

  // The write turn guards wb_, timer_ and gen_; it is held across the send
  // of held bytes, so they leave in order with what follows them.
  runtime::AsyncSemaphore wm_{1};
  Bytes wb_;
  std::unique_ptr<runtime::Timer> timer_;
  std::uint64_t gen_ = 0;  // counts flushes, so that a late timer flushes nothing it did not arm for
};

}  // namespace vumo::app::mux
