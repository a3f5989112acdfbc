// The opener's side of share sessions against an owner the test plays: the
// rules of an opening, one opening for many callers, its deadline and the
// relay's notices, requests that time out or whose session breaks, and the
// remote calls' own checks and slots.

#include "app/shares/client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/shares/remote.hpp"
#include "app/shares/test_sessions.hpp"

namespace vumo::app::shares {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using runtime::testing::Slot;
using Request = testing::FarMessage<protocol::shareRequest>;
using OwnerEnd = testing::FarEnd<protocol::shareRequest>;

class ShareClientTest : public testing::ShareSessionTest {
 protected:
  // The session times stay at their defaults, and the tests below count on them: 25 s for an
  // opening and 30 s for a request.
  void SetUp() override {
    ShareSessionTest::SetUp();
    StartWith({}, times_);
  }

  // The owner's end of the nth session opened, by a listing it has answered.
  std::unique_ptr<OwnerEnd> OpenedByListing(std::size_t n) {
    // The listing is started first because the call is what makes the opener send its share_open.
    // Only then is there an nth opening for Answer to take.
    Slot<Result<std::vector<protocol::RemoteShare>>> listed;
    Go(listed, RemoteShares(*app_, peer().id()));
    auto owner = Answer(n);
    // Failures come back as null, since gtest's ASSERT_ macros cannot be used in a function that
    // returns a value. Callers have to check the pointer before using it.
    if (!owner) return nullptr;
    auto r = owner->Next();
    if (!r) return nullptr;
    EXPECT_TRUE(owner->Send(ReplyTo(*r)).ok());
    // Waiting for the result here means the session is open and idle when its owner's end is
    // handed back, with request id 1 already used.
    EXPECT_TRUE(listed.Get().ok());
    return owner;
  }

