/*
 * Feeds hand-built envelopes to App::dispatch, and calls a few session methods directly, then
 * reads the outcome from the job store, the waiters' boxes, the log and the fakes. The fakes write
 * into one shared, ordered list of notes, while the relay fake keeps what was sent. Work that
 * dispatch does inline can be asserted as soon as it returns; work it spawns has to be awaited
 * with WaitFor, WaitSent or Eventually. Set-up that spawns work must therefore have settled before
 * a test clears the notes or the sent envelopes, or late entries spoil exact comparisons.
 */
#include <gtest/gtest.h>

#include "app/core/peer_fixture.hpp"
#include "protocol/share.hpp"
#include "protocol/transfer.hpp"
#include "runtime/testing.hpp"

namespace vumo::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using peertest::FromRelay;
using peertest::Peer;
using peertest::PresenceOf;

// Reads a body as T for comparison. A body that does not decode marks the test as failed but does
// not stop it, so the caller still gets a value to compare.
template <json::Record T>
T As(const json::Value& v) {
  T out{};
  EXPECT_TRUE(json::FromJson(v, out).ok());
  return out;
}

class DispatchTest : public peertest::PeerAppTest {
 protected:
  // Records the envelopes that the own-task rows hand over.
  void RecordOwnTasks(Wiring& w) {
    // The captures live in the closure and not in the coroutine's frame. RunEnvelopeTask takes the
    // function by value and awaits it, which keeps them alive until the body is done; the name is
    // a string literal and outlives both.
    auto rec = [this](const char* name) {
      return [this, name](App&, protocol::Envelope env) -> asio::awaitable<void> {
        notes_.Add(std::string(name) + " " + env.from);
        co_return;
      };
    };
    w.receive_offer = rec("offer");
    w.receive_batch_offer = rec("batch offer");
    w.serve_share_open = rec("share open");
    // Unlike the three above, this hook is a plain call made inside routeError, so its note is
    // there when dispatch returns.
    w.fail_share_openings = [this](App&, const Error& e) { notes_.Add("fail share openings " + e.code()); };
  }
  // Everything that reached a fake, in order, once the tasks have run.
  std::vector<std::string> SettledNotes() {
    // That something did not happen cannot be waited for, so a fixed pause gives spawned tasks the
    // time to leave their notes.
    std::this_thread::sleep_for(30ms);
    return notes_.Get();
  }
};

// The four notice types belong to the relay alone; with a sender on them they must leave no trace
// in state, waiters, notes, sent envelopes or log.
TEST_F(DispatchTest, RelayNoticesWithASenderAreDropped) {
  StartApp([this](Wiring& w) { RecordOwnTasks(w); });
  Peer b = Linked("B");
  Peer c = Linked("C");
  // The forging device is linked, so the drop comes from the presence of a sender and not from the
  // sender being unknown.
  Peer mallory = Linked("Mallory");
  auto offer = app_->registerWaiter("t1", b.id());
  app_->dispatch(PresenceOf({{b.id(), true}}));
  // The report sets off an invitation task and a hello. Both have to arrive before the clearing
  // below, otherwise they would show up in the checks for empty notes and empty sends.
  ASSERT_TRUE(notes_.WaitFor("invites online " + b.id()));
  ASSERT_TRUE(relay_->WaitSent("hello", b.id()));
  notes_.Clear();
  relay_->Clear();

  auto forged = [&](std::string type, json::Value body) {
    protocol::Envelope e = FromRelay(std::move(type), std::move(body));
    e.from = mallory.id();  // what the relay stamps on anything a device sends
    e.to = me_.id;
    return e;
  };
  // Each body would leave a mark if it were taken. The presence report would swap B and C, the
  // error would both reach the pair code waiter and set the wake flag, and the undeliverable offer
  // would mark B offline and land in the box for t1.
  const std::vector<protocol::Envelope> cases = {
      forged("presence", json::ToJson(protocol::Presence{{{c.id(), true}, {b.id(), false}}})),
      forged("error", json::ToJson(protocol::ErrorBody{"pair_codes_exhausted", "wake"})),
      forged("undeliverable",
             json::ToJson(protocol::Undeliverable{"offer", b.id(), json::ToJson(protocol::Offer{"t1"})})),
      forged("pair_opened", json::Value::object()),
  };
  for (const auto& e : cases) app_->dispatch(e);
  EXPECT_TRUE(app_->isOnline(b.id()));
  EXPECT_FALSE(app_->isOnline(c.id()));
  EXPECT_FALSE(app_->wakeUnsupported());
  EXPECT_EQ(offer->size(), 0u);
  EXPECT_EQ(SettledNotes(), std::vector<std::string>{});
  EXPECT_TRUE(relay_->Sent().empty());
  EXPECT_EQ(LogText().find("relay error"), std::string::npos);

  // From the relay itself, the same report counts.
  app_->dispatch(PresenceOf({{c.id(), true}}));
  EXPECT_TRUE(app_->isOnline(c.id()));
}

