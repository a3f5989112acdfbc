// The owner's side of share sessions against an opener the test plays:
// silent admission, the salt exchange, who may do what, the operations
// answered here (shares, fetch, search pages), four requests at a time, bad
// frames, and the close at shutdown.

#include "app/shares/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/shares/test_sessions.hpp"
#include "seal/frames.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Context;
using Reply = testing::FarMessage<protocol::shareResponse>;
using OpenerEnd = testing::FarEnd<protocol::shareResponse>;

// What the stand-ins of the other parts' operations saw.
struct OpsSeen {
  // Guards calls alone. The counters are atomic, while gate and hits are plain: a test sets them
  // before it sends the requests that read them.
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::shared_ptr<runtime::Event> gate;  // when set, "list" waits for it
  int hits = 0;                          // what "search" finds

  void Note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  // Hands out a copy made under the lock, so a test can compare it while operations still add to
  // the list.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class ShareServerTest : public testing::ShareSessionTest {
 protected:
  void SetUp() override {
    ShareSessionTest::SetUp();
    seen_ = std::make_shared<OpsSeen>();
    StartWith(bare_ ? ShareOps{} : Ops(seen_), {});
    share_dir_ = Path("share");
    fs::create_directories(share_dir_ + "/Photos");
    WriteAll(share_dir_ + "/a.txt", "a");
    WriteAll(share_dir_ + "/Photos/b.jpg", "bb");
    // Admits the peer and names no writer, hence the false for this share in the "shares" reply
    // that WhoMayDoWhat expects.
    auto s = app_->shares().Add(share_dir_, {peer().id()});
    ASSERT_TRUE(s.ok());
    share_ = *s;
  }

  static ShareOps Ops(std::shared_ptr<OpsSeen> seen) {
    ShareOps ops;
    ops.list =
        [seen](App&, const Share& s,
               const protocol::shareRequest& r) -> boost::asio::awaitable<Result<protocol::RemoteListing>> {
      seen->Note("list " + s.id + " " + r.path);
      const int now = ++seen->in_flight;
      // Raises the peak without a lock. A failed exchange loads the current value into m: with now
      // 3 and m 2, if another request has just stored 4, m becomes 4 and the loop ends with the
      // higher peak kept.
      for (int m = seen->most.load(); now > m && !seen->most.compare_exchange_weak(m, now);) {
      }
      // Waits while still counted in in_flight and holding its slot, which lets a test hold
      // requests open and count them.
      if (seen->gate) (void)co_await seen->gate->Wait(Context::Background());
      --seen->in_flight;
      co_return protocol::RemoteListing{{{"x", false, 1, 2, false, false, std::nullopt}}, 1, 0};
    };
    ops.search =
        [seen](App&, const Share&,
               const protocol::shareRequest& r) -> boost::asio::awaitable<Result<protocol::SearchResult>> {
      seen->Note("search " + r.query);
      protocol::SearchResult all;
      // Hits are named by their position, so the first name on a page shows the offset it was cut
      // at.
      for (int i = 0; i < seen->hits; ++i)
        all.entries.push_back({std::to_string(i), false, 1, 1, false, false, ""});
      all.total = seen->hits;
      // Set even for a full result, so that the paging test can see the flag carried over to each
      // page.
      all.partial = true;
      co_return all;
    };
    ops.image = [seen](App&, const Share&,
                       const protocol::shareRequest& r) -> boost::asio::awaitable<Result<Bytes>> {
      seen->Note("image " + r.path + " " + r.kind);
      co_return Bytes{0xff, 0xd8};
    };
    ops.range = [seen](App&, const Share&,
                       const protocol::shareRequest& r) -> boost::asio::awaitable<Result<shareAnswer>> {
      seen->Note("range " + std::to_string(r.start) + "+" + std::to_string(r.length));
      shareAnswer a;
      a.head.size = 100;
      a.head.mtime = 123456789;
      // The body has the requested length and one repeated value, so both its size and its content
      // can be checked in the reply.
      a.body = Bytes(static_cast<std::size_t>(r.length), 7);
      co_return a;
    };
    ops.clip = [seen](App&, const std::string& device, Bytes body,
                      const protocol::shareRequest& r) -> boost::asio::awaitable<Status> {
      seen->Note("clip " + device + " " + r.mime + " " + std::to_string(body.size()));
      co_return Ok();
    };
    return ops;
  }

