// The multiplexed links of two devices in one process: their link
// connections come from a stand-in for the one-shot attempt that pairs the
// two sides' attempts with an in-memory WebSocket, so everything above it
// (registration, replacement, the stream rendezvous, the retry when a link
// dies) runs as in the program.

#include "app/direct/mux_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "app/direct/test_fixture.hpp"
#include "app/mux/stream.hpp"
#include "app/pipe/reasons.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/any_stream.hpp"
#include "runtime/eventually.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::direct {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using runtime::Context;
using runtime::testing::BlockOn;

// The tests' polling, bounded at 30 s here.
bool Eventually(const std::function<bool()>& pred) { return runtime::testing::Eventually(pred, 30s); }

// Meets the two sides' link attempts: whoever comes second makes the
// WebSocket pair and hands the other end over.
struct Broker {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<runtime::Mailbox<runtime::WsConnPtr, 1>>> waiting;
  std::atomic<int> pairs{0};
  std::atomic<int> attempts{0};
  std::atomic<bool> refuse{false};

  asio::awaitable<pipe::DirectPick> attempt(Context ctx, std::string self, std::string other) {
    attempts.fetch_add(1);
    if (refuse.load()) co_return pipe::DirectPick{nullptr, "", "unreachable"};
    std::shared_ptr<runtime::Mailbox<runtime::WsConnPtr, 1>> theirs;
    auto mine = std::make_shared<runtime::Mailbox<runtime::WsConnPtr, 1>>();
    {
      std::lock_guard lk(mu);
      if (auto it = waiting.find(other + ">" + self); it != waiting.end()) {
        theirs = it->second;
        waiting.erase(it);
      } else {
        waiting[self + ">" + other] = mine;
      }
    }
    if (theirs) {
      auto made = co_await runtime::MakeWsPair(ctx, 1 << 20);
      if (!made.ok()) co_return pipe::DirectPick{nullptr, "", "failed"};
      pairs.fetch_add(1);
      (void)theirs->TryPush(made->second);
      co_return pipe::DirectPick{made->first, "lan", ""};
    }
    auto got = co_await mine->Pop(ctx);
    {
      std::lock_guard lk(mu);
      if (auto it = waiting.find(self + ">" + other); it != waiting.end() && it->second == mine) {
        waiting.erase(it);
      }
    }
    if (!got.ok()) co_return pipe::DirectPick{nullptr, "", "timeout"};
    co_return pipe::DirectPick{*got, "lan", ""};
  }
};

struct Side {
  std::string id;
  std::shared_ptr<applog::MemorySink> sink = std::make_shared<applog::MemorySink>();
  std::unique_ptr<pipe::PathView> paths = std::make_unique<pipe::PathView>(runtime::Clock::System());
  std::shared_ptr<MuxLinks> links;
  std::mutex mu;
  std::map<std::string, int> downs;  // linkDown calls per device
  std::atomic<int> clears{0};

  int Downs(const std::string& d) {
    std::lock_guard lk(mu);
    return downs[d];
  }
};

class MuxLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "a…" sorts lower than "b…": A proposes, and opens odd stream ids.
    Make(a_, "aaaaaaaaaaaaaaaa");
    Make(b_, "bbbbbbbbbbbbbbbb");
  }
  void TearDown() override {
    Track(a_);
    Track(b_);
    a_.links->killMuxSessions("");
    b_.links->killMuxSessions("");
    // The links' tasks end before the pool stops.
    EXPECT_TRUE(Eventually([&] {
      for (const auto& w : seen_) {
        if (!w.expired()) return false;
      }
      return true;
    }));
    io_.Stop();
    io_.Join();
  }
  // Remembers the side's current links, to wait for their end.
  void Track(Side& s) {
    for (const std::string& id : s.links->busy().links) {
      if (auto sess = s.links->session(id)) seen_.push_back(sess);
    }
  }

  void Make(Side& s, std::string id) {
    s.id = id;
    MuxLinkDeps d;
    d.own_id = id;
    d.ex = io_.executor();
    d.clock = &runtime::Clock::System();
    d.log = std::make_shared<applog::Logger>(s.sink, applog::Level::kDebug);
    d.attempt = [this, id](Context ctx, std::string pipe_id, std::string other,
                           std::string role) -> asio::awaitable<pipe::DirectPick> {
      EXPECT_EQ(pipe_id, "vumo-mux-link");
      EXPECT_EQ(role, id < other ? "send" : "recv");
      co_return co_await broker_.attempt(std::move(ctx), id, std::move(other));
    };
    d.clearFailure = [&s](const std::string&) { s.clears.fetch_add(1); };
    d.linkDown = [&s](const std::string& other) {
      std::lock_guard lk(s.mu);
      ++s.downs[other];
    };
    d.changed = [] {};
    d.paths = [&s] { return s.paths.get(); };
    s.links = std::make_shared<MuxLinks>(std::move(d));
  }

  // Both sides establish at once and wait for the result.
  void Connect() {
    auto ea = a_.links->establishFor(b_.id, false);
    auto eb = b_.links->establishFor(a_.id, false);
    if (ea.pending) {
      ASSERT_TRUE(BlockOn(io_.executor(), ea.pending->done.Wait(Context::Background())).ok());
    }
    if (eb.pending) {
      ASSERT_TRUE(BlockOn(io_.executor(), eb.pending->done.Wait(Context::Background())).ok());
    }
    ASSERT_TRUE(a_.links->liveSession(b_.id)) << (ea.pending ? ea.pending->why : "") << a_.sink->Text();
    ASSERT_TRUE(b_.links->liveSession(a_.id)) << (eb.pending ? eb.pending->why : "") << b_.sink->Text();
    Track(a_);
    Track(b_);
  }

  // The pipe opened on both sides at once: A sends, B waits.
  std::pair<pipe::DirectPick, pipe::DirectPick> OpenPipe(const std::string& pipe_id) {
    runtime::testing::Slot<pipe::DirectPick> recv;
    asio::co_spawn(
        io_.executor(),
        [&]() -> asio::awaitable<void> {
          recv.Set(co_await b_.links->muxPipe(Context::Root(), pipe_id, a_.id, "recv"));
        },
        asio::detached);
    pipe::DirectPick sent =
        BlockOn(io_.executor(), a_.links->muxPipe(Context::Root(), pipe_id, b_.id, "send"));
    return {std::move(sent), recv.Get()};
  }

  // One raw request for a stream pipe, on a stream A opens on its link to
  // B: the answer's status and body.
  std::pair<int, std::string> Ask(const std::string& target, const std::string& method = "GET") {
    auto task = [&]() -> asio::awaitable<std::pair<int, std::string>> {
      auto s = co_await a_.links->session(b_.id)->open();
      if (!s.ok()) co_return std::pair{0, s.error().text()};
      runtime::AnyStream io(io_.executor(), *s);
      const std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(io, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::pair{0, wec.message()};
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(io, buf, res, asio::as_tuple(asio::use_awaitable));
      (*s)->Close();
      if (rec) co_return std::pair{0, rec.message()};
      co_return std::pair{static_cast<int>(res.result_int()), res.body()};
    };
    return BlockOn(io_.executor(), task());
  }

  runtime::IoPool io_{4};
  Broker broker_;
  Side a_, b_;
  std::vector<std::weak_ptr<mux::MuxSession>> seen_;
};