// A device envelope whose sender is empty stops before the row for its type is chosen, whether
// that row works inline or on a task.
TEST_F(DispatchTest, DeviceEnvelopesWithoutASenderAreDropped) {
  StartApp([this](Wiring& w) { RecordOwnTasks(w); });
  Peer b = Linked("B");
  // Bound to no device, this waiter would take an answer from whoever sent it, so an empty box
  // shows that the accept was dropped earlier, in dispatch.
  auto box = app_->registerWaiter("t1");
  protocol::Envelope hello = b.SealedHello(me_, {"batch"}, true);
  // Apart from the sender cleared below, these come from a linked device. The empty Watch is a
  // filler body: dispatch passes pairing and invitation envelopes on without decoding them.
  std::vector<protocol::Envelope> cases = {hello,
                                           b.FromHere("accept", me_.id, protocol::Accept{"t1", 0}),
                                           b.FromHere("offer", me_.id, protocol::Offer{"t2"}),
                                           b.FromHere("pair_request", me_.id, protocol::Watch{}),
                                           b.FromHere("invite_join", me_.id, protocol::Watch{}),
                                           b.FromHere("resume", me_.id, protocol::Resume{"", true})};
  for (auto& e : cases) {
    e.from.clear();
    app_->dispatch(e);
  }
  EXPECT_EQ(SettledNotes(), std::vector<std::string>{});
  EXPECT_FALSE(app_->hasFeatures(b.id()));
  EXPECT_EQ(box->size(), 0u);
}

// Answers are matched by the id in the body and, where the waiter names a device, by the sender as
// well. Here t1 and b1 are bound to B, while t9 is open to all.
TEST_F(DispatchTest, AnswersReachTheirWaiters) {
  StartApp();
  Peer b = Linked("B");
  Peer c = Linked("C");
  auto t1 = app_->registerWaiter("t1", b.id());
  auto batch = app_->registerWaiter("b1", b.id());
  auto any = app_->registerWaiter("t9");

  app_->dispatch(b.FromHere("accept", me_.id, protocol::Accept{"t1", 42}));
  app_->dispatch(b.FromHere("reject", me_.id, protocol::Reject{"t1", "busy"}));
  app_->dispatch(b.FromHere("accept", me_.id, protocol::Accept{"nobody", 0}));  // no waiter: dropped
  app_->dispatch(b.FromHere("batch_accept", me_.id, protocol::BatchAccept{"b1"}));
  // Another device's answer for B's transfer is not B's answer.
  app_->dispatch(c.FromHere("accept", me_.id, protocol::Accept{"t1", 0}));
  app_->dispatch(c.FromHere("accept", me_.id, protocol::Accept{"t9", 0}));

  // B's accept and reject are the two; C's accept for t1 went nowhere, although the id was right.
  ASSERT_EQ(t1->size(), 2u);
  // Answers come out in the order they arrived. Popping both also empties the box, which the
  // capacity check below relies on: five more accepts then leave exactly four.
  auto first = t1->TryPop();
  EXPECT_EQ(first->type, "accept");
  EXPECT_EQ(first->from, b.id());
  EXPECT_EQ(first->body, json::ToJson(protocol::Accept{"t1", 42})) << "the envelope as it arrived";
  EXPECT_EQ(t1->TryPop()->type, "reject");
  EXPECT_EQ(batch->size(), 1u);
  EXPECT_EQ(any->size(), 1u) << "a waiter bound to no device takes any sender";

  // Four places: the fifth answer is dropped.
  for (int i = 0; i < 5; ++i) app_->dispatch(b.FromHere("accept", me_.id, protocol::Accept{"t1", i}));
  EXPECT_EQ(t1->size(), 4u);
  // A body that does not decode routes to the empty id, which has no waiter.
  protocol::Envelope bad = b.FromHere("accept", me_.id, protocol::Watch{});
  bad.body = json::Value("x");
  app_->dispatch(bad);
  EXPECT_EQ(t1->size(), 4u);
}