  // The test opens a session as the peer (or another device of the book):
  // the "share_open", the pipe, the owner's salt, the keys.
  std::unique_ptr<OpenerEnd> Open(const peertest::Peer& as, bool stream = false,
                                  Bytes salt = Bytes(32, 0x24)) {
    // Counted first, so that the check below shows exactly one more pipe opened for this session.
    const std::size_t before = pipes_->Calls().size();
    protocol::ShareOpen open{NewJobID(), salt, stream};
    app_->dispatch(as.FromHere("share_open", me_.id, open));
    runtime::WsConnPtr ws = pipes_->TakeFar();
    // ASSERT macros need a function returning void, so failures here use EXPECT and return null;
    // the caller's ASSERT_TRUE on the session ends the test.
    if (!ws) return nullptr;
    auto calls = pipes_->Calls();
    EXPECT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().pipe_id, open.session_id);
    EXPECT_EQ(calls.back().device, as.id());
    EXPECT_EQ(calls.back().role, "recv");
    EXPECT_EQ(calls.back().stream, stream);
    Bytes buf(kMaxSessionSalt + 1);
    auto first = Block(ws->Read(Context::Background(), MutByteView(buf.data(), buf.size())));
    EXPECT_TRUE(first.ok());
    if (!first) return nullptr;
    EXPECT_EQ(first->type, runtime::WsType::kBinary);
    EXPECT_EQ(first->data.size(), 32u);
    Bytes owner_salt(first->data.begin(), first->data.end());
    // The opener's salt comes first and the owner's after it, as in serveShareOpen. Both ends must
    // join them in the same order, or they derive their keys from different input.
    Bytes session_salt = salt;
    session_salt.insert(session_salt.end(), owner_salt.begin(), owner_salt.end());
    // The mirror of the owner's call: the opener's identity with the owner's public key, and the
    // owner's id as the device at the far end.
    auto keys = deriveSessionKeys(as.identity, me_.kx_pub, session_salt, me_.id);
    EXPECT_TRUE(keys.ok());
    return std::make_unique<OpenerEnd>(io_.executor(), ws, *keys);
  }
  std::unique_ptr<OpenerEnd> Open(bool stream = false) { return Open(peer(), stream); }

  // One request and its reply.
  Reply Ask(OpenerEnd& s, protocol::shareRequest req, Bytes body = {}) {
    // Takes the next reply as its own, so it suits one request at a time; a test with several
    // under way sends them itself. The ids rise across all sessions of a test, so a reply meant
    // for another request fails the id check.
    req.id = ++next_id_;
    EXPECT_TRUE(s.Send(req, body).ok());
    auto r = s.Next();
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->head.id, req.id);
    return std::move(*r);
  }
  static protocol::shareRequest Req(std::string op, std::string share = "", std::string path = "") {
    protocol::shareRequest r;
    r.op = std::move(op);
    r.share = std::move(share);
    r.path = std::move(path);
    return r;
  }
  std::vector<Job> Jobs() {
    return app_->jobs().Select([](const Job&) { return true; });
  }

  // Read once, in SetUp: a derived fixture has to set it in its constructor.
  bool bare_ = false;  // no operation of the other parts plugged in
  std::shared_ptr<OpsSeen> seen_;
  std::string share_dir_;
  Share share_;
  std::uint64_t next_id_ = 0;
};

