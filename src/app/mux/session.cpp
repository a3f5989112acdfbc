#include "app/mux/session.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "app/mux/server.hpp"
#include "app/mux/stream.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::mux {

namespace asio = boost::asio;
using runtime::Context;

// --- MuxListener ---

asio::awaitable<Result<MuxStreamPtr>> MuxListener::Accept(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        // Pass the wake on, so that every other waiting Accept ends too.
        ready_.Notify();
        co_return Error(std::string(kStreamClosed), "listener closed");
      }
      if (!queue_.empty()) {
        MuxStreamPtr s = std::move(queue_.front());
        queue_.pop_front();
        if (!queue_.empty()) ready_.Notify();
        co_return s;
      }
    }
    if (Status st = co_await ready_.Wait(ctx); !st.ok()) co_return st.error();
  }
}

void MuxListener::Close() {
  std::deque<MuxStreamPtr> left;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    left.swap(queue_);
  }
  ready_.Notify();
  for (auto& s : left) s->Close();
}

bool MuxListener::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void MuxListener::push(MuxStreamPtr stream) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      queue_.push_back(std::move(stream));
      stream = nullptr;
    }
  }
  if (stream) {
    stream->Close();
    return;
  }
  ready_.Notify();
}

// --- MuxSession ---

MuxSessionPtr newMuxSession(asio::any_io_executor ex, std::shared_ptr<MuxCarrier> carrier,
                            std::string vumo_id, std::string path, bool odd_ids, MuxHandler handler,
                            MuxCloseCallback on_close, runtime::Clock& clock) {
  return MuxSessionPtr(new MuxSession(std::move(ex), std::move(carrier), std::move(vumo_id), std::move(path),
                                      odd_ids, std::move(handler), std::move(on_close), clock));
}

MuxSession::MuxSession(asio::any_io_executor ex, std::shared_ptr<MuxCarrier> carrier, std::string vumo_id,
                       std::string path, bool odd_ids, MuxHandler handler, MuxCloseCallback on_close,
                       runtime::Clock& clock)
    : ex_(std::move(ex)),
      clock_(clock),
      ws_(std::move(carrier)),
      vumo_id_(std::move(vumo_id)),
      path_(std::move(path)),
      ctx_(Context::Root(clock)),
      on_close_(std::move(on_close)),
      parity_(odd_ids ? 1 : 0),
      write_ctx_(ctx_.Child()),
      next_id_(odd_ids ? 1 : 2) {
  if (handler) server_ = std::make_shared<MuxHttpServer>(ex_, std::move(handler), clock_);
}

MuxSession::~MuxSession() {
  // A session is only destroyed once its loops have ended, which they do
  // when it is killed, or when it never started.
  ctx_.Cancel(Error(std::string(kMuxClosed)));
}

void MuxSession::start() {
  auto self = shared_from_this();
  runtime::Spawn(ex_, "mux read", readLoop(self));
  runtime::Spawn(ex_, "mux write", writeLoop(self));
  runtime::Spawn(ex_, "mux ping", pingLoop(self));
  if (server_) runtime::Spawn(ex_, "mux http", serveLoop(self));
}

bool MuxSession::alive() {
  std::lock_guard lk(mu_);
  return !dead_;
}

std::optional<Error> MuxSession::cause() {
  std::lock_guard lk(mu_);
  return cause_;
}

std::size_t MuxSession::streamCount() {
  std::lock_guard lk(mu_);
  return streams_.size();
}

std::size_t MuxSession::bufferedBytes() {
  std::lock_guard lk(wmu_);
  return wbuf_.size();
}

void MuxSession::kill(std::optional<Error> err, bool reset) {
  if (once_.exchange(true)) return;
  // Before anything ends a pending call, which closes the carrier.
  if (reset) ws_->SetAbortiveClose();
  Error e = err ? std::move(*err) : Error(std::string(kMuxClosed));
  std::vector<MuxStreamPtr> snapshot;
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    cause_ = e;
    for (auto& [id, entry] : streams_) {
      if (auto s = entry.stream.lock()) snapshot.push_back(std::move(s));
    }
  }
  ctx_.Cancel(e);
  std::shared_ptr<runtime::Event> wake;
  {
    std::lock_guard lk(wmu_);
    wake = std::exchange(wcond_, nullptr);
  }
  if (wake) wake->Set();
  std::unique_ptr<runtime::Timer> watchdog;
  {
    std::lock_guard lk(wd_mu_);
    watchdog = std::move(watchdog_);
    ++watchdog_gen_;
  }
  watchdog.reset();
  ws_->CloseNow();
  for (auto& s : snapshot) s->fail(e);
  incoming_.Close();
  if (server_) server_->Close();
  if (on_close_) {
    if (auto self = weak_from_this().lock()) on_close_(self);
  }
}