TEST_F(MuxLinksTest, BothSidesEstablishingAtOnceMakeOneLinkThatCarriesPipesBothWays) {
  // Several callers on each side share one establishment.
  auto a1 = a_.links->establishFor(b_.id, false);
  auto a2 = a_.links->establishFor(b_.id, false);
  EXPECT_TRUE(a1.started);
  EXPECT_FALSE(a2.started);
  EXPECT_EQ(a1.pending, a2.pending);
  Connect();
  EXPECT_EQ(broker_.pairs.load(), 1);
  EXPECT_EQ(broker_.attempts.load(), 2);
  EXPECT_EQ(a_.links->session(b_.id)->parity(), 1u);
  EXPECT_EQ(b_.links->session(a_.id)->parity(), 0u);
  EXPECT_EQ(a_.links->VumoPath(b_.id), "lan");
  EXPECT_NE(a_.sink->Text().find("direct link opened"), std::string::npos);

  for (const std::string& pipe_id : std::vector<std::string>{"transfer-0001", "transfer-0002"}) {
    auto [sent, recv] = OpenPipe(pipe_id);
    ASSERT_TRUE(sent.conn) << sent.reason;
    ASSERT_TRUE(recv.conn) << recv.reason;
    EXPECT_EQ(sent.path, "lan");
    const std::string text = "hello over " + pipe_id;
    ASSERT_TRUE(BlockOn(io_.executor(), sent.conn->WriteText(Context::Root(), text)).ok());
    Bytes buf(64);
    auto m = BlockOn(io_.executor(), recv.conn->Read(Context::Root(), MutByteView(buf.data(), buf.size())));
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data.data()), m->data.size()), text);
    ASSERT_TRUE(BlockOn(io_.executor(), recv.conn->WriteBinary(Context::Root(), AsBytes("back"))).ok());
    m = BlockOn(io_.executor(), sent.conn->Read(Context::Root(), MutByteView(buf.data(), buf.size())));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->data.size(), 4u);
  }
  // Still the one link, and no rendezvous left behind.
  EXPECT_EQ(broker_.pairs.load(), 1);
  EXPECT_EQ(a_.links->rendezvousCount() + b_.links->rendezvousCount(), 0u);
}

TEST_F(MuxLinksTest, ARequestBeforeItsWaiterIsServedOnceTheWaiterArrives) {
  Connect();
  runtime::testing::Slot<pipe::DirectPick> sent;
  asio::co_spawn(
      io_.executor(),
      [&]() -> asio::awaitable<void> {
        sent.Set(co_await a_.links->muxPipe(Context::Root(), "early-pipe", b_.id, "send"));
      },
      asio::detached);
  // The request is parked on B before anybody waits there.
  ASSERT_TRUE(Eventually([&] { return b_.links->rendezvousCount() == 1; }));
  pipe::DirectPick recv =
      BlockOn(io_.executor(), b_.links->muxPipe(Context::Root(), "early-pipe", a_.id, "recv"));
  ASSERT_TRUE(recv.conn) << recv.reason;
  pipe::DirectPick s = sent.Get();
  ASSERT_TRUE(s.conn) << s.reason;
}

TEST_F(MuxLinksTest, StreamRequestsAreRefusedByTheirPipeOrWhenTheyComeTwice) {
  Connect();
  struct Case {
    std::string pipe;
    int status;
    std::string body;
  };
  const std::vector<Case> refused = {
      {"abcdefg", 400, "bad_pipe\n"},             // 7 characters
      {std::string(65, 'a'), 400, "bad_pipe\n"},  // 65 characters
      {"abcd.efgh", 400, "bad_pipe\n"},           // a dot
      {"", 400, "bad_pipe\n"},                    // none
      {"abcd%2Eefgh", 400, "bad_pipe\n"},         // an escaped dot
  };
  for (const Case& c : refused) {
    auto [status, body] = Ask(std::string(kStreamTarget) + (c.pipe.empty() ? "" : "?pipe=" + c.pipe));
    EXPECT_EQ(status, c.status) << c.pipe;
    EXPECT_EQ(body, c.body) << c.pipe;
  }
  // Only "GET /v1/stream" is a stream request: another method or path is
  // not found, whatever its pipe, and no rendezvous is made for it.
  const std::vector<std::pair<std::string, std::string>> elsewhere = {
      {"POST", "/v1/stream?pipe=abcdefgh"}, {"PUT", "/v1/stream?pipe=abcdefgh"},
      {"GET", "/v1/streams?pipe=abcdefgh"}, {"GET", "/v1/direct?pipe=abcdefgh"},
      {"GET", "/?pipe=abcdefgh"},
  };
  for (const auto& [method, target] : elsewhere) {
    auto [status, body] = Ask(target, method);
    EXPECT_EQ(status, 404) << method << " " << target;
    EXPECT_EQ(body, "404 page not found\n") << method << " " << target;
  }
  EXPECT_EQ(b_.links->rendezvousCount(), 0u);
  // 8 and 64 characters of the allowed set are taken: with a waiter each
  // becomes a stream.
  for (const std::string& pipe_id : {std::string("Ab_-0129"), std::string(64, 'z')}) {
    auto [sent, recv] = OpenPipe(pipe_id);
    EXPECT_TRUE(sent.conn) << pipe_id << " " << sent.reason;
    EXPECT_TRUE(recv.conn) << pipe_id;
  }
  // A second request for a pipe whose first request is still waiting.
  const std::string twice = std::string(kStreamTarget) + "?pipe=twice-asked";
  runtime::testing::Slot<std::pair<int, std::string>> first;
  std::thread t([&] { first.Set(Ask(twice)); });
  ASSERT_TRUE(Eventually([&] { return b_.links->rendezvousCount() == 1; }));
  auto [status, body] = Ask(twice);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, "stream_taken\n");
  // Nobody waits for the first: 404 after the handler's wait.
  auto late = first.Get();
  t.join();
  EXPECT_EQ(late.first, 404);
  EXPECT_EQ(late.second, "no_waiter\n");
  EXPECT_EQ(b_.links->rendezvousCount(), 0u);
}

