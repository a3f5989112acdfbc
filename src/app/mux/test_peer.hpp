#pragma once
// Test helpers: a session under test on one end of an in-memory carrier,
// and the other end driven frame by frame as a raw peer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/mux/frame.hpp"
#include "app/mux/memory_carrier.hpp"
#include "app/mux/session.hpp"
#include "app/mux/stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::mux::testing {

using runtime::Context;
using runtime::testing::BlockOn;
using runtime::testing::Slot;

inline constexpr auto kWait = std::chrono::seconds(30);

struct OwnedFrame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes payload;
  std::string str() const {
    return std::to_string(type) + "/" + std::to_string(id) + "/" + std::to_string(payload.size());
  }
};

// The far end of a carrier, speaking raw frames.
class RawPeer {
 public:
  RawPeer(boost::asio::any_io_executor ex, std::shared_ptr<MemoryCarrier> end)
      : ex_(std::move(ex)), end_(std::move(end)) {}

  const std::shared_ptr<MemoryCarrier>& carrier() const { return end_; }

  // One message made of these frames.
  void Send(const std::vector<Bytes>& frames) {
    Bytes msg;
    for (const auto& f : frames) Append(msg, f);
    SendMessage(msg);
  }
  void SendMessage(const Bytes& msg) {
    Status st = BlockOn(ex_, end_->WriteBinary(Context::Background().WithTimeout(kWait), msg));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // The next frame the session wrote; none when the carrier ended or
  // nothing came within `wait`.
  std::optional<OwnedFrame> Next(std::chrono::milliseconds wait = kWait) {
    while (frames_.empty()) {
      Bytes buf;
      auto msg = BlockOn(ex_, end_->ReadBinary(Context::Background().WithTimeout(wait), buf));
      if (!msg.ok()) return std::nullopt;
      ++messages_;
      FrameReader r(*msg);
      while (r.Next() == FrameReader::Step::kFrame) {
        const Frame& f = r.frame();
        frames_.push_back(OwnedFrame{f.type, f.id, Bytes(f.payload.begin(), f.payload.end())});
      }
    }
    OwnedFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  // The next frame's summary ("type/id/payload size"), "none" when none came.
  std::string NextStr(std::chrono::milliseconds wait = kWait) {
    auto f = Next(wait);
    return f ? f->str() : "none";
  }
  std::size_t messages() const { return messages_; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<MemoryCarrier> end_;
  std::deque<OwnedFrame> frames_;
  std::size_t messages_ = 0;
};

// Records close callbacks. The callback counts and notifies under the lock,
// and the destructor takes the lock, so a callback that runs just before the
// test ends is never cut short.
class Closes {
 public:
  ~Closes() { std::lock_guard lk(mu_); }
  MuxCloseCallback callback() {
    return [this](const MuxSessionPtr&) {
      std::lock_guard lk(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  int n() {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Waits for the first callback.
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return count_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Fake clocks that outlive every session and task of a test: declare the
// fixture's Clocks before its pool.
class Clocks {
 public:
  runtime::FakeClock& New() { return *all_.emplace_back(std::make_unique<runtime::FakeClock>()); }

 private:
  std::vector<std::unique_ptr<runtime::FakeClock>> all_;
};

// Sessions made by a test. Before the pool goes, every session is killed and
// its tasks are let run out, so no task is left to be torn down with the
// pool; a session that is never freed (a reference cycle, a task that does
// not end) fails the test.
class Sessions {
 public:
  MuxSessionPtr Track(MuxSessionPtr s) {
    all_.push_back(s);
    return s;
  }
  // Call once the test has let go of its own references.
  void KillAndAwait() {
    for (auto& w : all_) {
      if (auto s = w.lock()) s->kill();
    }
    for (auto& w : all_) {
      bool gone = false;
      for (int i = 0; i < 3000 && !gone; ++i) {
        gone = w.expired();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone) << "a session was not freed after its kill";
    }
    all_.clear();
  }

 private:
  std::vector<std::weak_ptr<MuxSession>> all_;
};

inline Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Reads exactly n bytes (or until eof or an error).
inline boost::asio::awaitable<Bytes> ReadN(MuxStreamPtr s, std::size_t n, std::size_t chunk = 65536) {
  Bytes out;
  Bytes buf(chunk);
  while (out.size() < n) {
    auto r = co_await s->Read(MutByteView(buf).first(std::min(chunk, n - out.size())));
    if (r.error || r.eof) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
  }
  co_return out;
}

}  // namespace vumo::app::mux::testing