asio::awaitable<Status> MuxSession::send(FrameType type, std::uint32_t id, ByteView payload) {
  co_return co_await send(type, id, std::span<const ByteView>(&payload, 1));
}

asio::awaitable<Status> MuxSession::send(FrameType type, std::uint32_t id,
                                         std::span<const ByteView> payload) {
  std::size_t length = 0;
  for (ByteView p : payload) length += p.size();
  for (;;) {
    std::shared_ptr<runtime::Event> room;
    {
      std::lock_guard lk(wmu_);
      const bool live = alive();
      if (live && wbuf_.size() >= kWriteBlockLevel) {
        if (!wcond_) wcond_ = std::make_shared<runtime::Event>();
        room = wcond_;
      } else {
        if (!live) co_return Error(std::string(kMuxClosed));
        if (wbuf_.capacity() == 0) wbuf_.reserve(kWriteBufferCapacity);
        const std::size_t at = wbuf_.size();
        wbuf_.resize(at + kFrameHeader);
        PutFrameHeader(wbuf_.data() + at, type, id, static_cast<std::uint32_t>(length));
        for (ByteView p : payload) Append(wbuf_, p);
        break;
      }
    }
    // Set by the writer when it takes the buffer, and by kill.
    (void)co_await room->Wait(Context::Background());
  }
  wsig_.Notify();
  co_return Ok();
}

asio::awaitable<Status> MuxSession::sendData(std::uint32_t id, std::span<const ByteView> parts,
                                             std::size_t& sent) {
  std::size_t left = 0;
  for (ByteView p : parts) left += p.size();
  std::size_t part = 0, off = 0;  // where the next frame's bytes start
  while (left > 0) {
    std::shared_ptr<runtime::Event> room;
    bool appended = false;
    {
      std::lock_guard lk(wmu_);
      if (!alive()) co_return Error(std::string(kMuxClosed));
      if (wbuf_.capacity() == 0) wbuf_.reserve(kWriteBufferCapacity);
      // Whole frames only, and none once the level is reached, so that a
      // message never carries more than the level plus one frame.
      while (left > 0 && wbuf_.size() < kWriteBlockLevel) {
        const std::size_t n = std::min(left, kMaxDataFrame);
        const std::size_t at = wbuf_.size();
        wbuf_.resize(at + kFrameHeader);
        PutFrameHeader(wbuf_.data() + at, FrameType::kData, id, static_cast<std::uint32_t>(n));
        for (std::size_t need = n; need > 0;) {
          ByteView p = parts[part].subspan(off);
          const std::size_t k = std::min(need, p.size());
          Append(wbuf_, p.first(k));
          need -= k;
          off += k;
          if (off == parts[part].size()) {
            ++part;
            off = 0;
          }
        }
        left -= n;
        sent += n;
        appended = true;
      }
      if (left > 0) {
        if (!wcond_) wcond_ = std::make_shared<runtime::Event>();
        room = wcond_;
      }
    }
    if (appended) wsig_.Notify();
    // Set by the writer when it takes the buffer, and by kill.
    if (room) (void)co_await room->Wait(Context::Background());
  }
  co_return Ok();
}

void MuxSession::drop(std::uint32_t id, const MuxStream* stream) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.raw == stream) streams_.erase(it);
}

MuxStreamPtr MuxSession::lookup(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  return it->second.stream.lock();
}