  SessionTimes times_;
};

TEST_F(ShareClientTest, TheOpeningFollowsItsRules) {
  struct Case {
    std::string what;
    std::function<void()> before;  // after the peer is online with "share"
    std::function<void()> owner;   // plays the owner, if it is reached
    std::string code;              // empty: the call succeeds
    bool sends_open;
  };
  // Builds the owner's part for a salt of the given bytes. The length decides what it expects: 16
  // and 64 bytes lie within the bounds and get a request, while 15 and 65 lie just outside and see
  // the pipe end.
  auto salt = [this](Bytes b) {
    // The salt is captured by copy because the returned function runs from the table, long after
    // this call's parameter is gone.
    return [this, b] {
      auto owner = Answer(1, b);
      // A failed ASSERT_ in here leaves only this function. The loop that called it goes on to its
      // own checks.
      ASSERT_TRUE(owner);
      if (b.size() < kMinSessionSalt || b.size() > kMaxSessionSalt) {
        // Refused: the opener drops the pipe.
        EXPECT_TRUE(owner->Ended());
        return;
      }
      auto req = owner->Next();
      ASSERT_TRUE(req);
      EXPECT_EQ(req->head.op, "shares");
      // Request ids count from 1 in each session, and each row of the table opens its own.
      EXPECT_EQ(req->head.id, 1u);
      protocol::shareResponse r = ReplyTo(*req);
      r.shares = {{"s1", "Photos", true}};
      ASSERT_TRUE(owner->Send(r).ok());
    };
  };
  // The text has 32 characters, a length that would do for a salt, so the refusal comes from the
  // frame being text and not from its size.
  auto text_salt = [this] {
    NthOpen(1);
    runtime::WsConnPtr ws = pipes_->TakeFar();
    ASSERT_TRUE(ws);
    EXPECT_TRUE(Block(ws->WriteText(Context::Background(), std::string(32, 'a'))).ok());
  };
  const Case cases[] = {
      {"16 salt bytes", nullptr, salt(Bytes(16, 1)), "", true},
      {"64 salt bytes", nullptr, salt(Bytes(64, 1)), "", true},
      {"15 salt bytes", nullptr, salt(Bytes(15, 1)), "share_unreachable", true},
      {"65 salt bytes", nullptr, salt(Bytes(65, 1)), "share_unreachable", true},
      {"the salt as text", nullptr, text_salt, "share_unreachable", true},
      {"offline",
       [this] {
         // The peer was online with "share" a moment before, so this presence message alone is
         // what makes the call fail before a share_open is sent.
         app_->dispatch(peertest::PresenceOf({{peer().id(), false}}));
       },
       nullptr, "vumo_offline", false},
      {"share_open not sent", [this] { relay_->FailSends(true); }, nullptr, "share_unreachable", true},
      {"no pipe: quota", [this] { pipes_->Refuse("quota_exceeded"); }, nullptr, "quota_exceeded", true},
      {"no pipe", [this] { pipes_->Refuse("relay_unreachable"); }, nullptr, "share_unreachable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The relay's record and both failure switches outlive a row. Without these resets NthOpen(1)
    // and Opens() would count earlier openings, and a later row would still meet the failure set
    // by an earlier one.
    relay_->Clear();
    relay_->FailSends(false);
    pipes_->Refuse("");
    ASSERT_TRUE(app_->vumos().Add(peer().card).ok());
    // Needed in each pass, because the offline row leaves the peer marked as gone.
    Online({"share"});
    if (c.before) c.before();
    Slot<Result<std::vector<protocol::RemoteShare>>> got;
    // The call runs beside the test instead of blocking it, since the test must still play the
    // owner for the call to end.
    Go(got, RemoteShares(*app_, peer().id()));
    if (c.owner) c.owner();
    // Moving the clock covers rows that end by a wait running out as well as those that fail at
    // once.
    ASSERT_TRUE(AdvanceUntil(got));
    Result<std::vector<protocol::RemoteShare>> r = got.Get();
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, (std::vector<protocol::RemoteShare>{{"s1", "Photos", true}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.code);
    }
    // A share_open whose sending fails still counts here: that row expects one attempt on record.
    EXPECT_EQ(Opens(), c.sends_open ? 1u : 0u);
    // Without this the 64 byte row would reuse the session of the 16 byte row, and its owner would
    // wait for an opening that never comes.
    closeShareSessions(*app_, peer().id());
  }
}

TEST_F(ShareClientTest, APendingDeviceIsNotOpened) {
  peertest::Peer guest = peertest::Peer::New("Guest");
  ASSERT_TRUE(app_->vumos().AddPending(guest.card).ok());
  app_->dispatch(peertest::PresenceOf({{guest.id(), true}}));
  // The hello gives the guest the "share" capability and the presence before it puts it online, so
  // being merely pending is what is left to refuse it.
  app_->dispatch(guest.SealedHello(me_, {"share"}, false));
  ASSERT_TRUE(app_->vumoHas(guest.id(), "share"));
  // Blocking is fine here, as the call has to fail without a word from the owner.
  Result<std::vector<protocol::RemoteShare>> r = Block(RemoteShares(*app_, guest.id()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "vumo_unknown");
  EXPECT_TRUE(relay_->SentOf("share_open").empty());
}

TEST_F(ShareClientTest, AShareOpenCarriesItsSessionIdAndSalt) {
  Online({"share", "share_stream"});
  Slot<Result<shareAnswer>> got;
  protocol::shareRequest req;
  req.op = "range";
  Go(got, askShareKind(*app_, peer().id(), true, Bytes{1, 2, 3}, 60s, 30s, req));
  protocol::ShareOpen open = NthOpen(1);
  // The id is 16 bytes written as 32 lower-case hex digits. The same string names the pipe below,
  // which is how both ends come to the same one.
  EXPECT_EQ(open.session_id.size(), 32u);
  EXPECT_EQ(open.session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(open.salt.size(), 32u);
  EXPECT_TRUE(open.stream);
  ASSERT_TRUE(pipes_->WaitCalls(1));
  auto call = pipes_->Calls().front();
  EXPECT_EQ(call.pipe_id, open.session_id);
  EXPECT_EQ(call.device, peer().id());
  EXPECT_EQ(call.role, "send");
  EXPECT_TRUE(call.stream);
  auto ws = pipes_->TakeFar();
  ASSERT_TRUE(ws);
  // The owner's side is built by hand here. Its salt goes out as the first binary message, and the
  // keys need both salts, the opener's from share_open and this one, so no request can be read
  // before this step.
  const Bytes owner_salt(32, 7);
  ASSERT_TRUE(Block(ws->WriteBinary(Context::Background(), owner_salt)).ok());
  OwnerEnd owner(io_.executor(), ws, PeerKeys(open.salt, owner_salt));
  auto r = owner.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.op, "range");
  // The body travels beside the JSON head and has to arrive byte for byte, in the request as in
  // the answer.
  EXPECT_EQ(r->body, (Bytes{1, 2, 3}));
  protocol::shareResponse head = ReplyTo(*r);
  head.size = 10;
  ASSERT_TRUE(owner.Send(head, Bytes{9, 9}).ok());
  auto answer = got.Get();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->head.size, 10);
  EXPECT_EQ(answer->body, (Bytes{9, 9}));
  // A new stream session needs the owner's "share_stream".
  closeShareSessions(*app_, peer().id());
  // This hello replaces the earlier capabilities, so "share_stream" is no longer among them.
  Online({"share"});
  Slot<Result<shareAnswer>> again;
  Go(again, askShareKind(*app_, peer().id(), true, Bytes{}, 60s, 30s, req));
  Result<shareAnswer> refused = again.Get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "share_unsupported");
  // Still the one opening from before: the refusal came before a second share_open was sent.
  EXPECT_EQ(Opens(), 1u);
}

TEST_F(ShareClientTest, CallersAtOnceShareOneOpening) {
  Online({"share"});
  Slot<Result<std::vector<protocol::RemoteShare>>> a, b;
  Go(a, RemoteShares(*app_, peer().id()));
  Go(b, RemoteShares(*app_, peer().id()));
  auto owner = Answer(1);
  ASSERT_TRUE(owner);
  // A set, because either caller's request may come first. Only the ids 1 and 2 are certain, not
  // who holds which.
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = owner->Next();
    ASSERT_TRUE(r);
    ids.insert(r->head.id);
    ASSERT_TRUE(owner->Send(ReplyTo(*r)).ok());
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
  EXPECT_TRUE(a.Get().ok());
  EXPECT_TRUE(b.Get().ok());
  EXPECT_EQ(Opens(), 1u);
  // And later calls use the same session.
  Slot<Result<std::vector<protocol::RemoteShare>>> c;
  Go(c, RemoteShares(*app_, peer().id()));
  auto r = owner->Next();
  ASSERT_TRUE(r);
  // The id carries on from the two earlier requests, which shows that the session was kept and not
  // replaced.
  EXPECT_EQ(r->head.id, 3u);
  ASSERT_TRUE(owner->Send(ReplyTo(*r)).ok());
  EXPECT_TRUE(c.Get().ok());
  EXPECT_EQ(Opens(), 1u);
}

TEST_F(ShareClientTest, AnOwnerThatNeverAnswersIsUnreachableAfterItsDeadline) {
  Online({"share"});
  // The opening can stall in two places: the pipe is joined but no salt follows, or the pipe
  // itself never gets a partner. One deadline has to cover both.
  for (bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "no pipe partner" : "no salt");
    relay_->Clear();
    pipes_->Park(parked);
    Slot<Result<std::vector<protocol::RemoteShare>>> got;
    Go(got, RemoteShares(*app_, peer().id()));
    // The share_open must be out before the clock moves, or the steps below would not be counted
    // from the opening.
    NthOpen(1);
    // The far end is held to the end of the pass, so that the opener has a partner that is silent
    // and not one that has left.
    runtime::WsConnPtr far = parked ? nullptr : pipes_->TakeFar();
    // Nothing before the 25 s...
    for (int i = 0; i < 249; ++i) {
      // The 249 steps of 100 ms make 24.9 s. The short real wait in each step gives the call time
      // to end too early, if it is going to.
      ASSERT_FALSE(got.WaitFor(2ms));
      clock_.Advance(100ms);
    }
    EXPECT_FALSE(got.WaitFor(50ms));
    // ...and then at once.
    clock_.Advance(200ms);
    // The last step takes the clock to 25.1 s, just past the deadline.
    Result<std::vector<protocol::RemoteShare>> r = got.Get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "share_unreachable");
  }
}