// Walks the conditions of routeError, which are separate ifs and not a chain, so one error can
// reach several receivers.
TEST_F(DispatchTest, ErrorRouting) {
  // The expected notes are compared whole and in order. once_claims is the answer the one-time
  // exchange gives; when it is true, the pairing must not hear of the error.
  struct Case {
    std::string code, ref;
    bool once_claims;
    std::vector<std::string> notes;
    bool wake_unsupported;
  };
  // The first condition looks at the code or the ref: "quota" gets through by its ref pair_open,
  // and pair_codes_exhausted gets through even with the ref pair_join, which then also takes the
  // join branch, giving three notes. The wake row has to stay last, because nothing in the loop
  // resets the flag it sets and the rows before it expect false.
  const std::vector<Case> cases = {
      {"pair_codes_exhausted", "pair_open", false, {"pair code error"}, false},
      {"quota", "pair_open", false, {"pair code error"}, false},
      {"pair_codes_exhausted",
       "pair_join",
       false,
       {"pair code error", "once join error pair_codes_exhausted", "pairing error pair_codes_exhausted"},
       false},
      {"pair_code_unknown", "pair_join", true, {"once join error pair_code_unknown"}, false},
      {"nope", "share_open", false, {"fail share openings relay_outdated"}, false},
      {"nope", "other", false, {}, false},
      {"anything", "wake", false, {}, true},
  };
  StartApp([this](Wiring& w) { RecordOwnTasks(w); });
  for (const Case& c : cases) {
    notes_.Clear();
    once_->claims = c.once_claims;
    // The log grows over the whole test, so the search below is limited to the text this case
    // added.
    std::string before = LogText();
    app_->dispatch(FromRelay("error", json::ToJson(protocol::ErrorBody{c.code, c.ref})));
    // No wait is needed, since routeError calls these receivers directly.
    EXPECT_EQ(notes_.Get(), c.notes) << c.code << " " << c.ref;
    EXPECT_EQ(app_->wakeUnsupported(), c.wake_unsupported) << c.code << " " << c.ref;
    EXPECT_NE(LogText().substr(before.size()).find("msg=\"relay error\" code=" + c.code + " ref=" + c.ref),
              std::string::npos);
  }
}