TEST_F(ShareServerTest, AnOpeningThatFailsAdmissionGetsNoAnswer) {
  peertest::Peer stranger = peertest::Peer::New("Stranger");
  // Builds the JSON body apart from the envelope, so that malformed values can take its place in
  // the cases below.
  auto body = [](std::string id, Bytes salt) { return json::ToJson(protocol::ShareOpen{id, salt, false}); };
  const std::string good_id = NewJobID();
  struct Case {
    std::string what;
    protocol::Envelope env;
  };
  auto from = [this](json::Value b) {
    protocol::Envelope e;
    e.type = "share_open";
    e.to = me_.id;
    e.from = peer().id();
    e.body = std::move(b);
    return e;
  };
  // Valid in everything but the sender, so the refusal can come only from the lookup in the book.
  protocol::Envelope unknown = from(body(good_id, Bytes(32, 1)));
  unknown.from = stranger.id();
  // Lengths sit one step past their limits: ids of 7 and 65 against 8 to 64, and a salt of 15
  // against 16.
  const Case cases[] = {
      {"id of 7", from(body("abcdefg", Bytes(32, 1)))},
      {"id of 65", from(body(std::string(65, 'a'), Bytes(32, 1)))},
      {"id with a dot", from(body("abcd.efgh", Bytes(32, 1)))},
      {"id with a slash", from(body("abcd/efgh", Bytes(32, 1)))},
      {"salt of 15", from(body(good_id, Bytes(15, 1)))},
      {"no salt", from(body(good_id, {}))},
      {"salt not base64", from(json::Value::parse(R"({"session_id":")" + good_id + R"(","salt":"%%%"})"))},
      {"body not a record", from(json::Value::parse("[1,2]"))},
      {"a device not in the book", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Called directly and run to its end. Once it has returned no pipe can still be on its way, so
    // the empty call list is proof without a waiting time.
    Block(serveShareOpen(*app_, c.env));
    EXPECT_TRUE(pipes_->Calls().empty());
  }
  // Admitted, but no pipe: logged, and nothing more.
  pipes_->Refuse("relay_unreachable");
  app_->dispatch(peer().FromHere("share_open", me_.id, protocol::ShareOpen{good_id, Bytes(32, 1), false}));
  // This opening went through dispatch, which leaves nothing to wait on, so the log is polled for
  // the outcome.
  ASSERT_TRUE(
      Eventually([&] { return LogText().find("failed to open share session") != std::string::npos; }));
  EXPECT_NE(LogText().find("error=relay_unreachable"), std::string::npos) << LogText();
  EXPECT_EQ(pipes_->Calls().size(), 1u);
  pipes_->Refuse("");
  // 16 and 64 bytes are let in, so is the shortest and the longest id.
  for (std::string id : {std::string("abcd_-09"), std::string(64, 'Z')}) {
    for (std::size_t n : {16u, 64u}) {
      SCOPED_TRACE(std::to_string(n) + " " + id);
      protocol::ShareOpen open{id, Bytes(n, 3), false};
      app_->dispatch(peer().FromHere("share_open", me_.id, open));
      auto ws = pipes_->TakeFar();
      ASSERT_TRUE(ws);
      Bytes buf(64);
      auto salt = Block(ws->Read(Context::Background(), MutByteView(buf.data(), buf.size())));
      ASSERT_TRUE(salt.ok());
      EXPECT_EQ(salt->data.size(), 32u);
      // Dropping the far end makes the owner's next read fail, which ends that session before the
      // same id is used again or the test is over.
      ws->CloseNow();
    }
  }
}

TEST_F(ShareServerTest, WhoMayDoWhat) {
  // A second share this device may browse and write, and one it may not see.
  fs::create_directories(Path("other"));
  fs::create_directories(Path("hidden"));
  auto other = app_->shares().Add(Path("other"), {"someone", peer().id()});
  ASSERT_TRUE(other.ok());
  // Changes the name and the writers. The reply expected below lists this share first, although it
  // was added second, and with the write flag set.
  ASSERT_TRUE(app_->shares()
                  .Update(other->id, {.name = "Aaa", .writers = std::vector<std::string>{peer().id()}})
                  .ok());
  // Leaves the peer out: the share must be missing from the "shares" reply, and asking for it must
  // look the same as asking for an id that does not exist.
  auto hidden = app_->shares().Add(Path("hidden"), {"someone"});
  ASSERT_TRUE(hidden.ok());

  auto s = Open();
  ASSERT_TRUE(s);
  // "shares" is answered before any share is looked up, so an id that names none does no harm.
  Reply shares = Ask(*s, Req("shares", "ignored"));
  EXPECT_EQ(shares.head.error, "");
  EXPECT_EQ(shares.head.shares,
            (std::vector<protocol::RemoteShare>{{other->id, "Aaa", true}, {share_.id, "share", false}}));

  struct Case {
    protocol::shareRequest req;
    Bytes body;
    std::string error;
    std::string call;  // what the operation saw; empty: not called
  };
  protocol::shareRequest range = Req("range", share_.id, "a.txt");
  range.start = 5;
  range.length = 3;
  protocol::shareRequest image = Req("image", share_.id, "Photos/b.jpg");
  image.kind = "thumb";
  protocol::shareRequest clip = Req("clip");
  clip.kind = "text";
  clip.mime = "text/plain";
  // Access is checked before the rest of a request: a fetch without paths from the hidden share is
  // denied, not invalid. "move" on an admitted share passes that check and is refused as an
  // unknown operation. "clip" names no share, since it belongs to the device and not to a share.
  const Case cases[] = {
      {Req("list", share_.id, "Photos"), {}, "", "list " + share_.id + " Photos"},
      {Req("list", "nope"), {}, "share_denied", ""},
      {Req("list", hidden->id), {}, "share_denied", ""},
      {Req("list"), {}, "share_denied", ""},
      {Req("image", hidden->id, "x"), {}, "share_denied", ""},
      {Req("range", "nope", "x"), {}, "share_denied", ""},
      {Req("fetch", hidden->id), {}, "share_denied", ""},
      {Req("move", share_.id), {}, "share_request_invalid", ""},
      {image, {}, "", "image Photos/b.jpg thumb"},
      {range, {}, "", "range 5+3"},
      {clip, Bytes(5, 1), "", "clip " + peer().id() + " text/plain 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.op + " " + c.req.share);
    {
      // Cleared before each case, so the comparison below sees the calls of that case alone.
      std::lock_guard lk(seen_->mu);
      seen_->calls.clear();
    }
    Reply r = Ask(*s, c.req, c.body);
    EXPECT_EQ(r.head.error, c.error);
    // Stays empty for a refused request, which proves that the refusal came before the operation
    // was reached.
    std::vector<std::string> want;
    if (!c.call.empty()) want.push_back(c.call);
    EXPECT_EQ(seen_->Calls(), want);
    if (c.req.op == "image" && c.error.empty()) {
      EXPECT_EQ(r.body, (Bytes{0xff, 0xd8}));
    }
    if (c.req.op == "range" && c.error.empty()) {
      EXPECT_EQ(r.head.size, 100);
      EXPECT_EQ(r.head.mtime, 123456789);
      EXPECT_EQ(r.body, Bytes(3, 7));
    }
    if (c.req.op == "list" && c.error.empty()) {
      ASSERT_TRUE(r.head.listing);
      EXPECT_EQ(r.head.listing->total, 1);
    }
  }

  // A pending device is let into a session, and denied everything in it.
  peertest::Peer guest = peertest::Peer::New("Guest");
  ASSERT_TRUE(app_->vumos().AddPending(guest.card).ok());
  // Admitting the guest to the share leaves its pending state as the one reason for the refusals
  // below.
  ASSERT_TRUE(
      app_->shares().Update(share_.id, {.vumos = std::vector<std::string>{peer().id(), guest.id()}}).ok());
  auto g = Open(guest);
  ASSERT_TRUE(g);
  // Covers both places that check the device: "shares" and "list" are refused in answerShare,
  // "image" in answerShareWithBody.
  for (const protocol::shareRequest& req : {Req("shares"), Req("list", share_.id), image}) {
    SCOPED_TRACE(req.op);
    EXPECT_EQ(Ask(*g, req).head.error, "share_denied");
  }
}

class BareShareServerTest : public ShareServerTest {
 protected:
  // The constructor runs before SetUp, which then starts the app with an empty ShareOps.
  BareShareServerTest() { bare_ = true; }
};

TEST_F(BareShareServerTest, WithoutTheOtherPartsTheirOperationsAreInvalid) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (const char* op : {"list", "search", "image", "range", "clip"}) {
    SCOPED_TRACE(op);
    // The share exists and admits the peer, so the error comes from the test for an empty
    // operation and not from the access check.
    EXPECT_EQ(Ask(*s, Req(op, share_.id, "x")).head.error, "share_request_invalid");
  }
  EXPECT_EQ(Ask(*s, Req("shares")).head.shares.size(), 1u);
}

TEST_F(ShareServerTest, AStreamSessionServesOnlyRanges) {
  auto s = Open(true);
  ASSERT_TRUE(s);
  for (const char* op : {"shares", "list", "image", "fetch", "clip"}) {
    SCOPED_TRACE(op);
    // The share and the path are good; serveRequest refuses by the operation's name before
    // anything is looked up. The call list at the end holds the range alone, so none of these got
    // through.
    EXPECT_EQ(Ask(*s, Req(op, share_.id, "a.txt")).head.error, "share_request_invalid");
  }
  protocol::shareRequest range = Req("range", share_.id, "a.txt");
  range.length = 2;
  Reply r = Ask(*s, range);
  EXPECT_EQ(r.head.error, "");
  EXPECT_EQ(r.body, Bytes(2, 7));
  EXPECT_EQ(seen_->Calls(), std::vector<std::string>{"range 0+2"});
}

TEST_F(ShareServerTest, SearchResultsAreCutIntoPages) {
  seen_->hits = 700;
  auto s = Open();
  ASSERT_TRUE(s);
  // A limit of 500 is cut to 100 a page, and next tells where the following page starts. From 650
  // only 50 of the 700 are left, so next is 0; 800 lies past the end and gives an empty page; -3
  // counts as 0.
  struct Case {
    std::int64_t offset, limit;
    std::size_t count;
    std::string first;
    std::int64_t next;
  } cases[] = {
      {0, 500, 100, "0", 100}, {650, 100, 50, "650", 0}, {800, 10, 0, "", 0},
      {-3, 20, 20, "0", 20},   {0, 0, 700, "0", 0},  // no limit: the whole result as it came
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    protocol::shareRequest req = Req("search", share_.id);
    req.query = "plage";
    req.offset = c.offset;
    req.limit = c.limit;
    Reply r = Ask(*s, req);
    ASSERT_TRUE(r.head.search);
    ASSERT_EQ(r.head.search->entries.size(), c.count);
    // front() on an empty vector is undefined, and the page at offset 800 is empty.
    if (c.count > 0) {
      EXPECT_EQ(r.head.search->entries.front().name, c.first);
    }
    // Total and partial describe the whole search, not the page, so they are the same in each
    // case.
    EXPECT_EQ(r.head.search->total, 700);
    EXPECT_EQ(r.head.search->next, c.next);
    EXPECT_TRUE(r.head.search->partial);
  }
}

TEST_F(ShareServerTest, AFetchQueuesOncePerFetchId) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto fetch = [&](std::vector<std::string> paths, std::string id) {
    protocol::shareRequest req = Req("fetch", share_.id);
    req.paths = std::move(paths);
    req.fetch_id = std::move(id);
    return Ask(*s, req).head;
  };
  // A folder counts as one queued job, so these two paths give two.
  protocol::shareResponse r = fetch({"a.txt", "Photos"}, "f1");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.queued, 2);
  ASSERT_EQ(Jobs().size(), 2u);
  for (const Job& j : Jobs()) EXPECT_EQ(j.vumo_id, peer().id());
  // The same id again (a retry): the same answer, nothing more queued.
  r = fetch({"a.txt", "Photos"}, "f1");
  EXPECT_EQ(r.queued, 2);
  EXPECT_EQ(Jobs().size(), 2u);
  // A failed first attempt is repeated as well.
  EXPECT_EQ(fetch({"missing"}, "f2").error, "share_entry_missing");
  // With the file in place a fetch that really ran again would succeed, so the same error shows
  // that the stored outcome was repeated.
  WriteAll(share_dir_ + "/missing", "now here");
  EXPECT_EQ(fetch({"missing"}, "f2").error, "share_entry_missing");
  // Another id queues anew; ten minutes later so does the first.
  EXPECT_EQ(fetch({"a.txt"}, "f3").queued, 1);
  clock_.Advance(std::chrono::minutes(10) + 1s);
  EXPECT_EQ(fetch({"a.txt", "Photos"}, "f1").queued, 2);
  // Two from f1, none from f2, one from f3 and two from f1 after its record ran out make five.
  EXPECT_EQ(Jobs().size(), 5u);

  // An empty or 65-byte id and an empty or 1001-path list are refused before the id is claimed.
  // That is why f9 can be used again: "../x" is the first to claim it, and its error comes from
  // the queueing itself.
  struct Case {
    std::vector<std::string> paths;
    std::string id;
  } bad[] = {
      {{"a.txt"}, ""},  {{"a.txt"}, std::string(65, 'f')},
      {{}, "f9"},       {std::vector<std::string>(1001, "a.txt"), "f9"},
      {{"../x"}, "f9"}, {{"a.txt", "/"}, "f10"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(fetch(c.paths, c.id).error, "share_request_invalid");
  }
  // Still five: the good path beside "/" was not queued either, so one bad path refuses the whole
  // fetch.
  EXPECT_EQ(Jobs().size(), 5u);
}