asio::awaitable<Result<MuxStreamPtr>> MuxSession::open() {
  MuxStreamPtr stream;
  std::uint32_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (dead_) co_return Error(std::string(kMuxClosed));
    if (streams_.size() >= kMaxStreams) co_return Error(std::string(kMuxFull), "too many streams");
    id = next_id_;
    next_id_ += 2;
    if (id == 0 || streams_.contains(id)) co_return Error(std::string(kMuxFull), "stream id in use");
    stream = MuxStream::make(shared_from_this(), id);
    streams_.emplace(id, Entry{stream.get(), stream});
  }
  // The open frame goes through the same ordered buffer as the stream's
  // data, so it always arrives first.
  Status st = co_await send(FrameType::kOpen, id);
  if (!st.ok()) {
    stream->Close();
    co_return st.error();
  }
  co_return stream;
}

asio::awaitable<void> MuxSession::accept(std::uint32_t id) {
  if (id == 0 || id % 2 == parity_) {
    (void)co_await send(FrameType::kReset, id);
    co_return;
  }
  MuxStreamPtr stream;
  {
    std::lock_guard lk(mu_);
    if (!dead_ && !streams_.contains(id) && streams_.size() < kMaxStreams) {
      stream = MuxStream::make(shared_from_this(), id);
      streams_.emplace(id, Entry{stream.get(), stream});
    }
  }
  if (!stream) {
    (void)co_await send(FrameType::kReset, id);
    co_return;
  }
  incoming_.push(std::move(stream));
}

asio::awaitable<void> MuxSession::dispatch(const Frame& f) {
  if (f.type == static_cast<std::uint8_t>(FrameType::kOpen)) {
    co_await accept(f.id);
    co_return;
  }
  if (f.type < static_cast<std::uint8_t>(FrameType::kData) ||
      f.type > static_cast<std::uint8_t>(FrameType::kReset)) {
    co_return;  // unknown types are ignored
  }
  MuxStreamPtr stream = lookup(f.id);
  if (!stream) co_return;  // never answered, so two sides cannot bounce resets
  switch (static_cast<FrameType>(f.type)) {
    case FrameType::kData:  // the read loop's deliver
      break;
    case FrameType::kWindow:
      if (f.payload.size() == 4) stream->grant(GetU32BE(f.payload.data()));
      break;
    case FrameType::kClose:
      stream->remoteClosed();
      break;
    case FrameType::kReset:
      stream->fail(Error(std::string(kMuxClosed), "reset by the other side"));
      break;
    default:
      break;
  }
}

MuxStreamPtr MuxSession::deliver(const Frame& f, std::vector<MuxStreamPtr>& to_wake) {
  MuxStreamPtr stream = lookup(f.id);
  if (!stream) return nullptr;  // never answered, so two sides cannot bounce resets
  bool woke = false;
  if (!stream->push(f.payload, &woke)) return stream;
  if (woke && std::find(to_wake.begin(), to_wake.end(), stream) == to_wake.end()) {
    to_wake.push_back(std::move(stream));
  }
  return nullptr;
}

asio::awaitable<void> MuxSession::readLoop(MuxSessionPtr self) {
  Bytes buf;
  // Streams given data by the current message: their readers are woken once
  // the message is walked (or before anything that may wait), not once per
  // frame, which saves a hand-off to the reader's thread per frame.
  std::vector<MuxStreamPtr> to_wake;
  auto wake = [&to_wake] {
    for (auto& s : to_wake) s->wakeReader();
    to_wake.clear();
  };
  for (;;) {
    Result<ByteView> msg = co_await self->ws_->ReadBinary(self->ctx_, buf);
    if (!msg.ok()) {
      self->kill(msg.error());
      co_return;
    }
    FrameReader reader(*msg);
    for (;;) {
      FrameReader::Step step = reader.Next();
      if (step == FrameReader::Step::kEnd) break;
      if (step == FrameReader::Step::kMalformed) {
        wake();
        self->kill(Error(std::string(kMuxClosed), "malformed frame"));
        co_return;
      }
      const Frame& f = reader.frame();
      if (f.type == static_cast<std::uint8_t>(FrameType::kData)) {
        MuxStreamPtr refused = self->deliver(f, to_wake);
        if (!refused) continue;
        wake();
        // The stream fails before the reset goes out, so by the time the
        // other side learns of the refusal this side's stream knows it too.
        refused->fail(Error(std::string(kMuxFlow)));
        (void)co_await self->send(FrameType::kReset, f.id);
        continue;
      }
      wake();
      co_await self->dispatch(f);
    }
    wake();
  }
}