// An undeliverable notice marks the device offline and then wakes whoever waits on the envelope
// that came back. The id is taken from the returned body inside the notice.
TEST_F(DispatchTest, Undeliverable) {
  StartApp();
  Peer b = Linked("B");
  auto offer = app_->registerWaiter("t1", b.id());
  auto batch = app_->registerWaiter("b1", b.id());
  auto share = app_->registerWaiter("s1", b.id());
  // B is online and has said hello.
  app_->dispatch(PresenceOf({{b.id(), true}}));
  // This gives B features to lose; the check below shows that the notice leaves them alone, unlike
  // a presence report that says offline.
  app_->dispatch(b.SealedHello(me_, {"batch", "sealed_ctrl"}, false));

  // Builds a notice that an envelope of this type, sent to B, came back with its body.
  auto notice = [&](std::string type, json::Value body) {
    return FromRelay("undeliverable",
                     json::ToJson(protocol::Undeliverable{std::move(type), b.id(), std::move(body)}));
  };
  app_->dispatch(notice("offer", json::ToJson(protocol::Offer{"t1"})));
  EXPECT_FALSE(app_->isOnline(b.id()));
  EXPECT_TRUE(app_->vumoHas(b.id(), "batch")) << "only the online flag flips";
  ASSERT_EQ(offer->size(), 1u);
  // The waiter receives the notice itself, not the offer inside it. The inner offer serves only to
  // find the id, so the waiter can tell a failed delivery from an answer by the type.
  protocol::Envelope got = *offer->TryPop();
  EXPECT_EQ(got.type, "undeliverable");
  EXPECT_EQ(got.body, notice("offer", json::ToJson(protocol::Offer{"t1"})).body);

  // B is already offline by now, which does not keep later notices from being routed.
  app_->dispatch(notice("batch_offer", json::ToJson(protocol::BatchOffer{"b1"})));
  EXPECT_EQ(batch->size(), 1u);
  app_->dispatch(notice("share_open", json::ToJson(protocol::ShareOpen{"s1"})));
  EXPECT_EQ(share->size(), 1u);

  // The invitation task started by the presence report must have left its note before the
  // clearing, or it could turn up in the exact list below.
  ASSERT_TRUE(notes_.WaitFor("invites online " + b.id()));
  notes_.Clear();
  // The one-time exchange is asked first. It does not claim pair_done, so the pairing gets the
  // error; it claims pair_confirm, so the pairing stays silent. A returned hello has no row of its
  // own and adds no note, which leaves three in all.
  app_->dispatch(notice("pair_done", json::Value::object()));
  once_->claims = true;
  app_->dispatch(notice("pair_confirm", json::Value::object()));
  app_->dispatch(notice("hello", json::Value::object()));
  EXPECT_EQ(notes_.Get(),
            (std::vector<std::string>{"once undeliverable " + b.id(), "pairing error pair_vumo_offline",
                                      "once undeliverable " + b.id()}));
  // A notice that does not decode changes nothing.
  app_->dispatch(PresenceOf({{b.id(), true}}));
  // B was put back online just before, so that a changed flag would show.
  app_->dispatch(FromRelay("undeliverable", json::Value("garbage")));
  EXPECT_TRUE(app_->isOnline(b.id()));
}

// Being in the device book is not enough to make this device dial: pending and invited entries are
// refused like a stranger.
TEST_F(DispatchTest, OnlyLinkedDevicesMayAskToJoinTheDirectLink) {
  StartApp();
  Peer linked = Linked("L");
  Peer pending = Peer::New("P");
  ASSERT_TRUE(app_->vumos().AddPending(pending.card).ok());
  Peer invited = Peer::New("I");
  ASSERT_TRUE(app_->vumos().AddInvited(invited.card).ok());
  Peer stranger = Peer::New("S");
  // The linked device goes last, so that waiting for its note also gives the three before it their
  // chance to leave one.
  for (const Peer* p : {&stranger, &pending, &invited, &linked}) {
    app_->dispatch(p->FromHere("resume", me_.id, protocol::Resume{"", true}));
  }
  ASSERT_TRUE(notes_.WaitFor("direct open " + linked.id()));
  EXPECT_EQ(SettledNotes(), std::vector<std::string>{"direct open " + linked.id()});
}