TEST_F(ShareClientTest, TheRelaysNoticesEndTheOpeningAtOnce) {
  Online({"share"});
  // With the pipe parked, no partner and no pipe error can end the opening before the notice does.
  pipes_->Park(true);
  struct Case {
    std::string what;
    // The notice is made from the share_open just sent, because an undeliverable message carries
    // the original body and so the session id in it.
    std::function<protocol::Envelope(const protocol::ShareOpen&)> notice;
    std::string code;
  } cases[] = {
      {"undeliverable",
       [this](const protocol::ShareOpen& open) {
         return peertest::FromRelay("undeliverable", json::ToJson(protocol::Undeliverable{
                                                         "share_open", peer().id(), json::ToJson(open)}));
       },
       "share_unreachable"},
      {"refused",
       [](const protocol::ShareOpen&) {
         // This notice names only the kind of message that was refused, with no session id. It
         // still has to end the opening that is waiting.
         return peertest::FromRelay("error", json::ToJson(protocol::ErrorBody{"refused", "share_open"}));
       },
       "relay_outdated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay_->Clear();
    // Puts the peer back online whatever the previous row's notice did to its presence.
    Online({"share"});
    Slot<Result<std::vector<protocol::RemoteShare>>> got;
    Go(got, RemoteShares(*app_, peer().id()));
    protocol::ShareOpen open = NthOpen(1);
    ASSERT_TRUE(pipes_->WaitCalls(1));
    // The clock stands still: only the notice can end the wait.
    app_->dispatch(c.notice(open));
    Result<std::vector<protocol::RemoteShare>> r = got.Get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
  }
}

TEST_F(ShareClientTest, ARequestWithoutReplyEndsTheSessionAndThoseOnItTryOnceMore) {
  Online({"share"});
  Slot<Result<std::vector<protocol::RemoteShare>>> a;
  Go(a, RemoteShares(*app_, peer().id()));
  auto first = Answer(1);
  ASSERT_TRUE(first);
  // The request is read and left unanswered, so its 30 s run while the session itself is healthy.
  ASSERT_TRUE(first->Next());
  // The fetch starts 10 s after the listing. When the listing runs out of time, the fetch has used
  // only about 20 s of its own.
  clock_.Advance(10s);
  Slot<Result<std::int64_t>> b;
  Go(b, RemoteFetch(*app_, peer().id(), "s1", {"Photos"}));
  auto fetch = first->Next();
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->head.op, "fetch");
  EXPECT_EQ(fetch->head.paths, std::vector<std::string>{"Photos"});
  // The first request's 30 s pass: it fails, and its session closes.
  clock_.Advance(19900ms);
  // The clock stands at 10 s + 19.9 s = 29.9 s, so the listing must still be waiting. The next 200
  // ms take it to 30.1 s.
  EXPECT_FALSE(a.WaitFor(50ms));
  clock_.Advance(200ms);
  Result<std::vector<protocol::RemoteShare>> r = a.Get();
  ASSERT_FALSE(r.ok());
  // The request that timed out fails for good. Only the fetch, which merely shared its session, is
  // sent again.
  EXPECT_EQ(r.error().code(), "share_unreachable");
  ASSERT_TRUE(first->Ended());
  // The fetch goes again on a new session, under the same fetch id.
  auto second = Answer(2);
  ASSERT_TRUE(second);
  auto retried = second->Next();
  ASSERT_TRUE(retried);
  // The fetch id belongs to the call and survives the change of session, so the owner sees the
  // same fetch again. The request id belongs to the session and starts over at 1.
  EXPECT_EQ(retried->head.fetch_id, fetch->head.fetch_id);
  EXPECT_EQ(retried->head.id, 1u);
  protocol::shareResponse head = ReplyTo(*retried);
  head.queued = 3;
  ASSERT_TRUE(second->Send(head).ok());
  Result<std::int64_t> n = b.Get();
  ASSERT_TRUE(n.ok()) << n.error().text();
  // The call's result is the number of queued files taken from the owner's reply.
  EXPECT_EQ(*n, 3);
}

