/*
 * Joins two carrier ends through one mutex-guarded state that holds a queue for each direction. An
 * end writes into its own direction and reads from the other; messages and pings share the queue,
 * so a ping is answered only once the reader has taken everything ahead of it. Blocked reads and
 * writes wait outside the lock, then test the state again. Closing either end closes both.
 */
#include "app/mux/memory_carrier.hpp"

#include <atomic>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/sync.hpp"

namespace vumo::app::mux {

namespace {

using runtime::Context;
using runtime::Event;
using runtime::WakeSignal;

struct Item {
  Bytes data;
  std::shared_ptr<Event> ping;  // set for a ping: the pong is Set() by the reader
};

struct Direction {
  std::deque<Item> items;
  std::size_t bytes = 0;
  std::size_t peak = 0;
  std::size_t messages = 0;
  std::vector<Bytes> spare;  // storage handed back by the reader, reused by the writer
  bool answer_pings = true;  // the reading end answers pings
  std::size_t answered = 0;
  WakeSignal readable, writable;
};

struct Shared {
  explicit Shared(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  const std::size_t capacity;
  std::mutex mu;
  Direction dir[2];  // dir[i]: written by end i, read by end 1 - i
  bool closed = false;
  std::vector<std::shared_ptr<Event>> pings;  // waiting for a pong
};

Error Closed() { return Error("carrier_closed"); }

class End final : public MemoryCarrier {
 public:
  End(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~End() override { CloseNow(); }

  boost::asio::awaitable<Status> WriteBinary(const Context& ctx, ByteView message) override {
    Direction& d = s_->dir[side_];
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->closed) co_return Closed();
        // An empty queue takes a message of any size, or one above the capacity would never go.
        // With capacity 100 and 60 bytes queued, a message of 50 waits (110 > 100); one of 500
        // goes in once bytes is 0.
        if (d.bytes == 0 || d.bytes + message.size() <= s_->capacity) {
          Item item;
          if (!d.spare.empty()) {
            item.data = std::move(d.spare.back());
            d.spare.pop_back();
          }
          item.data.assign(message.begin(), message.end());
          d.items.push_back(std::move(item));
          d.bytes += message.size();
          d.peak = std::max(d.peak, d.bytes);
          ++d.messages;
          d.readable.Notify();
          co_return Ok();
        }
      }
      if (Status st = co_await d.writable.Wait(ctx); !st.ok()) co_return st;
    }
  }

  boost::asio::awaitable<Result<ByteView>> ReadBinary(const Context& ctx, Bytes& buffer) override {
    Direction& d = s_->dir[1 - side_];
    // Tested before the queue, so a context that fails the check gets its error even with messages
    // waiting; WriteBinary uses its context only when it has to wait.
    if (Status pre = ctx.Check(); !pre.ok()) co_return pre.error();
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        // Queued items are drained before the closed flag is looked at, so messages written before
        // a close can still be read.
        while (!d.items.empty()) {
          Item item = std::move(d.items.front());
          d.items.pop_front();
          if (item.ping) {
            // The flag and count sit under this end's own index, though the ping came through the
            // other direction. With answering off, the ping is dropped and its event left unset.
            if (s_->dir[side_].answer_pings) {
              ++s_->dir[side_].answered;
              item.ping->Set();
            }
            continue;
          }
          d.bytes -= item.data.size();
          d.writable.Notify();
          // The caller gets the message's storage, and its old storage joins the spares, at most 4
          // per direction, for WriteBinary to refill. The returned view points into buffer, so it
          // holds only until that buffer changes.
          std::swap(buffer, item.data);
          if (item.data.capacity() > 0 && d.spare.size() < 4) d.spare.push_back(std::move(item.data));
          co_return ByteView(buffer);
        }
        if (s_->closed) co_return Closed();
      }
      if (Status st = co_await d.readable.Wait(ctx); !st.ok()) co_return st.error();
    }
  }

  boost::asio::awaitable<Status> Ping(const Context& ctx) override {
    auto pong = std::make_shared<Event>();
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) co_return Closed();
      Direction& d = s_->dir[side_];
      // A ping adds nothing to bytes, so it never waits for capacity.
      d.items.push_back(Item{{}, pong});
      s_->pings.push_back(pong);
      d.readable.Notify();
    }
    Status st = co_await pong->Wait(ctx);
    {
      std::lock_guard lk(s_->mu);
      std::erase(s_->pings, pong);
      // CloseNow sets the event too, so a successful wait counts as a pong only while the carrier
      // is open.
      if (st.ok() && s_->closed) st = Closed();
    }
    co_return st;
  }

  void CloseNow() override {
    std::vector<std::shared_ptr<Event>> pings;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      pings.swap(s_->pings);
      for (Direction& d : s_->dir) {
        d.readable.Notify();
        d.writable.Notify();
      }
    }
    for (auto& p : pings) p->Set();
  }

  void SetAbortiveClose() override { abortive_ = true; }
  bool Abortive() override { return abortive_.load(); }

  void SetAnswerPings(bool on) override {
    std::lock_guard lk(s_->mu);
    s_->dir[side_].answer_pings = on;
  }
  std::size_t QueuedBytes() override {
    std::lock_guard lk(s_->mu);
    return s_->dir[side_].bytes;
  }
  std::size_t PeakQueuedBytes() override {
    std::lock_guard lk(s_->mu);
    return s_->dir[side_].peak;
  }
  std::size_t PingsAnswered() override {
    std::lock_guard lk(s_->mu);
    return s_->dir[side_].answered;
  }
  std::size_t MessagesWritten() override {
    std::lock_guard lk(s_->mu);
    return s_->dir[side_].messages;
  }

 private:
  std::shared_ptr<Shared> s_;
  const int side_;
  std::atomic<bool> abortive_{false};
};

}  // namespace

std::pair<std::shared_ptr<MemoryCarrier>, std::shared_ptr<MemoryCarrier>> MakeMemoryCarrierPair(
    std::size_t capacity) {
  auto s = std::make_shared<Shared>(capacity);
  return {std::make_shared<End>(s, 0), std::make_shared<End>(s, 1)};
}

}  // namespace vumo::app::mux