// Alternates the claim of the one-time exchange: pair_request and pair_done are passed on to the
// pairing, the claimed pair_confirm stops at the first. The pair_opened notice comes from the
// relay and goes straight to the pair code waiter, without asking the one-time exchange.
TEST_F(DispatchTest, PairingEnvelopesGoToTheOneTimeExchangeFirst) {
  StartApp();
  Peer j = Peer::New("Joiner");  // need not be in the book
  app_->dispatch(j.FromHere("pair_request", me_.id, protocol::Watch{}));
  once_->claims = true;
  app_->dispatch(j.FromHere("pair_confirm", me_.id, protocol::Watch{}));
  once_->claims = false;
  app_->dispatch(j.FromHere("pair_done", me_.id, protocol::Watch{}));
  app_->dispatch(FromRelay("pair_opened", json::Value::object()));
  EXPECT_EQ(notes_.Get(),
            (std::vector<std::string>{"once pair_request", "pairing pair_request", "once pair_confirm",
                                      "once pair_done", "pairing pair_done", "pair code pair_opened"}));
}

// The tasks run independently of one another, so their notes are awaited by name and no order
// among them is asserted.
TEST_F(DispatchTest, LongWorkRunsOnTasks) {
  StartApp([this](Wiring& w) { RecordOwnTasks(w); });
  Peer b = Linked("B");
  app_->dispatch(b.FromHere("offer", me_.id, protocol::Offer{"t1"}));
  app_->dispatch(b.FromHere("batch_offer", me_.id, protocol::BatchOffer{"b1"}));
  app_->dispatch(b.FromHere("share_open", me_.id, protocol::ShareOpen{"s1"}));
  app_->dispatch(b.FromHere("invite_join", me_.id, protocol::Watch{}));
  app_->dispatch(b.FromHere("invite_confirm", me_.id, protocol::Watch{}));
  app_->dispatch(b.FromHere("resume", me_.id, protocol::Resume{"", true}));
  app_->dispatch(b.FromHere("no_such_type", me_.id, protocol::Watch{}));
  for (std::string n : {"offer ", "batch offer ", "share open ", "direct open "}) {
    EXPECT_TRUE(notes_.WaitFor(n + b.id())) << n;
  }
  EXPECT_TRUE(notes_.WaitFor("invites invite_join"));
  EXPECT_TRUE(notes_.WaitFor("invites invite_confirm"));
  // Four device rows and two invitation envelopes make six; a seventh note would mean that the
  // unknown type had been handed to someone.
  EXPECT_EQ(SettledNotes().size(), 6u) << "an unknown type reaches nobody";
  EXPECT_TRUE(relay_->Sent().empty());
}

// Jobs as job control and the scheduler leave them.
Job OutJob(std::string id, std::string device, std::string state) {
  Job j;
  j.id = std::move(id);
  j.direction = "out";
  j.vumo_id = std::move(device);
  j.name = "f";
  j.state = std::move(state);
  // A mark that is not zero, so that a test can tell a job made due at once (0) from one left
  // untouched (99).
  j.next_attempt_at = 99;
  return j;
}

// The sender travels with the transfer id, so that job control can hold it against the device of
// the job.
TEST_F(DispatchTest, RemoteCancelAndResumeReachJobControlWithTheirSender) {
  StartApp();
  Peer b = Linked("B");
  Peer c = Linked("C");
  app_->jobs().Add(
      {OutJob("f1", b.id(), "failed"), OutJob("f2", b.id(), "failed"), OutJob("w1", b.id(), "waiting")});
  // Another device's resume of B's job is ignored.
  app_->dispatch(c.FromHere("resume", me_.id, protocol::Resume{"f1"}));
  // B's own: the resume inline, the cancel on a task.
  app_->dispatch(b.FromHere("resume", me_.id, protocol::Resume{"f2"}));
  EXPECT_EQ(app_->jobs().Get("f2")->state, "queued");
  // Dispatch passes on the transfer id and the sender, not the state named in the body.
  app_->dispatch(b.FromHere("cancel", me_.id, protocol::Cancel{"w1", "canceled"}));
  EXPECT_TRUE(Eventually([&] { return app_->jobs().Get("w1")->state == "canceled"; }));
  EXPECT_EQ(app_->jobs().Get("w1")->error, "canceled_by_vumo");
  EXPECT_EQ(app_->jobs().Get("f1")->state, "failed");
}

