/*
 * Drives DirectSlots through both ends of an attempt over connected WebSocket pairs, checking
 * which connection is chosen and how the others end. A test offers one end of a pair, then blocks
 * in Propose or Await, with spawned coroutines playing the other device where one must answer.
 * Such a coroutine has to be spawned before the blocking call, or nobody would answer it. FarSees
 * then tells a decline, which carries a close with 1008, from a plain drop, which carries none.
 */
#include "app/direct/slots.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "app/direct/test_fixture.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::testing::BlockOn;
using testing::Eventually;

const std::string kKey = "transfer-0001|abcdefghijklmnop";

// Short limits where a test waits them out; the rest as in use.
SlotTimes Quick() {
  // The receiver's limits keep their order, 400 ms for a first connection and 900 ms in any case,
  // so a test can still reach either one. The sender's propose_wait stays at 1750 ms.
  SlotTimes t;
  t.parked = 700ms;
  t.retire = 700ms;
  t.first_conn = 400ms;
  t.give_up = 900ms;
  return t;
}

struct Ends {
  runtime::WsConnPtr near, far;  // this device's end, the other device's end
};

class SlotsTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so waits still pending in a DirectSlots are told to end
  // while the pool exists.
  void TearDown() override {
    for (auto& s : made_) s->close();
  }
  // made_ keeps a reference to each one, so TearDown can close it after the test body has let go
  // of its own.
  std::shared_ptr<DirectSlots> Slots(SlotTimes t = Quick()) {
    made_.push_back(std::make_shared<DirectSlots>(io_.executor(), runtime::Clock::System(), t));
    return made_.back();
  }
  Ends Pair() {
    auto p = BlockOn(io_.executor(), runtime::MakeWsPair(runtime::Context::Background().WithTimeout(20s)));
    EXPECT_TRUE(p.ok());
    return Ends{p->first, p->second};
  }
  // How the far end saw the near end go: the close it got, or none when
  // the connection was dropped without one.
  std::optional<runtime::WsClose> FarSees(const Ends& e) {
    // The captures by reference hold because BlockOn returns the coroutine's result, so this frame
    // and the lambda outlive it.
    auto read = [&]() -> asio::awaitable<std::optional<runtime::WsClose>> {
      Bytes b;
      const runtime::Context ctx = runtime::Context::Background().WithTimeout(20s);
      // The read has to fail: a message arriving instead, such as a DirectUse, fails the test.
      // PeerClose is asked after the end has been seen.
      auto r = co_await e.far->ReadWhole(ctx, b);
      EXPECT_FALSE(r.ok()) << "expected the connection to end";
      co_return e.far->PeerClose();
    };
    return BlockOn(io_.executor(), read());
  }
  std::optional<PathConn> Propose(const std::shared_ptr<DirectSlots>& s, SlotPtr slot) {
    return BlockOn(io_.executor(), s->proposeDirect(runtime::Context::Background().WithTimeout(60s), slot));
  }
  std::optional<PathConn> Await(const std::shared_ptr<DirectSlots>& s, SlotPtr slot) {
    return BlockOn(io_.executor(), s->awaitDirect(runtime::Context::Background().WithTimeout(60s), slot));
  }
  // The far end answers a DirectUse with the given verdict.
  void AnswerUse(const Ends& e, bool ok) {
    // The values go in as parameters, which are copied into the coroutine frame; captures would
    // live in this temporary lambda, which can be gone before the task runs.
    runtime::Spawn(io_.executor(), "far", [](runtime::WsConnPtr far, bool yes) -> asio::awaitable<void> {
      Bytes b;
      const runtime::Context ctx = runtime::Context::Background().WithTimeout(20s);
      // Any message counts as the DirectUse, its content is not checked. If the connection ends
      // first, there is nothing to answer.
      if (!(co_await far->ReadWhole(ctx, b))) co_return;
      const std::string v = yes ? "{\"ok\":true}" : "{\"ok\":false}";
      (void)co_await far->WriteText(ctx, v);
    }(e.far, ok));
  }

  // Declared before made_, so it is destroyed after it.
  runtime::IoPool io_{2};
  std::vector<std::shared_ptr<DirectSlots>> made_;
};

TEST_F(SlotsTest, EarlyConnectionIsParkedThenUsed) {
  auto s = Slots();
  Ends e = Pair();
  // No slot exists under the key yet, so the connection is parked; open then moves it over because
  // both roles are "send".
  s->offer(kKey, "send", PathConn{e.near, "lan"});
  EXPECT_EQ(s->parkedCount(kKey), 1u);
  SlotPtr slot = s->open(kKey, "send");
  EXPECT_EQ(s->parkedCount(kKey), 0u);
  EXPECT_TRUE(s->reached(slot));
  AnswerUse(e, true);
  auto got = Propose(s, slot);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ws, e.near);
  EXPECT_EQ(got->path, "lan");
}