TEST_F(ShareClientTest, ABrokenSessionIsReplacedOnceThenGivenUp) {
  Online({"share"});
  auto first = OpenedByListing(1);
  ASSERT_TRUE(first);
  // The pipe breaks between two calls: the next call gets a new session.
  first->ws().CloseNow();
  // The helper checks that its listing succeeds, so the caller of the second listing notices
  // nothing of the broken pipe.
  auto second = OpenedByListing(2);
  ASSERT_TRUE(second);
  // Breaking under a request: one more session, then no more.
  Slot<Result<std::vector<protocol::RemoteShare>>> c;
  Go(c, RemoteShares(*app_, peer().id()));
  // Reading the request first makes sure that it is under way when the pipe breaks. Otherwise this
  // would be the break between two calls once more.
  ASSERT_TRUE(second->Next());
  second->ws().CloseNow();
  auto third = Answer(3);
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->Next());
  // This breaks the one retry, so the call has to end here and must not open a fourth session.
  third->ws().CloseNow();
  Result<std::vector<protocol::RemoteShare>> r = c.Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "share_unreachable");
  // The three are the first session, its replacement for the second listing, and the single retry
  // of the third call.
  EXPECT_EQ(Opens(), 3u);
}

TEST_F(ShareClientTest, LocalChecksSendNothing) {
  Online({"share"});
  // Receiving is switched off for the "files refused" row. The rows with no paths and with 1001
  // paths still expect share_request_invalid, so the number of paths is checked before this
  // setting.
  ASSERT_TRUE(app_->vumos().SetReceive(peer().id(), false).ok());
  struct Case {
    std::string what;
    std::function<Status()> call;
    std::string code;
  };
  // The calls return results of different types. Reducing each to a Status lets one table hold
  // them.
  auto status = [](auto r) -> Status { return r.ok() ? Status(Ok()) : Status(r.error()); };
  const std::string dev = peer().id();
  // The searches are measured in letters and not in bytes: "é" with two blanks takes four bytes in
  // UTF-8, yet counts as a single letter and is refused like "a". The calls can block because they
  // end without an answer from the owner.
  const Case cases[] = {
      {"sort word", [&] { return status(Block(RemoteList(*app_, dev, "s1", "", 0, "name"))); },
       "share_request_invalid"},
      {"one letter", [&] { return status(Block(RemoteSearchPage(*app_, dev, "s1", "", "a", 0, 10))); },
       "share_request_invalid"},
      {"an accent and blanks",
       [&] { return status(Block(RemoteSearchPage(*app_, dev, "s1", "", "é  ", 0, 10))); },
       "share_request_invalid"},
      {"201 bytes",
       [&] { return status(Block(RemoteSearchPage(*app_, dev, "s1", "", std::string(201, 'x'), 0, 10))); },
       "share_request_invalid"},
      {"all shares, one letter", [&] { return status(Block(RemoteSearchAll(*app_, dev, "a", 10))); },
       "share_request_invalid"},
      {"no paths", [&] { return status(Block(RemoteFetch(*app_, dev, "s1", {}))); }, "share_request_invalid"},
      {"1001 paths",
       [&] { return status(Block(RemoteFetch(*app_, dev, "s1", std::vector<std::string>(1001, "a")))); },
       "share_request_invalid"},
      {"files refused", [&] { return status(Block(RemoteFetch(*app_, dev, "s1", {"a"}))); },
       "vumo_receive_off_local"},
      {"image kind",
       [&] { return status(Block(RemoteImage(*app_, Context::Background(), dev, "s1", "a", "big"))); },
       "share_request_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = c.call();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), c.code);
  }
  // An owner without "search" is told apart (after the wait for its hello).
  Slot<Result<protocol::SearchResult>> search;
  // Unlike the rows above, this call waits for a while before it fails, so it runs beside the test
  // while the clock is moved.
  Go(search, RemoteSearchPage(*app_, dev, "s1", "", "plage", 0, 10));
  ASSERT_TRUE(AdvanceUntil(search));
  Result<protocol::SearchResult> r = search.Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "share_search_unsupported");
  // Counts over the whole test: neither the table's calls nor the search sent a share_open.
  EXPECT_EQ(Opens(), 0u);
}