// A new relay session starts from nothing known about the devices. The set-up first fills
// everything that onRelayOnline has to reset: online flags, features, direct information, the wake
// flag and the time of a retry.
TEST_F(DispatchTest, RelaySessionStart) {
  StartApp();
  Peer b = Linked("B");
  Peer c = Linked("C");
  // B is in the book as well as among the inviters, which puts its id into the watch list twice.
  invites_->SetInviters({"inviterxxxxxxxxx", b.id()});
  app_->dispatch(PresenceOf({{b.id(), true}}));
  ASSERT_TRUE(notes_.WaitFor("invites online " + b.id()));
  // The hello asked by the report, then the reply to B's (which lacks the
  // sealed_ctrl word).
  app_->dispatch(b.SealedHello(me_, {"batch"}, false, protocol::DirectInfo{{"10.0.0.1"}, 4000}));
  // Both hellos must be out before the clearing below, or a late one would satisfy the wait for a
  // fresh hello at the end of the test.
  ASSERT_TRUE(relay_->WaitSent("hello", b.id(), 2));
  app_->markWakeUnsupported();
  app_->jobs().Add({OutJob("r1", c.id(), "retrying"), OutJob("w1", c.id(), "waiting")});
  const std::uint64_t session = app_->relaySession();
  relay_->Clear();
  notes_.Clear();

  app_->onRelayOnline();
  // The front is checked instead of the whole list, because the sync task may already be adding
  // its note.
  EXPECT_EQ(notes_.Get().front(), "forget pair codes") << "before anything else";
  EXPECT_EQ(app_->relaySession(), session + 1);
  EXPECT_TRUE(app_->OnlineMap().empty());
  EXPECT_FALSE(app_->hasFeatures(b.id()));
  EXPECT_FALSE(app_->directInfoOf(b.id()).has_value());
  EXPECT_FALSE(app_->wakeUnsupported());
  EXPECT_EQ(app_->jobs().Get("r1")->next_attempt_at, 0) << "retries made due";
  EXPECT_EQ(app_->jobs().Get("w1")->next_attempt_at, 99);
  EXPECT_TRUE(notes_.WaitFor("sync")) << "with a context that never ends";
  ASSERT_TRUE(relay_->WaitSent("watch"));
  // An empty recipient addresses the relay itself.
  protocol::Envelope watch = relay_->SentOf("watch")[0];
  EXPECT_EQ(watch.to, "");
  std::vector<std::string> ids = app_->vumos().IDs();
  ids.push_back("inviterxxxxxxxxx");
  ids.push_back(b.id());
  EXPECT_EQ(As<protocol::Watch>(watch.body).ids, ids) << "book, then inviters, duplicates kept";

  // The first report of the session makes B newly online again.
  app_->dispatch(PresenceOf({{b.id(), true}}));
  // A hello goes out when a device turns from offline to online. B was online in the session
  // before, so without the emptied online map this report would be no news.
  EXPECT_TRUE(relay_->WaitSent("hello", b.id()));
}

// With an empty book and no inviters the body must still carry the key with an array, not null or
// a missing key.
TEST_F(DispatchTest, WatchListIsAnEmptyArrayAndFailuresAreLogged) {
  StartApp();
  // The fake records an envelope even when the send fails, so the body can be read while the
  // failure is logged.
  relay_->FailSends(true);
  app_->watchVumos();
  ASSERT_TRUE(relay_->WaitSent("watch"));
  EXPECT_EQ(json::Dump(relay_->SentOf("watch")[0].body), R"({"ids":[]})");
  EXPECT_TRUE(Eventually([&] { return LogText().find("failed to watch vumos") != std::string::npos; }));
}