TEST_F(MuxLinksTest, WithoutAWaiterTheDiallerIsDeclinedAndTheWaiterAloneTimesOut) {
  Connect();
  pipe::DirectPick sent =
      BlockOn(io_.executor(), a_.links->muxPipe(Context::Root(), "lonely-send", b_.id, "send"));
  EXPECT_FALSE(sent.conn);
  EXPECT_EQ(sent.reason, "declined");
  EXPECT_NE(a_.sink->Text().find("direct stream failed"), std::string::npos);
  pipe::DirectPick recv =
      BlockOn(io_.executor(), b_.links->muxPipe(Context::Root(), "lonely-recv", a_.id, "recv"));
  EXPECT_FALSE(recv.conn);
  EXPECT_EQ(recv.reason, "timeout");
  // The link is unharmed, and no rendezvous is left behind.
  EXPECT_TRUE(a_.links->liveSession(b_.id));
  EXPECT_EQ(b_.links->rendezvousCount(), 0u);
}

TEST_F(MuxLinksTest, OnlyALinkGivenUpForDeadIsReset) {
  // Killed with reset (its other end is gone): the connection is reset.
  // Killed otherwise (replaced, forgotten, stopping): closed in order.
  for (const bool reset : {false, true}) {
    auto made = BlockOn(io_.executor(), runtime::MakeWsPair(Context::Root(), 1 << 20));
    ASSERT_TRUE(made.ok());
    auto watched = std::make_shared<testing::WatchedConn>(made->first);
    seen_.push_back(a_.links->startMux(watched, b_.id, "nat"));
    seen_.push_back(b_.links->startMux(made->second, a_.id, "nat"));
    EXPECT_FALSE(watched->abortive());
    a_.links->killMuxSessions(b_.id, reset);
    EXPECT_EQ(watched->abortive(), reset);
    b_.links->killMuxSessions(a_.id);
  }
}

TEST_F(MuxLinksTest, ANewLinkReplacesTheOldOneWhoseCloseLeavesTheNewEntryAlone) {
  Connect();
  mux::MuxSessionPtr old_a = a_.links->session(b_.id);
  mux::MuxSessionPtr old_b = b_.links->session(a_.id);
  // A second link over a fresh pair, registered on both sides.
  auto made = BlockOn(io_.executor(), runtime::MakeWsPair(Context::Root(), 1 << 20));
  ASSERT_TRUE(made.ok());
  mux::MuxSessionPtr new_a = a_.links->startMux(made->first, b_.id, "nat");
  mux::MuxSessionPtr new_b = b_.links->startMux(made->second, a_.id, "nat");
  EXPECT_FALSE(old_a->alive());
  EXPECT_FALSE(old_b->alive());
  EXPECT_EQ(a_.links->session(b_.id), new_a);
  EXPECT_TRUE(a_.links->liveSession(b_.id));
  EXPECT_EQ(a_.links->VumoPath(b_.id), "nat");
  EXPECT_EQ(a_.paths->pathWithin(b_.id), "nat");
  EXPECT_EQ(a_.links->VumoLink(b_.id).kind, "direct");
  EXPECT_EQ(a_.Downs(b_.id), 1);
  // The new link carries pipes.
  auto [sent, recv] = OpenPipe("after-replace");
  ASSERT_TRUE(sent.conn) << sent.reason;
  EXPECT_EQ(sent.path, "nat");
  ASSERT_TRUE(recv.conn);
}

