/*
 * Exercises the sender's waits and the judging of acknowledgements. Answers to offers are queued
 * in a ReplyWaiter before the wait begins, so those cases need no second task. Acknowledgements
 * travel over a connected pair of WebSocket ends, with the receiver's part running on a strand of
 * its own while the test waits on the sender's. The time-out tests use a fake clock, which they
 * move only once the wait has registered its timer.
 */
#include "app/transfer/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "applog/memory_sink.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::testing::MustNewIdentity;
using runtime::Context;
using runtime::testing::BlockOn;

// Named once: g++ 12 destroys a temporary inside a co_await expression twice.
const Context bg = Context::Background();

constexpr const char* kDevice = "b3n8v2c6z4l9h7j5";
constexpr const char* kOther = "q2w3e4r5t6y7u8i9";

// Sets just the three fields the waits look at; the rest keep their defaults.
protocol::Envelope From(std::string from, std::string type, json::Value body) {
  protocol::Envelope e;
  e.type = std::move(type);
  e.from = std::move(from);
  e.body = std::move(body);
  return e;
}

// The waits go by the type and the empty sender and do not read this body, so its transfer_id need
// not match anything.
json::Value Undelivered() {
  return json::Value::parse(R"({"type":"offer","to":"b3n8v2c6z4l9h7j5","body":{"transfer_id":"x"}})");
}

TEST(AwaitAnswerTest, FirstAnswerFromTheDevice) {
  // Chosen around the offsets below: 262144 lies within 300000, while 524288, twice as much, lies
  // beyond it and fails for its size alone. -262144 has the right step but the wrong sign, and 100
  // is in range but off the step.
  const std::int64_t size = 300000;
  struct Case {
    std::string name;
    std::vector<protocol::Envelope> arrive;
    // Empty when a failure is expected. An optional is needed because 0 is a real offset, the one
    // for a transfer that starts from the beginning.
    std::optional<std::int64_t> offset;
    transferFailure failure;
  } cases[] = {
      {"accept", {From(kDevice, "accept", json::ToJson(protocol::Accept{"t", 262144}))}, 262144, {}},
      {"another device's accept is passed over",
       {From(kOther, "accept", json::ToJson(protocol::Accept{"t", 0})),
        From(kDevice, "hello", json::Value::object()),
        From(kDevice, "accept", json::ToJson(protocol::Accept{"t", 0}))},
       0,
       {}},
      {"offset not a multiple of the chunk",
       {From(kDevice, "accept", json::ToJson(protocol::Accept{"t", 100}))},
       std::nullopt,
       {"protocol_error", 0}},
      {"negative offset",
       {From(kDevice, "accept", json::ToJson(protocol::Accept{"t", -262144}))},
       std::nullopt,
       {"protocol_error", 0}},
      {"offset beyond the size",
       {From(kDevice, "accept", json::ToJson(protocol::Accept{"t", 524288}))},
       std::nullopt,
       {"protocol_error", 0}},
      {"accept that does not decode",
       {From(kDevice, "accept", json::Value::parse(R"({"offset":"12"})"))},
       std::nullopt,
       {"protocol_error", 0}},
      {"reject with receive_off",
       {From(kDevice, "reject", json::ToJson(protocol::Reject{"t", "meta_invalid", "receive_off"}))},
       std::nullopt,
       {"vumo_receive_off", 1}},
      {"reject already done",
       {From(kDevice, "reject", json::ToJson(protocol::Reject{"t", "already_done", ""}))},
       std::nullopt,
       {"already_done", 3}},
      {"reject that does not decode",
       {From(kDevice, "reject", json::Value("nonsense"))},
       std::nullopt,
       {"connection_lost", 0}},
      {"undeliverable", {From("", "undeliverable", Undelivered())}, std::nullopt, {"vumo_offline", 4}},
  };
  runtime::IoPool io(1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new waiter for each case, so that envelopes left unread by one cannot answer the next.
    ReplyWaiter waiter;
    for (auto& e : c.arrive) ASSERT_TRUE(waiter.TryPush(e));
    auto r = BlockOn(io.executor(), awaitAnswer(Context::Root(), waiter, kDevice, size));
    if (c.offset) {
      ASSERT_TRUE(r.ok()) << r.failure().code;
      EXPECT_EQ(*r, *c.offset);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure(), c.failure);
    }
  }
}