// Follows B through online, a repeated report, offline and online again. The effects hang on the
// change of state, not on the report.
TEST_F(DispatchTest, PresenceReports) {
  StartApp();
  Peer b = Linked("B");
  Peer c = Linked("C");
  app_->jobs().Add({OutJob("w", b.id(), "waiting"), OutJob("r", b.id(), "retrying"),
                    OutJob("p", b.id(), "paused"), OutJob("other", c.id(), "waiting")});
  Job in = OutJob("in", b.id(), "waiting");
  in.direction = "in";
  app_->jobs().Add({in});
  // Adding jobs may kick the scheduler too, so the later check asks for more kicks than at this
  // point.
  const int kicks = kicks_.load();

  app_->dispatch(PresenceOf({{b.id(), true}}));
  EXPECT_TRUE(app_->isOnline(b.id()));
  EXPECT_EQ(app_->jobs().Get("w")->state, "queued");
  EXPECT_EQ(app_->jobs().Get("r")->state, "queued");
  EXPECT_EQ(app_->jobs().Get("r")->next_attempt_at, 0);
  EXPECT_EQ(app_->jobs().Get("p")->state, "paused");
  EXPECT_EQ(app_->jobs().Get("in")->state, "waiting") << "only outgoing jobs are queued again";
  EXPECT_EQ(app_->jobs().Get("other")->state, "waiting");
  EXPECT_TRUE(Eventually([&] { return kicks_.load() > kicks; }));
  ASSERT_TRUE(relay_->WaitSent("hello", b.id()));
  EXPECT_TRUE(protocol::DecodeBody<protocol::Hello>(relay_->SentOf("hello", b.id())[0])->ask_reply);
  EXPECT_TRUE(notes_.WaitFor("invites online " + b.id()));

  // The same report again is no news.
  ASSERT_TRUE(app_->jobs().Update("w", false, [](Job& j) { j.state = "waiting"; }).ok());
  app_->dispatch(PresenceOf({{b.id(), true}}));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(relay_->SentOf("hello", b.id()).size(), 1u);
  EXPECT_EQ(notes_.Count("invites online " + b.id()), 1);
  EXPECT_EQ(app_->jobs().Get("w")->state, "waiting");

  // Offline: features and hello marks go, the direct information stays;
  // devices not in the report keep their state.
  app_->dispatch(PresenceOf({{c.id(), true}}));
  app_->dispatch(
      b.SealedHello(me_, {"batch", "sealed_ctrl"}, false, protocol::DirectInfo{{"10.0.0.1"}, 4000}));
  ASSERT_TRUE(app_->vumoHas(b.id(), "batch"));
  app_->dispatch(PresenceOf({{b.id(), false}}));
  EXPECT_FALSE(app_->isOnline(b.id()));
  EXPECT_TRUE(app_->isOnline(c.id()));
  EXPECT_FALSE(app_->hasFeatures(b.id()));
  EXPECT_TRUE(app_->directInfoOf(b.id()).has_value());
  // Its hello marks are gone too: its next hello gets a reply although it
  // does not ask for one.
  std::this_thread::sleep_for(20ms);
  // What the earlier hello set off has to be recorded before this clearing, or it would pass for
  // the reply awaited next.
  relay_->Clear();
  app_->dispatch(b.SealedHello(me_, {"batch", "sealed_ctrl"}, false));
  ASSERT_TRUE(relay_->WaitSent("hello", b.id()));
  // The hello sent on coming online asks for a reply, and the reply does not, which ends the
  // exchange.
  EXPECT_FALSE(protocol::DecodeBody<protocol::Hello>(relay_->SentOf("hello", b.id())[0])->ask_reply);
  app_->dispatch(PresenceOf({{b.id(), true}}));
  EXPECT_EQ(app_->jobs().Get("w")->state, "queued") << "back online: queued again";

  // A report that does not decode changes nothing.
  app_->dispatch(FromRelay("presence", json::Value("x")));
  EXPECT_TRUE(app_->isOnline(b.id()));
}