// Hits named by their index.
protocol::SearchResult Hits(int n, std::int64_t total) {
  // The total is given apart from the number of entries, so a result can pose as one page of a
  // longer list: Hits(50, 250) holds 50 of 250.
  protocol::SearchResult r;
  for (int i = 0; i < n; ++i) r.entries.push_back({std::to_string(i), false, 1, 1, false, false, ""});
  r.total = total;
  return r;
}

TEST_F(ShareClientTest, ASearchAnsweredWholeIsPagedHere) {
  Online({"share", "search"});
  std::unique_ptr<OwnerEnd> owner;
  struct Case {
    // A whole answer is known by having as many entries as its total. With 250 of 250, offset 100
    // and limit 50 give entries 100 to 149 and next 150; offset 240 gives the last ten, and next
    // is 0 because nothing follows. With 50 of 250 the owner has paged already, so cutting again
    // at offset 50 would lose the page.
    std::int64_t offset, limit;
    protocol::SearchResult answer;
    std::string first;
    std::size_t count;
    std::int64_t next;
  } cases[] = {
      {100, 50, Hits(250, 250), "100", 50, 150},  // whole: paged here
      {240, 50, Hits(250, 250), "240", 10, 0},
      {-5, 500, Hits(250, 250), "0", 250, 0},  // all fit the limit: as they came
      {300, 10, Hits(250, 250), "", 0, 0},     // beyond the end
      {50, 50, Hits(50, 250), "0", 50, 0},     // a page already: as it came
  };
  bool first_call = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    Slot<Result<protocol::SearchResult>> got;
    Go(got, RemoteSearchPage(*app_, peer().id(), "s1", "Photos", "plage été", c.offset, c.limit));
    // Only the first search opens a session. The later rows are answered on the same one, which is
    // why the owner lives outside the loop.
    if (first_call) owner = Answer(1);
    first_call = false;
    ASSERT_TRUE(owner);
    auto req = owner->Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->head.op, "search");
    EXPECT_EQ(req->head.query, "plage été");
    // A negative offset is raised to 0 before it is sent, so the row with -5 asks for 0.
    EXPECT_EQ(req->head.offset, std::max<std::int64_t>(c.offset, 0));
    protocol::shareResponse head = ReplyTo(*req);
    head.search = c.answer;
    ASSERT_TRUE(owner->Send(head).ok());
    Result<protocol::SearchResult> r = got.Get();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->entries.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(r->entries.front().name, c.first);
    }
    EXPECT_EQ(r->total, 250);
    EXPECT_EQ(r->next, c.next);
  }
  // A reply without a result: the owner cannot search.
  Slot<Result<protocol::SearchResult>> none;
  Go(none, RemoteSearchPage(*app_, peer().id(), "s1", "", "plage", 0, 10));
  auto req = owner->Next();
  ASSERT_TRUE(req);
  ASSERT_TRUE(owner->Send(ReplyTo(*req)).ok());
  ASSERT_FALSE(none.Get().ok());
}

