#include "relay/pipes.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "applog/memory_sink.hpp"
#include "relay/memory_ws.hpp"

namespace vumo::relay {
namespace {

const std::string kSelf = "aaaaaaaaaaaaaaaa";
const std::string kOther = "bbbbbbbbbbbbbbbb";

TEST(ParsePipePath, NamesTheLegOrNothing) {
  struct Case {
    std::string name, path, query;
    bool ok;
    std::string pipe, role;
    bool stream;
  };
  std::vector<Case> cases = {
      {"send leg", "/v1/pipe/pipe-0001/" + kOther + "/send", "", true, "pipe-0001", "send", false},
      {"recv leg of a stream", "/v1/pipe/Ab_9-xyz/" + kOther + "/recv", "x=1&kind=stream", true, "Ab_9-xyz",
       "recv", true},
      {"other query", "/v1/pipe/pipe-0001/" + kOther + "/send", "kind=streams", true, "pipe-0001", "send",
       false},
      {"pipe id too short", "/v1/pipe/short/" + kOther + "/send", "", false, "", "", false},
      {"pipe id too long", "/v1/pipe/" + std::string(65, 'p') + "/" + kOther + "/send", "", false, "", "",
       false},
      {"pipe id with a dot", "/v1/pipe/pipe.0001/" + kOther + "/send", "", false, "", "", false},
      {"unknown role", "/v1/pipe/pipe-0001/" + kOther + "/both", "", false, "", "", false},
      {"extra segment", "/v1/pipe/pipe-0001/" + kOther + "/send/x", "", false, "", "", false},
      {"missing role", "/v1/pipe/pipe-0001/" + kOther, "", false, "", "", false},
      {"bad device id", "/v1/pipe/pipe-0001/BBBBBBBBBBBBBBBB/send", "", false, "", "", false},
      {"itself as the other", "/v1/pipe/pipe-0001/" + kSelf + "/send", "", false, "", "", false},
      {"not a pipe path", "/v1/pipes/pipe-0001/" + kOther + "/send", "", false, "", "", false},
      {"empty", "", "", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto leg = ParsePipePath(c.path, c.query, kSelf);
    ASSERT_EQ(leg.has_value(), c.ok) << c.name;
    if (!leg) continue;
    EXPECT_EQ(leg->pipe, c.pipe) << c.name;
    EXPECT_EQ(leg->self, kSelf) << c.name;
    EXPECT_EQ(leg->other, kOther) << c.name;
    EXPECT_EQ(leg->role, c.role) << c.name;
    EXPECT_EQ(leg->stream, c.stream) << c.name;
  }
}

TEST(PipeHomeKey, SameForBothLegsOfAPipeOnly) {
  LegId a{"pipe-0001", kSelf, kOther, "send", false};
  LegId b{"pipe-0001", kOther, kSelf, "recv", true};
  LegId other_pipe{"pipe-0002", kSelf, kOther, "send", false};
  LegId other_device{"pipe-0001", kSelf, "cccccccccccccccc", "send", false};
  EXPECT_EQ(PipeHomeKey(a), PipeHomeKey(b));
  EXPECT_NE(PipeHomeKey(a), PipeHomeKey(other_pipe));
  EXPECT_NE(PipeHomeKey(a), PipeHomeKey(other_device));
}

// Legs of pipes over in-memory connections, all on one thread: Settle runs
// everything that can run, so what a test reads afterwards is final.
class PipesTest : public ::testing::Test {
 protected:
  PipesTest() : usage_(0, false), pipes_(config_, usage_, observer_, log_) {
    // Long enough that no wait for a partner ends by itself during a test.
    config_.pipe_wait_seconds = 3600;
  }
  ~PipesTest() override { pipes_.Clear(); }

  std::shared_ptr<testing::WsPeer> Dial(const LegId& id) {
    EXPECT_TRUE(usage_.TakePipe(id.self, config_.max_pipes));
    return testing::Serve(ioc_, [&](std::unique_ptr<Ws> ws) { return pipes_.Run(std::move(ws), id); });
  }

  void Settle() { testing::Settle(ioc_); }

  Config config_;
  Usage usage_;
  Observer observer_;
  applog::Logger log_{std::make_shared<applog::MemorySink>(), applog::Level::kError};
  Pipes pipes_;
  // Last, so that it goes first: a leg it still holds ends while the pipes
  // and the usage it reports to are there.
  asio::io_context ioc_;
};

// A device that dials the same leg again uses the newer connection: the
// older one is closed and holds neither its pipe slot nor any wait.
TEST_F(PipesTest, ARedialledLegLetsGoOfTheOlderAtOnce) {
  struct Case {
    std::string name;
    bool older_ended_with_data;  // it sent, then closed before any partner came
  };
  for (const Case& c : {Case{"older still open", false}, Case{"older ended with data held", true}}) {
    SCOPED_TRACE(c.name);
    const LegId id{"pipe-redial-" + std::to_string(c.older_ended_with_data), kSelf, kOther, "send", false};
    auto older = Dial(id);
    if (c.older_ended_with_data) {
      older->Send({true, "held"});
      older->Close({websocket::close_code::normal, ""});
      Settle();
      EXPECT_EQ(pipes_.Waiting(), 1u) << "the data waits for the partner";
    }
    auto newer = Dial(id);
    if (!c.older_ended_with_data) {
      ASSERT_TRUE(older->relay_close.has_value());
      EXPECT_EQ(older->relay_close->code, websocket::close_code::policy_error);
      EXPECT_TRUE(older->relay_close->reason == "pipe_replaced");
    }
    EXPECT_EQ(usage_.OpenPipes(kSelf), 1) << "the older leg still holds a pipe slot";
    EXPECT_EQ(pipes_.Waiting(), 1u);

    // The newer leg breaks off alone, owing a partner nothing: then nothing
    // of either may be left.
    newer->Drop();
    Settle();
    EXPECT_EQ(pipes_.Waiting(), 0u);
    EXPECT_EQ(usage_.OpenPipes(kSelf), 0);
    EXPECT_TRUE(ioc_.stopped()) << "work left for a leg that ended";
  }
}

// A lone leg that closed before its partner came owes the partner its close
// code and reason, as it would owe the messages it had sent; waiting with
// them takes none of the device's pipe slots. One that broke off owes
// nothing and is gone at once.
TEST_F(PipesTest, ALoneLegsCloseReachesAPartnerThatComesLater) {
  struct Case {
    std::string name;
    bool closed;  // else it broke off
  };
  for (const Case& c : {Case{"closed with a reason", true}, Case{"broke off", false}}) {
    SCOPED_TRACE(c.name);
    const LegId send{"pipe-lone-close-" + std::to_string(c.closed), kSelf, kOther, "send", false};
    const LegId recv{send.pipe, kOther, kSelf, "recv", false};
    auto lone = Dial(send);
    if (c.closed) {
      lone->Close({websocket::close_code::going_away, "paused"});
    } else {
      lone->Drop();
    }
    Settle();
    EXPECT_EQ(usage_.OpenPipes(kSelf), 0) << "an ended lone leg still holds a pipe slot";
    EXPECT_EQ(pipes_.Waiting(), c.closed ? 1u : 0u);

    auto partner = Dial(recv);
    if (c.closed) {
      ASSERT_TRUE(partner->relay_close.has_value()) << "the close did not reach the partner";
      EXPECT_EQ(partner->relay_close->code, websocket::close_code::going_away);
      EXPECT_TRUE(partner->relay_close->reason == "paused");
      EXPECT_EQ(pipes_.Waiting(), 0u);
    } else {
      EXPECT_FALSE(partner->relay_close.has_value());
      EXPECT_EQ(pipes_.Waiting(), 1u) << "the partner waits for a leg of its own";
    }
    partner->Close({websocket::close_code::normal, ""});
    Settle();
    EXPECT_EQ(pipes_.Waiting(), c.closed ? 0u : 1u);
    pipes_.Clear();
    Settle();
    EXPECT_EQ(usage_.OpenPipes(kSelf), 0);
    EXPECT_EQ(usage_.OpenPipes(kOther), 0);
  }
}

// A leg whose device has closed and whose messages have all gone to the
// partner holds nothing of that device any more: its pipe slot is free at
// once, even while the partner is slow to answer the close (both legs used
// to hold their slots until the partner had). One whose messages still
// wait for the partner keeps its slot.
TEST_F(PipesTest, AClosedLegGivesItsSlotBackOnceItsMessagesHaveGone) {
  struct Case {
    std::string name;
    bool partner_takes_data;   // else the relay's write of the data waits
    bool partner_takes_close;  // else the relay's close to it waits
    std::int64_t sender_slots;
  };
  const std::vector<Case> cases = {
      {"partner slow to answer the close", true, false, 0},
      {"partner not taking the data", false, true, 1},
      {"partner taking both", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LegId send{"pipe-slot-" + std::to_string(&c - cases.data()), kSelf, kOther, "send", false};
    const LegId recv{send.pipe, kOther, kSelf, "recv", false};
    auto sender = Dial(send);
    auto receiver = Dial(recv);
    receiver->stall_writes = !c.partner_takes_data;
    receiver->stall_close = !c.partner_takes_close;
    sender->Send({true, "last"});
    sender->Close({websocket::close_code::normal, ""});
    Settle();
    EXPECT_EQ(usage_.OpenPipes(kSelf), c.sender_slots);
    EXPECT_EQ(usage_.OpenPipes(kOther), c.partner_takes_data && c.partner_takes_close ? 0 : 1)
        << "the partner's own leg is open until it answers";

    receiver->TakeWrites();
    Settle();
    ASSERT_EQ(receiver->from_relay.size(), 1u);
    EXPECT_EQ(receiver->from_relay[0].data, "last");
    ASSERT_TRUE(receiver->relay_close.has_value());
    EXPECT_EQ(receiver->relay_close->code, websocket::close_code::normal);
    EXPECT_EQ(usage_.OpenPipes(kSelf), 0);
    EXPECT_EQ(usage_.OpenPipes(kOther), 0);
  }
}

}  // namespace
}  // namespace vumo::relay