TEST_F(MuxLinksTest, ALinkThatDiesUnderTheDialIsEstablishedAgainOnce) {
  Connect();
  runtime::testing::Slot<pipe::DirectPick> sent;
  asio::co_spawn(
      io_.executor(),
      [&]() -> asio::awaitable<void> {
        sent.Set(co_await a_.links->muxPipe(Context::Root(), "dies-under", b_.id, "send"));
      },
      asio::detached);
  // The request waits at B; the link dies under it.
  ASSERT_TRUE(Eventually([&] { return b_.links->rendezvousCount() == 1; }));
  a_.links->killMuxSessions(b_.id);
  ASSERT_TRUE(Eventually([&] { return !b_.links->liveSession(a_.id); }));
  // B's side of the pipe establishes its half of the new link and waits.
  pipe::DirectPick recv =
      BlockOn(io_.executor(), b_.links->muxPipe(Context::Root(), "dies-under", a_.id, "recv"));
  ASSERT_TRUE(recv.conn) << recv.reason;
  pipe::DirectPick s = sent.Get();
  ASSERT_TRUE(s.conn) << s.reason;
  EXPECT_EQ(broker_.pairs.load(), 2);
  EXPECT_EQ(a_.Downs(b_.id), 1);
  Track(a_);
  Track(b_);

  // Once more, and this time the new link cannot be made: the reason comes
  // back after the second attempt, with no third.
  ASSERT_TRUE(Eventually([&] { return b_.links->rendezvousCount() == 0; }));
  runtime::testing::Slot<pipe::DirectPick> again;
  asio::co_spawn(
      io_.executor(),
      [&]() -> asio::awaitable<void> {
        again.Set(co_await a_.links->muxPipe(Context::Root(), "dies-twice", b_.id, "send"));
      },
      asio::detached);
  ASSERT_TRUE(Eventually([&] { return b_.links->rendezvousCount() == 1; }));
  const int before = broker_.attempts.load();
  broker_.refuse.store(true);
  a_.links->killMuxSessions(b_.id);
  pipe::DirectPick g = again.Get();
  EXPECT_FALSE(g.conn);
  EXPECT_EQ(g.reason, "unreachable");
  EXPECT_EQ(broker_.attempts.load(), before + 1);
}

TEST_F(MuxLinksTest, KillingEveryLinkRunsEachCloseCallbackOnce) {
  Side c;
  Make(c, "cccccccccccccccc");
  Connect();
  auto ea = a_.links->establishFor(c.id, false);
  auto ec = c.links->establishFor(a_.id, false);
  ASSERT_TRUE(BlockOn(io_.executor(), ea.pending->done.Wait(Context::Background())).ok());
  ASSERT_TRUE(BlockOn(io_.executor(), ec.pending->done.Wait(Context::Background())).ok());
  ASSERT_TRUE(a_.links->liveSession(c.id));
  EXPECT_EQ(a_.links->busy().links.size(), 2u);
  Track(a_);
  std::weak_ptr<mux::MuxSession> c_link = c.links->session(a_.id);

  // By path: no link goes "nat", so none ends.
  a_.links->killLinksWhere([](std::string_view path) { return path == "nat"; });
  EXPECT_TRUE(a_.links->liveSession(b_.id));
  EXPECT_TRUE(a_.links->liveSession(c.id));

  a_.links->killMuxSessions("");
  a_.links->killMuxSessions("");  // nothing left to kill
  EXPECT_FALSE(a_.links->liveSession(b_.id));
  EXPECT_FALSE(a_.links->liveSession(c.id));
  EXPECT_TRUE(a_.links->busy().links.empty());
  EXPECT_EQ(a_.Downs(b_.id), 1);
  EXPECT_EQ(a_.Downs(c.id), 1);
  EXPECT_EQ(a_.links->VumoPath(b_.id), "");
  EXPECT_NE(a_.sink->Text().find("direct link closed"), std::string::npos);
  // The far ends see their links end too.
  EXPECT_TRUE(Eventually([&] { return !b_.links->liveSession(a_.id) && !c.links->liveSession(a_.id); }));
  c.links->killMuxSessions("");
  // C's link ends before C goes (the establishments hold their link too).
  ea = {};
  ec = {};
  EXPECT_TRUE(Eventually([&] { return c_link.expired(); }));
}