TEST_F(ShareClientTest, SearchingAllSharesTakesTheFirst24FourAtATime) {
  Online({"share", "search"});
  std::unique_ptr<OwnerEnd> owner;
  for (bool all_fail : {false, true}) {
    SCOPED_TRACE(all_fail ? "every search fails" : "some hit");
    Slot<Result<std::vector<SearchGroup>>> got;
    Go(got, RemoteSearchAll(*app_, peer().id(), "plage", 20));
    // The second pass runs on the session of the first, so no new opening is awaited.
    if (!owner) owner = Answer(1);
    ASSERT_TRUE(owner);
    auto shares = owner->Next();
    ASSERT_TRUE(shares);
    EXPECT_EQ(shares->head.op, "shares");
    protocol::shareResponse head = ReplyTo(*shares);
    for (int i = 0; i < 30; ++i)
      head.shares.push_back({"s" + std::to_string(i), "Share " + std::to_string(i), false});
    ASSERT_TRUE(owner->Send(head).ok());
    std::set<std::string> searched;
    // Six rounds of four make the 24 searches.
    for (int answered = 0; answered < 24; answered += 4) {
      // The four requests are collected before one is answered, which shows that they are out at
      // the same time.
      std::vector<Request> batch;
      for (int i = 0; i < 4; ++i) {
        auto r = owner->Next();
        ASSERT_TRUE(r);
        batch.push_back(std::move(*r));
      }
      // No fifth while four are out.
      EXPECT_FALSE(owner->Next(100ms));
      for (const Request& r : batch) {
        EXPECT_EQ(r.head.op, "search");
        EXPECT_EQ(r.head.path, "");
        EXPECT_EQ(r.head.limit, 20);
        searched.insert(r.head.share);
        protocol::shareResponse reply = ReplyTo(r);
        const int index = std::stoi(r.head.share.substr(1));
        if (all_fail) {
          // Only share s0 fails with share_entry_missing. The check after the loop can thus tell
          // that the first share's error is the one reported, whichever reply came last.
          reply.error = index == 0 ? "share_entry_missing" : "share_denied";
        } else {
          // Shares with an even index get two hits and the odd ones none, to see the empty ones
          // left out of the result.
          reply.search = Hits(index % 2 == 0 ? 2 : 0, index % 2 == 0 ? 2 : 0);
        }
        ASSERT_TRUE(owner->Send(reply).ok());
      }
    }
    // With the 24 answered, the six shares left over must not be searched.
    EXPECT_FALSE(owner->Next(100ms));
    EXPECT_EQ(searched.size(), 24u);
    EXPECT_FALSE(searched.count("s24"));
    Result<std::vector<SearchGroup>> r = got.Get();
    if (all_fail) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), "share_entry_missing");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Of s0 to s23 the twelve even ones had hits. They come back in the order of the listing, so
    // entry 3 is s6.
    ASSERT_EQ(r->size(), 12u);
    for (std::size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ((*r)[i].share, "s" + std::to_string(2 * i));
      EXPECT_EQ((*r)[i].name, "Share " + std::to_string(2 * i));
      EXPECT_EQ((*r)[i].total, 2);
    }
  }
}

