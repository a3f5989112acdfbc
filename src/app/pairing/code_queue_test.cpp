#include "app/pairing/code_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/pair.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::pairing {
namespace {

namespace asio = boost::asio;
using protocol::Envelope;

Envelope Opened(const std::string& code) {
  return protocol::NewEnvelope("pair_opened", "", protocol::PairOpened{code, 0});
}

// A relay that checks what reaches it and counts it; fail refuses.
struct Wire {
  std::mutex mu;
  int sends = 0;
  bool fail = false;

  RelaySend Send() {
    return [this](const runtime::Context&, Envelope env) -> asio::awaitable<vumo::Status> {
      EXPECT_EQ(env.type, "pair_open");
      EXPECT_TRUE(env.to.empty());
      EXPECT_TRUE(env.body.is_null());
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::lock_guard lk(mu);
      if (fail) co_return Error("relay_offline");
      ++sends;
      co_return Ok();
    };
  }
};

TEST(PairCodeQueue, AnswersGoToTheOldestRequestThenToTheFallback) {
  runtime::IoPool io(2);
  Wire wire;
  std::vector<std::string> got;
  std::mutex mu;
  auto record = [&](std::string who) {
    return [&, who](const Envelope& e) {
      auto body = protocol::DecodeBody<protocol::PairOpened>(e);
      std::lock_guard lk(mu);
      got.push_back(who + ":" + (e.type == "pair_opened" && body.ok() ? body->code_id : e.type));
    };
  };
  PairCodeQueue q(wire.Send(), record("fallback"));
  auto ctx = runtime::Context::Root();
  ASSERT_TRUE(runtime::testing::BlockOn(io.executor(), q.Request(ctx, record("first"))).ok());
  ASSERT_TRUE(runtime::testing::BlockOn(io.executor(), q.Request(ctx, record("second"))).ok());
  EXPECT_EQ(q.waiting(), 2u);
  EXPECT_EQ(wire.sends, 2);
  q.Deliver(Opened("1111"));
  q.Deliver(protocol::NewEnvelope("error", "", protocol::ErrorBody{"pair_codes_exhausted", "pair_open"}));
  q.Deliver(Opened("3333"));
  EXPECT_EQ(got, (std::vector<std::string>{"first:1111", "second:error", "fallback:3333"}));

  // A new relay session drops what waits; no dropped callback is called.
  ASSERT_TRUE(runtime::testing::BlockOn(io.executor(), q.Request(ctx, record("stale"))).ok());
  q.Forget();
  EXPECT_EQ(q.waiting(), 0u);
  q.Deliver(Opened("4444"));
  EXPECT_EQ(got.back(), "fallback:4444");
  EXPECT_EQ(got.size(), 4u);
}

TEST(PairCodeQueue, FailedSendTakesItsCallbackBack) {
  runtime::IoPool io(1);
  Wire wire;
  wire.fail = true;
  int fallback = 0, called = 0;
  PairCodeQueue q(wire.Send(), [&](const Envelope&) { ++fallback; });
  auto st = runtime::testing::BlockOn(
      io.executor(), q.Request(runtime::Context::Root(), [&](const Envelope&) { ++called; }));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "relay_offline");
  EXPECT_EQ(q.waiting(), 0u);
  q.Deliver(Opened("1234"));
  EXPECT_EQ(called, 0);
  EXPECT_EQ(fallback, 1);
}

// Many requests at once from several threads: each answer, taken in wire
// order, reaches the request that had that place on the wire. Each request
// has a context of its own, by which the wire tells them apart.
TEST(PairCodeQueue, QueueOrderEqualsWireOrder) {
  runtime::IoPool io(4);
  constexpr int kRequests = 32;
  std::mutex mu;
  std::vector<runtime::Context> wire;  // contexts in the order their sends reached the wire
  std::map<int, std::string> got;      // request -> the answer it received
  RelaySend send = [&](const runtime::Context& ctx, Envelope) -> asio::awaitable<vumo::Status> {
    // A turn of the executor, in which another send could overtake.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::lock_guard lk(mu);
    wire.push_back(ctx);
    co_return Ok();
  };
  PairCodeQueue q(send, [](const Envelope&) { ADD_FAILURE() << "an answer without a request"; });

  std::vector<runtime::Context> ctxs;
  for (int i = 0; i < kRequests; ++i) ctxs.push_back(runtime::Context::Root());
  runtime::testing::Slot<bool> all_sent;
  std::atomic<int> sent{0};
  // Outlives every task it starts (the test waits for all of them).
  auto task = [&](int me) -> asio::awaitable<void> {
    // Named: g++ 12 destroys twice a temporary function inside a co_await.
    PairCodeCallback cb = [&, me](const Envelope& e) {
      std::lock_guard lk(mu);
      got[me] = protocol::DecodeBody<protocol::PairOpened>(e)->code_id;
    };
    vumo::Status st = co_await q.Request(ctxs[me], std::move(cb));
    EXPECT_TRUE(st.ok());
    if (++sent == kRequests) all_sent.Set(true);
  };
  for (int i = 0; i < kRequests; ++i)
    asio::co_spawn(asio::make_strand(io.executor()), task(i), asio::detached);
  ASSERT_TRUE(all_sent.Get());
  ASSERT_EQ(q.waiting(), static_cast<std::size_t>(kRequests));
  // The relay answers in the order it received: the n-th answer names n.
  for (int n = 0; n < kRequests; ++n) q.Deliver(Opened(std::to_string(n)));
  std::lock_guard lk(mu);
  ASSERT_EQ(wire.size(), static_cast<std::size_t>(kRequests));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRequests));
  for (int n = 0; n < kRequests; ++n) {
    int who = -1;
    for (int i = 0; i < kRequests; ++i) {
      if (ctxs[i] == wire[n]) who = i;
    }
    ASSERT_GE(who, 0);
    EXPECT_EQ(got[who], std::to_string(n)) << "request " << who << " was sent at place " << n;
  }
}

}  // namespace
}  // namespace vumo::app::pairing