TEST_F(MuxLinksTest, AFailedEstablishmentGivesItsReasonAndAnEndedCallerIsCanceled) {
  broker_.refuse.store(true);
  auto [sess, why] = BlockOn(io_.executor(), a_.links->muxSessionFor(Context::Root(), b_.id));
  EXPECT_FALSE(sess);
  EXPECT_EQ(why, "unreachable");
  pipe::DirectPick p =
      BlockOn(io_.executor(), a_.links->muxPipe(Context::Root(), "no-link-pipe", b_.id, "send"));
  EXPECT_EQ(p.reason, "unreachable");
  // With clear, the establishment first forgets the recent failure.
  auto e = a_.links->establishFor(b_.id, true);
  ASSERT_TRUE(BlockOn(io_.executor(), e.pending->done.Wait(Context::Background())).ok());
  EXPECT_EQ(a_.clears.load(), 1);

  // The other side never comes: the caller gives up first.
  broker_.refuse.store(false);
  const Context gone = Context::Root().WithTimeout(200ms);
  auto [s2, why2] = BlockOn(io_.executor(), a_.links->muxSessionFor(gone, b_.id));
  EXPECT_FALSE(s2);
  EXPECT_EQ(why2, "canceled");
}

TEST(LinkViewTest, KindAndReasonFollowTheLinkAndTheRecordedPath) {
  runtime::FakeClock clock;
  pipe::PathView paths(clock);
  const std::string id = "dddddddddddddddd";
  EXPECT_EQ(linkView(&paths, false, id).kind, "");
  EXPECT_EQ(linkView(&paths, true, id).kind, "direct");
  EXPECT_EQ(linkView(&paths, true, id).reason, "");

  ASSERT_TRUE(paths.noteRelay(id, "unreachable"));
  paths.setPath(id, "relay");
  VumoLinkInfo v = linkView(&paths, false, id);
  EXPECT_EQ(v.kind, "relay");
  EXPECT_EQ(v.reason, "unreachable");
  EXPECT_EQ(v.at, clock.WallNow());
  EXPECT_EQ(linkView(&paths, true, id).kind, "direct");
  EXPECT_EQ(linkView(&paths, true, id).reason, "unreachable");

  clock.Advance(120s);
  EXPECT_EQ(linkView(&paths, false, id).kind, "relay");
  clock.Advance(1s);
  v = linkView(&paths, false, id);
  EXPECT_EQ(v.kind, "");
  EXPECT_EQ(v.reason, "");

  paths.setPath(id, "lan");
  EXPECT_EQ(linkView(&paths, false, id).kind, "direct");
}

TEST(QueryTest, FirstValueDecodedAndEscapedBack) {
  EXPECT_EQ(queryValue("/v1/stream?pipe=abc", "pipe"), "abc");
  EXPECT_EQ(queryValue("/v1/stream?x=1&pipe=a%2Db&pipe=second", "pipe"), "a-b");
  EXPECT_EQ(queryValue("/v1/stream?pipes=abc", "pipe"), "");
  EXPECT_EQ(queryValue("/v1/stream", "pipe"), "");
  EXPECT_EQ(queryValue("/v1/stream?pipe", "pipe"), "");
  EXPECT_EQ(queryValue("/v1/stream?pipe=a%2", "pipe"), "a%2");
  EXPECT_EQ(queryEscape("Ab_-09"), "Ab_-09");
  EXPECT_EQ(queryEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(queryValue("/?pipe=" + queryEscape("a b/c&d"), "pipe"), "a b/c&d");
}

}  // namespace
}  // namespace vumo::app::direct
