#pragma once
// Test helpers: a session under test on one end of an in-memory carrier,
// and the other end driven frame by frame as a raw peer.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/mux/frame.hpp"
#include "app/mux/memory_carrier.hpp"
#include "app/mux/session.hpp"
#include "app/mux/stream.hpp"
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

// Records close callbacks.
struct Closes {
  std::mutex mu;
  int count = 0;
  Slot<bool> first;
  MuxCloseCallback callback() {
    return [this](const MuxSessionPtr&) {
      {
        std::lock_guard lk(mu);
        ++count;
      }
      first.Set(true);
    };
  }
  int n() {
    std::lock_guard lk(mu);
    return count;
  }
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
