#include "app/mux/stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "app/mux/session.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::mux {

namespace asio = boost::asio;
using runtime::Context;
using runtime::IoResult;

namespace {

Error ClosedError() { return Error(std::string(kStreamClosed), "use of closed stream"); }
Error BrokenError() { return Error(std::string(kStreamBroken), "closed by the other side"); }

// The next n bytes of a list of parts, as views.
class PartCursor {
 public:
  explicit PartCursor(std::span<const ByteView> parts) : parts_(parts) {}
  std::span<const ByteView> Take(std::size_t n) {
    out_.clear();
    while (n > 0 && i_ < parts_.size()) {
      ByteView p = parts_[i_].subspan(off_);
      std::size_t k = std::min(n, p.size());
      if (k > 0) out_.push_back(p.first(k));
      n -= k;
      off_ += k;
      if (off_ == parts_[i_].size()) {
        ++i_;
        off_ = 0;
      }
    }
    return out_;
  }

 private:
  std::span<const ByteView> parts_;
  std::size_t i_ = 0, off_ = 0;
  std::vector<ByteView> out_;
};

}  // namespace

void MuxPiece::release() {
  RecvPool::Shared().Give(std::move(buf));
  buf = PieceBuffer();
  off = len = 0;
}

std::shared_ptr<MuxStream> MuxStream::make(std::shared_ptr<MuxSession> s, std::uint32_t id) {
  return std::shared_ptr<MuxStream>(new MuxStream(std::move(s), id));
}

MuxStream::MuxStream(std::shared_ptr<MuxSession> s, std::uint32_t id)
    : s_(std::move(s)), id_(id), clock_(s_->clock()), done_(Context::Root(s_->clock())) {}

namespace {

// What a stream dropped without Close still owes the other side.
asio::awaitable<void> FinalFrames(std::shared_ptr<MuxSession> s, std::uint32_t id, Bytes held,
                                  bool send_close) {
  if (!held.empty()) (void)co_await s->send(FrameType::kData, id, ByteView(held));
  if (send_close) (void)co_await s->send(FrameType::kClose, id);
}

}  // namespace

MuxStream::~MuxStream() {
  // Nobody else can use the stream any more: a stream let go without Close
  // is closed here.
  bool send_close = false;
  bool was_open = false;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      was_open = true;
      closed_ = true;
      send_close = !err_.has_value();
      dropQueue();
    }
  }
  timer_.reset();
  if (!was_open) return;
  s_->drop(id_, this);
  if (!wb_.empty() || send_close) {
    runtime::Spawn(s_->executor(), "mux close", FinalFrames(s_, id_, std::move(wb_), send_close));
  }
}

void MuxStream::dropQueue() {
  for (MuxPiece& p : queue_) p.release();
  queue_.clear();
  s_->pending().fetch_sub(held_);
  held_ = 0;
}

void MuxStream::OnEnd(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lk(mu_);
    if (end_fired_) {
      now = true;
    } else {
      end_hook_ = std::move(fn);
    }
  }
  if (now && fn) fn();
}

void MuxStream::ended() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (end_fired_) return;
    end_fired_ = true;
    fn = std::move(end_hook_);
  }
  if (fn) fn();
}

bool MuxStream::passed(MuxDeadline& d) {
  auto at = d.get();
  return at && clock_.Now() >= *at;
}