TEST_F(ShareServerTest, FourRequestsOfASessionRunAtOnce) {
  // Set before the first request, as "list" looks at the pointer once and would otherwise run
  // straight through.
  seen_->gate = std::make_shared<runtime::Event>();
  auto s = Open();
  ASSERT_TRUE(s);
  // Sent without reading replies. Four fill the session's slots and stay at the gate; the other
  // two cannot start until a slot is given back.
  for (int i = 0; i < 6; ++i) {
    protocol::shareRequest req = Req("list", share_.id, std::to_string(i));
    req.id = ++next_id_;
    ASSERT_TRUE(s->Send(req).ok());
  }
  ASSERT_TRUE(Eventually([&] { return seen_->in_flight.load() == 4; }));
  // Another session is served meanwhile.
  auto other = Open();
  ASSERT_TRUE(other);
  EXPECT_TRUE(Ask(*other, Req("shares")).head.error.empty());
  // Silence for 100 ms with the count still at four shows that the fifth request was not started.
  EXPECT_FALSE(s->Next(100ms));
  EXPECT_EQ(seen_->in_flight.load(), 4);
  seen_->gate->Set();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->Next());
  // All six were answered, yet the peak stayed at four: the last two ran only in slots given back
  // by earlier ones.
  EXPECT_EQ(seen_->most.load(), 4);
}