asio::awaitable<void> MuxSession::writeLoop(MuxSessionPtr self) {
  Bytes msg;
  for (;;) {
    if (Status st = co_await self->wsig_.Wait(self->ctx_); !st.ok()) co_return;
    for (;;) {
      std::shared_ptr<runtime::Event> wake;
      {
        std::lock_guard lk(self->wmu_);
        if (self->wbuf_.empty()) break;
        // The written buffer's storage comes back as the next one to fill.
        msg.swap(self->wbuf_);
        self->wbuf_.swap(self->wspare_);
        self->wbuf_.clear();
        wake = std::exchange(self->wcond_, nullptr);
      }
      if (wake) wake->Set();
      self->beginWrite();
      Status st = co_await self->ws_->WriteBinary(self->write_ctx_, msg);
      self->endWrite();
      if (!st.ok()) {
        self->kill(st.error());
        co_return;
      }
      msg.clear();
      {
        std::lock_guard lk(self->wmu_);
        self->wspare_.swap(msg);
      }
    }
  }
}

void MuxSession::beginWrite() {
  if (ctx_.Cancelled()) return;  // the write fails at once; no timer to leave behind
  std::optional<runtime::SteadyTime> arm;
  {
    std::lock_guard lk(wd_mu_);
    writing_since_ = clock_.Now();
    if (!watchdog_armed_) {
      watchdog_armed_ = true;
      arm = *writing_since_ + kWriteTimeout;
    }
  }
  if (arm) armWatchdog(*arm);
}

void MuxSession::endWrite() {
  std::lock_guard lk(wd_mu_);
  writing_since_.reset();
}

void MuxSession::armWatchdog(runtime::SteadyTime at) {
  std::uint64_t gen;
  {
    std::lock_guard lk(wd_mu_);
    gen = ++watchdog_gen_;
  }
  std::weak_ptr<MuxSession> weak = weak_from_this();
  // Made without the lock: a clock may call a timer that is already due
  // before CallAt returns.
  auto timer = clock_.CallAt(at, [weak] {
    if (auto self = weak.lock()) self->watchdogFired();
  });
  std::lock_guard lk(wd_mu_);
  // A later arming (or kill) owns the slot; this timer has done its part.
  if (watchdog_gen_ == gen) watchdog_ = std::move(timer);
}

void MuxSession::watchdogFired() {
  std::optional<runtime::SteadyTime> rearm;
  bool expired = false;
  {
    std::lock_guard lk(wd_mu_);
    watchdog_armed_ = false;
    if (!writing_since_) return;  // nothing being written: the next write arms it again
    const runtime::SteadyTime limit = *writing_since_ + kWriteTimeout;
    if (clock_.Now() >= limit) {
      expired = true;
    } else {
      watchdog_armed_ = true;
      rearm = limit;
    }
  }
  // The write fails with the deadline, and the write loop kills the session
  // with that error. Nothing reads what this side writes: the link is dead,
  // and reset.
  if (expired) {
    ws_->SetAbortiveClose();
    write_ctx_.Cancel(runtime::DeadlineExceeded());
    return;
  }
  armWatchdog(*rearm);
}

asio::awaitable<void> MuxSession::pingLoop(MuxSessionPtr self) {
  runtime::Ticker ticker(self->clock_, kPingInterval);
  for (;;) {
    if (Status st = co_await ticker.Wait(self->ctx_); !st.ok()) co_return;
    Context bounded = self->ctx_.WithTimeout(kPingTimeout, Error("ping_timeout"));
    // A link whose pings go unanswered is dead: a FIN would never be
    // answered either, and the socket would linger holding its pair of
    // addresses. Marked before the ping's own end closes the carrier.
    auto reg = bounded.OnCancel([carrier = self->ws_](const Error& why) {
      if (why.is("ping_timeout")) carrier->SetAbortiveClose();
    });
    Status st = co_await self->ws_->Ping(bounded);
    reg.Reset();
    if (!st.ok()) {
      self->kill(st.error(), /*reset=*/true);
      co_return;
    }
  }
}

asio::awaitable<void> MuxSession::serveLoop(MuxSessionPtr self) {
  co_await self->server_->Serve(self->incoming_);
}

}  // namespace vumo::app::mux