void MuxStream::SetDeadline(std::optional<runtime::SteadyTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void MuxStream::SetReadDeadline(std::optional<runtime::SteadyTime> t) {
  rd_.set(t);
  read_sig_.Notify();
}

void MuxStream::SetWriteDeadline(std::optional<runtime::SteadyTime> t) {
  wd_.set(t);
  write_sig_.Notify();
}

std::int64_t MuxStream::credit() {
  std::lock_guard lk(mu_);
  return credit_;
}

std::int64_t MuxStream::held() {
  std::lock_guard lk(mu_);
  return held_;
}

bool MuxStream::readParked() {
  std::lock_guard lk(mu_);
  return parked_ != nullptr;
}

std::size_t MuxStream::readsInProgress() {
  std::lock_guard lk(mu_);
  return readers_;
}

std::optional<Error> MuxStream::failure() {
  std::lock_guard lk(mu_);
  return err_;
}

// --- receiving ---

bool MuxStream::push(ByteView data, bool* wake_later) {
  if (data.empty()) return true;
  const auto len = static_cast<std::int64_t>(data.size());
  std::atomic<std::int64_t>& pending = s_->pending();
  if (pending.fetch_add(len) + len > kMaxLinkQueue) {
    pending.fetch_sub(len);
    return false;
  }
  {
    std::lock_guard lk(mu_);
    if (closed_ || err_) {
      pending.fetch_sub(len);
      return true;  // dropped without a reset
    }
    if (held_ + len > kMaxStreamQueue) {
      pending.fetch_sub(len);
      return false;
    }
    // A reader is waiting on an empty queue: its buffer takes what fits,
    // and only the rest goes through a receive buffer.
    if (parked_ != nullptr && queue_.empty()) {
      const std::size_t k = std::min(data.size(), parked_->buf.size());
      std::memcpy(parked_->buf.data(), data.data(), k);
      parked_->got = k;
      parked_ = nullptr;
      ++handed_;
      pending.fetch_sub(static_cast<std::int64_t>(k));
      data = data.subspan(k);
    }
    if (data.empty()) {
      // Everything went to the reader.
    } else if (!queue_.empty() && queue_.back().off + queue_.back().len + data.size() <= kPieceBytes) {
      // A payload that fits behind the newest piece's bytes shares its
      // buffer: a flood of tiny frames must not cost 64 KiB each.
      MuxPiece& p = queue_.back();
      std::memcpy(p.buf.data() + p.off + p.len, data.data(), data.size());
      p.len += static_cast<std::uint32_t>(data.size());
    } else {
      MuxPiece p;
      p.buf = RecvPool::Shared().Take();
      std::memcpy(p.buf.data(), data.data(), data.size());
      p.len = static_cast<std::uint32_t>(data.size());
      queue_.push_back(std::move(p));
    }
    held_ += static_cast<std::int64_t>(data.size());
  }
  if (wake_later) {
    *wake_later = true;
  } else {
    read_sig_.Notify();
  }
  return true;
}

void MuxStream::wakeReader() { read_sig_.Notify(); }

void MuxStream::grant(std::uint32_t n) {
  {
    std::lock_guard lk(mu_);
    credit_ = std::min<std::int64_t>(credit_ + static_cast<std::int64_t>(n), kInitialCredit);
  }
  write_sig_.Notify();
}

void MuxStream::remoteClosed() {
  {
    std::lock_guard lk(mu_);
    eof_ = true;
  }
  read_sig_.Notify();
  write_sig_.Notify();
  ended();
}

void MuxStream::fail(Error err) {
  {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(err);
  }
  read_sig_.Notify();
  write_sig_.Notify();
  ended();
}

std::int64_t MuxStream::consumed(std::size_t n) {
  owed_ += static_cast<std::int64_t>(n);
  if (owed_ >= kWindowThreshold) return std::exchange(owed_, 0);
  return 0;
}

void MuxStream::unpark(MuxParkedRead& mine) {
  std::lock_guard lk(mu_);
  --readers_;
  if (parked_ == &mine) parked_ = nullptr;
  if (mine.got > 0) --handed_;  // filled, but the Read ended without it (closed)
  mine.got = 0;
}

namespace {

// Runs a function when the scope ends, however it ends (also when a waiting
// coroutine is destroyed).
template <class F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F f_;
};

}  // namespace

asio::awaitable<IoResult> MuxStream::Read(MutByteView p) {
  if (p.empty()) co_return IoResult{};
  // The session's reader must never write into a buffer whose Read is gone.
  MuxParkedRead mine{p, 0};
  {
    std::lock_guard lk(mu_);
    ++readers_;
  }
  AtExit leave([this, &mine] { unpark(mine); });
  for (;;) {
    std::size_t n = 0;
    std::int64_t grant = 0;
    std::optional<Error> err;
    bool eof = false;
    bool pass_wake = false;
    {
      std::lock_guard lk(mu_);
      if (parked_ == &mine) parked_ = nullptr;
      if (closed_) co_return IoResult{0, false, ClosedError()};
      if (mine.got > 0) {
        // Handed straight into p while this Read waited.
        n = std::exchange(mine.got, 0);
        --handed_;
        grant = consumed(n);
        pass_wake = readers_ > 1 && (!queue_.empty() || handed_ > 0);
      }
    }
    if (n == 0 && passed(rd_)) co_return IoResult{0, false, runtime::DeadlineExceeded()};
    if (n == 0) {
      std::lock_guard lk(mu_);
      if (closed_) co_return IoResult{0, false, ClosedError()};
      if (!queue_.empty()) {
        MuxPiece& piece = queue_.front();
        n = std::min<std::size_t>(p.size(), piece.len);
        std::memcpy(p.data(), piece.buf.data() + piece.off, n);
        piece.off += static_cast<std::uint32_t>(n);
        piece.len -= static_cast<std::uint32_t>(n);
        if (piece.len == 0) {
          piece.release();
          queue_.pop_front();
        }
        held_ -= static_cast<std::int64_t>(n);
        s_->pending().fetch_sub(static_cast<std::int64_t>(n));
        grant = consumed(n);
        // The session's reader wakes a stream once per message: another
        // waiting Read must not sleep on what is left.
        pass_wake = readers_ > 1 && (!queue_.empty() || handed_ > 0);
      } else {
        err = err_;
        eof = eof_;
        if (!err && !eof && parked_ == nullptr) parked_ = &mine;
        // The wake may have been meant for another Read whose buffer was
        // filled: pass it on rather than keep it.
        pass_wake = handed_ > 0;
      }
    }
    if (pass_wake) read_sig_.Notify();
    if (n > 0) {
      if (grant > 0) {
        Bytes w = WindowPayload(static_cast<std::uint32_t>(grant));
        (void)co_await s_->send(FrameType::kWindow, id_, ByteView(w));
      }
      co_return IoResult{n, false, std::nullopt};
    }
    // Queued data always comes before the failure or the end.
    if (err) co_return IoResult{0, false, std::move(err)};
    if (eof) co_return IoResult{0, true, std::nullopt};
    if (auto at = rd_.get()) {
      (void)co_await read_sig_.WaitUntil(done_, *at);
    } else {
      (void)co_await read_sig_.Wait(done_);
    }
  }
}