// The 45 s count once from the offer, however many envelopes pass by.
TEST(AwaitAnswerTest, NoAnswerWithinTheWait) {
  runtime::IoPool io(1);
  runtime::FakeClock clock;
  ReplyWaiter waiter;
  runtime::testing::Slot<Outcome<std::int64_t>> got;
  // The wait runs as a task because the test thread has to move the clock meanwhile. The lambda
  // holds the locals by reference, so the test has to collect the result from got before they go
  // out of scope.
  asio::co_spawn(
      asio::make_strand(io.executor()),
      [&]() -> asio::awaitable<void> {
        Context ctx = Context::Root(clock);
        Outcome<std::int64_t> r = co_await awaitAnswer(ctx, waiter, kDevice, 10);
        got.Set(std::move(r));
      },
      asio::detached);
  // The deadline has to be set at time 0 before the clock moves. Were the first 30 s to pass
  // earlier, it would fall at 75 s, and the 45 s advanced in all would not reach it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  // Arrives at 30 s and is passed over. The next 15 s end the wait only if its time still counts
  // from 0; a fresh 45 s from here would leave got empty.
  ASSERT_TRUE(waiter.TryPush(From(kOther, "accept", json::ToJson(protocol::Accept{"t", 0}))));
  clock.Advance(15s);
  Outcome<std::int64_t> r = got.Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), (transferFailure{"vumo_no_answer", 0}));
}

TEST(AwaitAnswerTest, BatchAnswer) {
  runtime::IoPool io(1);
  protocol::BatchAccept a{"batch0001", {"one", "two"}, {{"three", "name_invalid"}}, "", ""};
  ReplyWaiter waiter;
  // Right type from the wrong device, then the wrong type from the right device: each half of the
  // filter has to hold by itself for the third envelope to be the answer.
  ASSERT_TRUE(waiter.TryPush(From(kOther, "batch_accept", json::ToJson(protocol::BatchAccept{}))));
  ASSERT_TRUE(waiter.TryPush(From(kDevice, "accept", json::ToJson(protocol::Accept{"t", 0}))));
  ASSERT_TRUE(waiter.TryPush(From(kDevice, "batch_accept", json::ToJson(a))));
  auto r = BlockOn(io.executor(), awaitBatchAnswer(Context::Root(), waiter, kDevice));
  ASSERT_TRUE(r.ok()) << r.failure().code;
  EXPECT_EQ(*r, a);

  ReplyWaiter broken;
  // "accepted" is a string where a list belongs, so decoding fails. The type and sender do match,
  // which ends the wait instead of passing the envelope over.
  ASSERT_TRUE(broken.TryPush(From(kDevice, "batch_accept", json::Value::parse(R"({"accepted":"x"})"))));
  auto bad = BlockOn(io.executor(), awaitBatchAnswer(Context::Root(), broken, kDevice));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.failure(), (transferFailure{"protocol_error", 0}));

  ReplyWaiter gone;
  ASSERT_TRUE(gone.TryPush(From("", "undeliverable", Undelivered())));
  auto offline = BlockOn(io.executor(), awaitBatchAnswer(Context::Root(), gone, kDevice));
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.failure().kind, kVumoOffline);
}

TEST(CheckAckTest, WhatAnAcknowledgementSays) {
  const std::string own(64, 'a');
  EXPECT_EQ(checkAck(protocol::TransferAck{"", true, "", own, "x.jpg", {}}, own), std::nullopt);
  EXPECT_EQ(checkAck(protocol::TransferAck{"", true, "", std::string(64, 'b'), "", {}}, own),
            (transferFailure{"hash_mismatch", 1}));
  // The digest is empty as well as different, so getting the disk failure shows that "ok" is
  // looked at before the digest.
  EXPECT_EQ(checkAck(protocol::TransferAck{"", false, "disk_full", "", "", {}}, own),
            (transferFailure{"vumo_disk_full", 1}));
  // Here the receiver found the mismatch; the result equals the one from the sender's own
  // comparison above.
  EXPECT_EQ(checkAck(protocol::TransferAck{"", false, "hash_mismatch", "", "", {}}, own),
            (transferFailure{"hash_mismatch", 1}));
  // A refusal without a reason gives kind 0, not the permanent kind 1.
  EXPECT_EQ(checkAck(protocol::TransferAck{"", false, "", "", "", {}}, own),
            (transferFailure{"connection_lost", 0}));
}

// One connected pipe per test: tx_ is the sender's end, where the wait runs, and rx_ is the
// receiver's, driven by the test. Both sides share keys_ and ref_, so a sealed acknowledgement
// opens unless a test changes one of them on purpose.
class AckWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = BlockOn(io_.executor(), runtime::MakeWsPair(Context::Background()));
    ASSERT_TRUE(pair.ok());
    tx_ = pair->first;
    rx_ = pair->second;
    decode_ =
        seal::AckDecoder(keys_, ref_, kDevice, std::make_shared<applog::Logger>(sink_, applog::Level::kInfo));
  }
  void TearDown() override {
    tx_->CloseNow();
    rx_->CloseNow();
  }
  // The receiver's side does `act` on a task of its own; the sender waits.
  Outcome<protocol::TransferAck> Await(std::function<asio::awaitable<void>(runtime::WsConn&)> act,
                                       Context ctx = Context::Root()) {
    // The task is detached and nothing waits for it, so it may still be finishing its last write
    // when Await returns. It therefore owns copies of act and of the connection pointer.
    asio::co_spawn(
        asio::make_strand(io_.executor()), [act, rx = rx_]() -> asio::awaitable<void> { co_await act(*rx); },
        asio::detached);
    Bytes buf;
    return BlockOn(io_.executor(), awaitAck(ctx, *tx_, decode_, buf));
  }

  // Declared first and so destroyed last, after the connections made on it. Two threads let both
  // ends make progress at once.
  runtime::IoPool io_{2};
  protocol::Identity a_ = MustNewIdentity();
  protocol::Identity b_ = MustNewIdentity();
  // Derived from a_ and b_, which have to be declared above it, since members are initialized in
  // order of declaration.
  seal::TransferKeys keys_ = *SenderKeys(a_, b_.KxKey().public_key(), seal::NewSalt(), b_.ID());
  std::string ref_ = "0123456789abcdef0123456789abcdef";
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  seal::AckDecodeFn decode_;
  runtime::WsConnPtr tx_, rx_;
};