TEST_F(ShareClientTest, AFifthPictureWaitsForASlot) {
  Online({"share"});
  // Each slot sits behind its own pointer, because the vector moves its elements as it grows while
  // calls already started still have to deliver into their slots.
  std::vector<std::unique_ptr<Slot<Result<Bytes>>>> got;
  for (int i = 0; i < 5; ++i) {
    got.push_back(std::make_unique<Slot<Result<Bytes>>>());
    Go(*got.back(), RemoteImage(*app_, Context::Background(), peer().id(), "s1",
                                "a" + std::to_string(i) + ".jpg", "thumb"));
  }
  auto owner = Answer(1);
  ASSERT_TRUE(owner);
  std::vector<Request> out;
  for (int i = 0; i < 4; ++i) {
    auto r = owner->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.op, "image");
    EXPECT_EQ(r->head.kind, "thumb");
    out.push_back(std::move(*r));
  }
  // The fifth request must stay back while four are unanswered, although the session could carry
  // it.
  EXPECT_FALSE(owner->Next(200ms));
  // One answered (with no bytes): the fifth goes out.
  ASSERT_TRUE(owner->Send(ReplyTo(out[0])).ok());
  auto fifth = owner->Next();
  ASSERT_TRUE(fifth);
  for (const Request& r : {out[1], out[2], out[3], *fifth})
    ASSERT_TRUE(owner->Send(ReplyTo(r), Bytes{0xff, 0xd8}).ok());
  int images = 0, empty = 0;
  // The order in which the five calls reach the owner is not fixed, so the results are counted and
  // not matched to their callers.
  for (auto& g : got) {
    Result<Bytes> r = g->Get();
    if (r.ok()) {
      EXPECT_EQ(*r, (Bytes{0xff, 0xd8}));
      ++images;
    } else {
      // An answer without an error but also without bytes is no picture, and the caller gets an
      // error of its own for it.
      EXPECT_EQ(r.error().code(), "image_unsupported");
      ++empty;
    }
  }
  EXPECT_EQ(images, 4);
  EXPECT_EQ(empty, 1);
  // A caller whose context has ended gets no slot.
  Context ended = Context::Root();
  ended.Cancel(Error("gone"));
  Result<Bytes> late = Block(RemoteImage(*app_, ended, peer().id(), "s1", "a.jpg", "thumb"));
  ASSERT_FALSE(late.ok());
  // The error is the one the context was cancelled with, passed on unchanged.
  EXPECT_EQ(late.error().code(), "gone");
  // The four slots are free again, so neither the picture without bytes nor the cancelled call has
  // kept one.
  EXPECT_EQ(app_->remoteImages().available(), 4u);
}