// --- sending ---

asio::awaitable<IoResult> MuxStream::Write(ByteView p) {
  co_return co_await Write(std::span<const ByteView>(&p, 1));
}

asio::awaitable<IoResult> MuxStream::Write(std::span<const ByteView> parts) {
  std::size_t total = 0;
  for (ByteView p : parts) total += p.size();
  if (!passed(wd_) && co_await holdWrite(parts, total)) co_return IoResult{total, false, std::nullopt};
  // Held bytes go out before these.
  co_await flushHeld();
  PartCursor cursor(parts);
  std::size_t done = 0;
  while (done < total) {
    if (passed(wd_)) co_return IoResult{done, false, runtime::DeadlineExceeded()};
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return IoResult{done, false, ClosedError()};
      if (err_) co_return IoResult{done, false, err_};
      if (eof_) co_return IoResult{done, false, BrokenError()};
      if (credit_ > 0) {
        // All the credit allows at once: the session cuts it into frames.
        n = std::min<std::size_t>(static_cast<std::size_t>(credit_), total - done);
        credit_ -= static_cast<std::int64_t>(n);
      }
    }
    if (n > 0) {
      std::size_t sent = 0;
      Status st = co_await s_->sendData(id_, cursor.Take(n), sent);
      done += sent;
      if (!st.ok()) co_return IoResult{done, false, st.error()};
      continue;
    }
    if (auto at = wd_.get()) {
      (void)co_await write_sig_.WaitUntil(done_, *at);
    } else {
      (void)co_await write_sig_.Wait(done_);
    }
  }
  co_return IoResult{total, false, std::nullopt};
}

asio::awaitable<bool> MuxStream::holdWrite(std::span<const ByteView> parts, std::size_t total) {
  if (!wm_.TryAcquire()) (void)co_await wm_.Acquire(Context::Background());
  runtime::SemaphoreGuard turn(wm_);
  if (total > kHoldMax - wb_.size()) co_return false;
  if (wb_.empty() && total != kHoldSize) co_return false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || err_ || eof_ || credit_ < static_cast<std::int64_t>(total)) co_return false;
    credit_ -= static_cast<std::int64_t>(total);
  }
  if (wb_.capacity() == 0) wb_.reserve(kHoldMax);
  const bool was_empty = wb_.empty();
  for (ByteView p : parts) Append(wb_, p);
  if (total != kHoldSize || wb_.size() + kHoldSize > kHoldMax) {
    co_await flushLocked();
    co_return true;
  }
  if (was_empty) armTimer();
  co_return true;
}

void MuxStream::armTimer() {
  std::weak_ptr<MuxStream> weak = weak_from_this();
  const std::uint64_t gen = gen_;
  auto ex = s_->executor();
  timer_ = clock_.CallAt(clock_.Now() + kHoldDelay, [weak, gen, ex] {
    if (auto self = weak.lock()) runtime::Spawn(ex, "mux flush", timerFlush(std::move(self), gen));
  });
}

asio::awaitable<void> MuxStream::timerFlush(std::shared_ptr<MuxStream> self, std::uint64_t gen) {
  if (!self->wm_.TryAcquire()) (void)co_await self->wm_.Acquire(Context::Background());
  runtime::SemaphoreGuard turn(self->wm_);
  // Bytes held since a later flush have a timer of their own.
  if (self->gen_ == gen) co_await self->flushLocked();
}

asio::awaitable<void> MuxStream::flushHeld() {
  if (!wm_.TryAcquire()) (void)co_await wm_.Acquire(Context::Background());
  runtime::SemaphoreGuard turn(wm_);
  co_await flushLocked();
}

asio::awaitable<void> MuxStream::flushLocked() {
  if (wb_.empty()) co_return;
  if (timer_) timer_->Cancel();
  ++gen_;
  // A dead link reaches the stream through fail, not through this send.
  (void)co_await s_->send(FrameType::kData, id_, ByteView(wb_));
  wb_.clear();
}

// --- closing ---

void MuxStream::Close() {
  bool had_err = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    had_err = err_.has_value();
    dropQueue();
  }
  done_.Cancel(ClosedError());
  s_->drop(id_, this);
  ended();
  // Held bytes and the close frame leave from a task of their own, behind
  // any send in progress, so Close never waits.
  if (auto self = weak_from_this().lock()) {
    runtime::Spawn(s_->executor(), "mux close", closeTail(std::move(self), !had_err));
  }
}

asio::awaitable<void> MuxStream::closeTail(std::shared_ptr<MuxStream> self, bool send_close) {
  co_await self->flushHeld();
  if (send_close) (void)co_await self->s_->send(FrameType::kClose, self->id_);
}

}  // namespace vumo::app::mux