TEST_F(AckWaitTest, SealedAcknowledgementArrives) {
  protocol::TransferAck ack{"", true, "", std::string(64, 'c'), "photo.jpg", {}};
  auto r = Await([&](runtime::WsConn& rx) -> asio::awaitable<void> {
    co_await seal::SendAck(bg, rx, keys_, ref_, true, ack);
  });
  ASSERT_TRUE(r.ok()) << r.failure().code;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->sha256, ack.sha256);
  EXPECT_EQ(r->saved_as, "photo.jpg");
}

// Binary messages carry nothing for the sender: they are passed over, and
// the acknowledgement behind them counts.
TEST_F(AckWaitTest, BinaryMessagesBeforeTheAcknowledgementArePassedOver) {
  protocol::TransferAck ack{"", true, "", std::string(64, 'c'), "photo.jpg", {}};
  // The first message would parse as JSON and the second is large: neither content nor length
  // matters, just the message type.
  auto r = Await([&](runtime::WsConn& rx) -> asio::awaitable<void> {
    (void)co_await rx.WriteBinary(bg, AsBytes("{}"));
    (void)co_await rx.WriteBinary(bg, Bytes(300000, 7));
    co_await seal::SendAck(bg, rx, keys_, ref_, true, ack);
  });
  ASSERT_TRUE(r.ok()) << r.failure().code;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->sha256, ack.sha256);
}

// The cases run in turn over the same pipe, so each has to leave it usable, and the one that
// closes it has to stay last.
TEST_F(AckWaitTest, RefusedAndBrokenAcknowledgements) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(runtime::WsConn&)> act;
    transferFailure failure;
  } cases[] = {
      {"plain where a seal is demanded",
       [&](runtime::WsConn& rx) -> asio::awaitable<void> {
         // Says ok with a full digest, so the missing seal is the one thing wrong with it.
         protocol::TransferAck ack{"", true, "", std::string(64, 'c'), "", {}};
         co_await seal::SendAck(bg, rx, keys_, ref_, false, ack);
       },
       {"ack_invalid", 0}},
      {"sealed for another transfer",
       [&](runtime::WsConn& rx) -> asio::awaitable<void> {
         protocol::TransferAck ack{"", true, "", "", "", {}};
         std::string other_ref = "another-transfer";
         // Sealed with the right keys but under another reference, which shows that the seal is
         // bound to its transfer.
         co_await seal::SendAck(bg, rx, keys_, other_ref, true, ack);
       },
       {"ack_invalid", 0}},
      {"not JSON",
       [&](runtime::WsConn& rx) -> asio::awaitable<void> { (void)co_await rx.WriteText(bg, "not json"); },
       {"connection_lost", 0}},
      {"the receiver closes disk_full",
       [&](runtime::WsConn& rx) -> asio::awaitable<void> {
         (void)co_await rx.Close(bg, runtime::kCloseInternal, "disk_full");
       },
       {"vumo_disk_full", 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Await(c.act);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), c.failure);
    // Kind 1 occurs just in the closing case. A case with that kind placed earlier would silently
    // keep the later ones from running.
    if (c.failure.kind == 1) break;  // the pipe is closed now
  }
  // The failure code is "ack_invalid" for both refused seals; the log tells the plain one apart.
  EXPECT_TRUE(sink_->Has({"ack rejected", "error=ack_not_sealed"}));
}

TEST_F(AckWaitTest, NoAcknowledgementWithinTheWait) {
  runtime::FakeClock clock;
  runtime::testing::Slot<Outcome<protocol::TransferAck>> got;
  asio::co_spawn(
      asio::make_strand(io_.executor()),
      [&]() -> asio::awaitable<void> {
        Bytes buf;
        Context ctx = Context::Root(clock);
        Outcome<protocol::TransferAck> r = co_await awaitAck(ctx, *tx_, decode_, buf);
        got.Set(std::move(r));
      },
      asio::detached);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Uses the constant, so this test follows a change of the wait, whereas the 30 s and 15 s steps
  // of the answer test are written out and would need changing by hand.
  clock.Advance(kAckWait);
  Outcome<protocol::TransferAck> r = got.Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), (transferFailure{"vumo_no_ack", 0}));
}

}  // namespace
}  // namespace vumo::app::transfer