// A job whose device still has to be told something keeps the type of that notice in notify_vumo
// until a send succeeds.
TEST_F(DispatchTest, OwedNoticesGoOutWhenTheDeviceComesOnline) {
  StartApp();
  Peer b = Linked("B");
  Job cancel = OutJob("c1", b.id(), "canceled");
  cancel.notify_vumo = "cancel";
  Job resume = OutJob("r1", b.id(), "waiting");
  // An incoming job is not queued again when the device comes online, so the notice is the one
  // thing the report changes here.
  resume.direction = "in";
  resume.notify_vumo = "resume";
  app_->jobs().Add({cancel, resume});

  // Offline: nothing is sent.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(relay_->SentOf("cancel").empty());

  // A failed send leaves the notice owed.
  relay_->FailSends(true);
  app_->dispatch(PresenceOf({{b.id(), true}}));
  ASSERT_TRUE(relay_->WaitSent("cancel", b.id()));
  ASSERT_TRUE(relay_->WaitSent("resume", b.id()));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app_->jobs().Get("c1")->notify_vumo, "cancel");

  // Online again: sent and cleared.
  relay_->FailSends(false);
  // B has to go offline first, since a second online report in a row would set nothing off.
  app_->dispatch(PresenceOf({{b.id(), false}}));
  app_->dispatch(PresenceOf({{b.id(), true}}));
  // The failed attempts were recorded too, so the successful sends are the second ones, at index 1
  // below.
  ASSERT_TRUE(relay_->WaitSent("cancel", b.id(), 2));
  ASSERT_TRUE(relay_->WaitSent("resume", b.id(), 2));
  // The mark is cleared after the send has succeeded, so seeing the envelope does not yet mean
  // that the field is empty.
  EXPECT_TRUE(Eventually([&] { return app_->jobs().Get("c1")->notify_vumo.empty(); }));
  EXPECT_TRUE(Eventually([&] { return app_->jobs().Get("r1")->notify_vumo.empty(); }));
  EXPECT_EQ(As<protocol::Cancel>(relay_->SentOf("cancel")[1].body), (protocol::Cancel{"c1", "canceled"}));
  // The exact text also shows that an unset direct_open is left out, so the receiver takes this as
  // a resume of the transfer.
  EXPECT_EQ(json::Dump(relay_->SentOf("resume")[1].body), R"({"transfer_id":"r1"})");
}

// Making retries due does not depend on the device being online. It touches outgoing jobs in the
// retrying state and leaves the state as it is, whereas a presence report moves them to queued;
// the kick then lets the scheduler look at them.
TEST_F(DispatchTest, RetryNow) {
  StartApp();
  Job in = OutJob("in", "devicexxxxxxxxxx", "retrying");
  in.direction = "in";
  app_->jobs().Add(
      {OutJob("r", "devicexxxxxxxxxx", "retrying"), OutJob("q", "devicexxxxxxxxxx", "queued"), in});
  const int kicks = kicks_.load();
  app_->retryNow();
  EXPECT_EQ(app_->jobs().Get("r")->next_attempt_at, 0);
  EXPECT_EQ(app_->jobs().Get("r")->state, "retrying");
  EXPECT_EQ(app_->jobs().Get("q")->next_attempt_at, 99);
  EXPECT_EQ(app_->jobs().Get("in")->next_attempt_at, 99);
  EXPECT_TRUE(Eventually([&] { return kicks_.load() > kicks; }));
}

}  // namespace
}  // namespace vumo::app