TEST_F(ShareServerTest, BadFramesEndTheirSessionOnly) {
  // Seals a frame with the session's real key, so that it is refused for its sequence number or
  // its content and not for a bad seal. The keys exist only once the session is open, so this
  // returns a function to be called then.
  auto forged = [](std::uint64_t first_seq, Bytes plain) {
    return [first_seq, plain](const sessionKeys& k) {
      seal::FrameSealer sealer = k.send.DataSealer(first_seq);
      seal::FrameBuffer buf;
      auto f = sealer.SealChunk(plain, buf);
      return Bytes(f->begin(), f->end());
    };
  };
  // "Out of order" starts at sequence 1 where the first frame has 0. In the last case the head
  // length says 99 while two bytes follow it.
  struct Case {
    std::string what;
    std::function<Bytes(const sessionKeys&)> frame;  // none: a text message
  } cases[] = {
      {"text", nullptr},
      {"not a frame", [](const sessionKeys&) { return Bytes(40, 9); }},
      {"out of order", forged(1, Bytes{0, 'x'})},
      {"flag 2", forged(0, Bytes{2, 'x'})},
      {"empty piece", forged(0, Bytes{})},
      {"too large", [](const sessionKeys&) { return Bytes(seal::kFrameMaxSize + 1, 1); }},
      {"head length beyond", forged(0, Bytes{0, 0, 0, 0, 99, '{', '}'})},
  };
  // Opened before the loop and asked again after each case, so harm done by one bad frame to
  // another session shows at once.
  auto other = Open();
  ASSERT_TRUE(other);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This test's own keys for the session it opens.
    const std::size_t before = pipes_->Calls().size();
    protocol::ShareOpen open{NewJobID(), Bytes(32, 5), false};
    app_->dispatch(peer().FromHere("share_open", me_.id, open));
    auto ws = pipes_->TakeFar();
    ASSERT_TRUE(ws);
    ASSERT_EQ(pipes_->Calls().size(), before + 1);
    Bytes buf(64);
    // The salt has to be read first: the keys need it, and left unread it would satisfy the read
    // below that is expected to fail.
    auto salt = Block(ws->Read(Context::Background(), MutByteView(buf.data(), buf.size())));
    ASSERT_TRUE(salt.ok());
    Bytes session_salt = open.salt;
    session_salt.insert(session_salt.end(), salt->data.begin(), salt->data.end());
    auto keys = deriveSessionKeys(peer().identity, me_.kx_pub, session_salt, me_.id);
    ASSERT_TRUE(keys.ok());
    // A std::function made from nullptr is empty and tests false, which sends the "text" case to
    // the other branch.
    if (c.frame) {
      ASSERT_TRUE(Block(ws->WriteBinary(Context::Background(), c.frame(*keys))).ok());
    } else {
      ASSERT_TRUE(Block(ws->WriteText(Context::Background(), "{}")).ok());
    }
    // The owner drops the pipe.
    Result<runtime::WsMessage> after =
        Block(ws->Read(Context::Background(), MutByteView(buf.data(), buf.size())));
    // The read fails only if nothing was sent before the end, so this also shows that a bad frame
    // gets no error reply.
    EXPECT_FALSE(after.ok());
    // The other session goes on.
    EXPECT_TRUE(Ask(*other, Req("shares")).head.error.empty());
  }
}

TEST_F(ShareServerTest, ShutdownClosesTheSessionWithItsReason) {
  auto s = Open();
  ASSERT_TRUE(s);
  // An answered request proves that the session is up and its shutdown hook registered before the
  // app is stopped.
  EXPECT_TRUE(Ask(*s, Req("shares")).head.error.empty());
  // Cancels the program's context, on which the session sends its close and only then ends its
  // reads. In the other order the pipe would drop with no code or reason for the checks below to
  // find.
  StopApp();
  ASSERT_TRUE(s->Ended());
  auto close = s->ws().PeerClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, runtime::kCloseGoingAway);
  EXPECT_EQ(close->reason, "shutdown");
}

}  // namespace
}  // namespace vumo::app::shares