TEST_F(SlotsTest, ParkedTooLongIsDeclined) {
  auto s = Slots();
  Ends e = Pair();
  s->offer(kKey, "send", PathConn{e.near, "lan"});
  // Blocks until the 700 ms parked limit has passed and the decline has reached the far end, so
  // the checks below need no sleep.
  auto close = FarSees(e);
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, (runtime::WsClose{1008, "direct_declined"}));
  EXPECT_EQ(s->parkedCount(kKey), 0u);
  SlotPtr slot = s->open(kKey, "send");
  EXPECT_FALSE(s->reached(slot));
}

TEST_F(SlotsTest, SeventeenthEarlyConnectionIsDropped) {
  // The default parked limit of 5 s leaves time to make 17 pairs; with Quick's 700 ms the first
  // ones could expire before the count is checked.
  auto s = Slots(SlotTimes{});
  std::vector<Ends> all;
  for (int i = 0; i < 17; ++i) {
    all.push_back(Pair());
    s->offer(kKey, "recv", PathConn{all.back().near, "nat"});
  }
  EXPECT_EQ(s->parkedCount(kKey), 16u);
  // Index 16 is the seventeenth, one past kMaxParked; the sixteen already parked keep their
  // places.
  EXPECT_FALSE(FarSees(all[16])) << "dropped, no close message";
  // Parked connections of the other role are dropped when the slot opens.
  SlotPtr slot = s->open(kKey, "send");
  EXPECT_FALSE(s->reached(slot));
  EXPECT_FALSE(FarSees(all[0]));
}

TEST_F(SlotsTest, SecondOpenAbortsTheFirst) {
  SlotTimes t;
  t.propose_wait = 50s;  // only the abort can end the wait early
  auto s = Slots(t);
  SlotPtr first = s->open(kKey, "send");
  runtime::testing::Slot<bool> ended;
  runtime::Spawn(io_.executor(), "first",
                 [](std::shared_ptr<DirectSlots> slots, SlotPtr slot,
                    runtime::testing::Slot<bool>* out) -> asio::awaitable<void> {
                   const runtime::Context ctx = runtime::Context::Background().WithTimeout(60s);
                   auto got = co_await slots->proposeDirect(ctx, slot);
                   out->Set(!got.has_value());
                 }(s, first, &ended));
  SlotPtr second = s->open(kKey, "send");
  // The 20 s bound lies below the 50 s propose_wait, so running into that limit cannot pass for an
  // abort.
  ASSERT_TRUE(ended.WaitFor(20s)) << "the first attempt did not end on the abort";
  EXPECT_TRUE(ended.Get());
  EXPECT_NE(first, second);
  s->abortSlot(second);
}

TEST_F(SlotsTest, ReceiverGivesUp) {
  auto s = Slots();
  // Nothing at all within 2 s.
  SlotPtr slot = s->open(kKey, "recv");
  // Quick shortens this wait to 400 ms, and the 4 s limit further down to 900 ms.
  EXPECT_FALSE(Await(s, slot));
  EXPECT_EQ(s->reasonOf(slot), "timeout");
  EXPECT_TRUE(s->unreachable(slot));

  // One connection arrived, but no DirectUse ever comes: the 4 s limit.
  const std::string key2 = "transfer-0002|abcdefghijklmnop";
  SlotPtr slot2 = s->open(key2, "recv");
  Ends e = Pair();
  s->offer(key2, "recv", PathConn{e.near, "lan"});
  EXPECT_FALSE(Await(s, slot2));
  // A connection that arrived counts as reaching the slot even though it was never chosen.
  EXPECT_FALSE(s->unreachable(slot2));
  EXPECT_FALSE(FarSees(e)) << "the unused connection is dropped";
}