TEST_F(ShareClientTest, ARequestTooLargeForTheStreamLeavesTheSessionAsItIs) {
  Online({"share"});
  auto owner = OpenedByListing(1);
  ASSERT_TRUE(owner);
  // 1,000 paths of 12,000 bytes: more than a session message may hold.
  Slot<Result<std::int64_t>> too_big;
  // The 1,000 paths pass the check on their number, which refuses 1,001. It is their 12,000,000
  // bytes that stop the message.
  Go(too_big, RemoteFetch(*app_, peer().id(), "s1", std::vector<std::string>(1000, std::string(12000, 'p'))));
  ASSERT_TRUE(AdvanceUntil(too_big));
  Result<std::int64_t> big = too_big.Get();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code(), "session_message_too_big");
  Slot<Result<std::vector<protocol::RemoteShare>>> b;
  Go(b, RemoteShares(*app_, peer().id()));
  auto next = owner->Next();
  ASSERT_TRUE(next);
  // The listing is the next thing the owner reads, so nothing of the oversized fetch reached it.
  EXPECT_EQ(next->head.op, "shares");
  ASSERT_TRUE(owner->Send(ReplyTo(*next)).ok());
  EXPECT_TRUE(b.Get().ok());
  // The failure belongs to that one request: the session was neither closed nor opened anew.
  EXPECT_EQ(Opens(), 1u);
}

TEST_F(ShareClientTest, ForgettingTheDeviceClosesItsSessions) {
  Online({"share"});
  auto owner = OpenedByListing(1);
  ASSERT_TRUE(owner);
  Status forgot = Block(app_->ForgetVumo(peer().id()));
  ASSERT_TRUE(forgot.ok()) << forgot.error().text();
  // The end has to be seen before the close code is read, as the code arrives with the peer's
  // close.
  ASSERT_TRUE(owner->Ended());
  auto close = owner->ws().PeerClose();
  ASSERT_TRUE(close);
  // A normal close tells the owner that the session was ended on purpose and did not break.
  EXPECT_EQ(close->code, runtime::kCloseNormal);
}

}  // namespace
}  // namespace vumo::app::shares