TEST_F(SlotsTest, BothEndsAgreeOnTheFirstProposed) {
  // Two separate DirectSlots stand for the two devices, so both can hold a slot under the same
  // key.
  auto sender = Slots(SlotTimes{});
  auto receiver = Slots(SlotTimes{});
  SlotPtr ss = sender->open(kKey, "send");
  SlotPtr rs = receiver->open(kKey, "recv");
  std::vector<Ends> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(Pair());
  // The receiver gets them in the other order.
  for (int i = 0; i < 3; ++i) sender->offer(kKey, "send", PathConn{conns[i].near, "lan" + std::to_string(i)});
  // The receiver queues 2, 1, 0 while the sender proposes 0 first. Connection 0 must win, because
  // the receiver confirms the first DirectUse it is offered, not the first connection that
  // arrived.
  for (int i = 2; i >= 0; --i)
    receiver->offer(kKey, "recv", PathConn{conns[i].far, "lan" + std::to_string(i)});

  runtime::testing::Slot<std::optional<PathConn>> r;
  // The receiver runs as a task because Propose blocks this thread until a verdict comes.
  runtime::Spawn(io_.executor(), "recv",
                 [](std::shared_ptr<DirectSlots> slots, SlotPtr slot,
                    runtime::testing::Slot<std::optional<PathConn>>* out) -> asio::awaitable<void> {
                   const runtime::Context ctx = runtime::Context::Background().WithTimeout(60s);
                   auto got = co_await slots->awaitDirect(ctx, slot);
                   out->Set(std::move(got));
                 }(receiver, rs, &r));
  auto sent = Propose(sender, ss);
  auto recv = r.Get();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(recv);
  EXPECT_EQ(sent->ws, conns[0].near);
  EXPECT_EQ(recv->ws, conns[0].far);
  EXPECT_TRUE(conns[0].near->IsOpen());
  // The losing connections may be closed by tasks that outlast both calls, so their end is polled
  // for.
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(Eventually([&] { return !conns[i].near->IsOpen() && !conns[i].far->IsOpen(); })) << i;
  }
}

TEST_F(SlotsTest, SenderDeclinedOrRejected) {
  auto s = Slots(SlotTimes{});
  // The other end answers ok false: "declined".
  SlotPtr slot = s->open(kKey, "send");
  Ends e = Pair();
  s->offer(kKey, "send", PathConn{e.near, "lan"});
  AnswerUse(e, false);
  EXPECT_FALSE(Propose(s, slot));
  EXPECT_EQ(s->reasonOf(slot), "declined");
  // Checked without polling: the declined connection must already be closed when proposeDirect
  // returns.
  EXPECT_FALSE(e.near->IsOpen());
}

TEST_F(SlotsTest, SkippedPipeIsDeclinedAndTheOtherEndGivesUp) {
  SlotTimes t;
  t.first_conn = 50s;  // only the decline can end the receiver early
  t.give_up = 50s;
  auto sender = Slots(t);
  auto receiver = Slots(t);
  sender->skip(kKey, "send");
  SlotPtr rs = receiver->open(kKey, "recv");
  Ends e = Pair();
  receiver->offer(kKey, "recv", PathConn{e.far, "lan"});
  // The skipped slot declines this at once, and the close travels over the pair to the receiver's
  // end, which turns it into the reason "declined".
  sender->offer(kKey, "send", PathConn{e.near, "lan"});
  EXPECT_FALSE(Await(receiver, rs));
  EXPECT_EQ(receiver->reasonOf(rs), "declined");
}

TEST_F(SlotsTest, LateConnections) {
  auto s = Slots();
  SlotPtr slot = s->open(kKey, "send");
  ASSERT_TRUE(s->finish(slot, nullptr));
  EXPECT_FALSE(s->finish(slot, nullptr)) << "only the first finish ends the slot";
  // A done slot declines (and another role is dropped).
  Ends late = Pair(), other = Pair();
  // Same key and same ended slot, but the role decides: the matching one gets a close with 1008,
  // the other just ends.
  s->offer(kKey, "send", PathConn{late.near, "lan"});
  s->offer(kKey, "recv", PathConn{other.near, "lan"});
  EXPECT_EQ(FarSees(late), (runtime::WsClose{1008, "direct_declined"}));
  EXPECT_FALSE(FarSees(other));
  // The mux link's done slot counts as none: the connection is parked.
  const std::string mux = "vumo-mux-link|abcdefghijklmnop";
  SlotPtr m = s->open(mux, "send");
  s->finish(m, nullptr);
  Ends link = Pair();
  s->offer(mux, "send", PathConn{link.near, "lan"});
  EXPECT_EQ(s->parkedCount(mux), 1u);
  // The ended slot is retired after a while.
  EXPECT_TRUE(Eventually([&] { return !s->hasSlot(kKey); }));
}

TEST_F(SlotsTest, Reasons) {
  auto s = Slots();
  SlotPtr slot = s->open(kKey, "send");
  EXPECT_EQ(s->reasonOf(slot), "timeout");
  s->noteReason(slot, "lan:dial_failed");
  s->noteReason(slot, "nat:port_busy");
  // A repeated reason is not added again, and the first-noted order is kept.
  s->noteReason(slot, "lan:dial_failed");
  EXPECT_EQ(s->reasonOf(slot), "lan:dial_failed,nat:port_busy");
  // The text "nat:port_busy" alone changes nothing here; it takes markBusy to make the slot no
  // longer count as unreachable.
  EXPECT_TRUE(s->unreachable(slot));
  s->markBusy(slot);
  EXPECT_FALSE(s->unreachable(slot)) << "a busy port is no sign the device cannot be reached";
  s->finish(slot, nullptr);
}

}  // namespace
}  // namespace vumo::app::direct
