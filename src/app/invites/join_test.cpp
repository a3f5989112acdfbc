// Joins and confirmations between an inviting store (the fixture's) and
// joining stores, each with its own identity, settings and device book; the
// envelopes each side sends are caught and handed to the other by the test,
// with the sender stamped as the relay would.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/invites/store.hpp"
#include "app/invites/test_fakes.hpp"
#include "app/shares/registry.hpp"
#include "app/store/book.hpp"
#include "app/store/jsonfile.hpp"
#include "protocol/envelope.hpp"
#include "protocol/invite.hpp"

namespace vumo::app::invites {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// What one store did towards the rest of the program.
struct Effects {
  std::mutex mu;
  std::vector<protocol::Envelope> sent;
  std::vector<std::pair<std::string, std::string>> notified;
  std::vector<std::string> hellos;
  int watches = 0;
  std::optional<Error> send_error;

  std::vector<protocol::Envelope> TakeSent() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  int Watches() {
    std::lock_guard lk(mu);
    return watches;
  }
  std::vector<std::string> Hellos() {
    std::lock_guard lk(mu);
    return hellos;
  }
  std::vector<std::pair<std::string, std::string>> Notified() {
    std::lock_guard lk(mu);
    return notified;
  }

  void Fill(InvitesDeps& d) {
    d.send = [this](protocol::Envelope env) -> boost::asio::awaitable<Status> {
      std::lock_guard lk(mu);
      if (send_error) co_return *send_error;
      sent.push_back(std::move(env));
      co_return Ok();
    };
    d.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lk(mu);
      notified.emplace_back(title, body);
    };
    d.watch = [this] {
      std::lock_guard lk(mu);
      ++watches;
    };
    d.hello = [this](const std::string& id) {
      std::lock_guard lk(mu);
      hellos.push_back(id);
    };
  }
};

// A device that registered with one of the fixture store's invitations.
struct Joiner {
  std::string dir;
  protocol::Identity identity = testing::MustIdentity();
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<VumoBook> book;
  std::shared_ptr<InviteStore> store;
  Effects fx;
  const std::string& id() const { return identity.ID(); }
  protocol::Card card() const { return identity.Card(settings->Get().device_name); }
};

class JoinTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    book_ = NewVumoBook(Path("vumos.json"), [this] { return Now(); });
    ASSERT_TRUE(book_->Init().ok());
    shares_ = shares::NewShareStore(Path("shares.json"));
    ASSERT_TRUE(shares_->Init().ok());
    store_ = NewStore();  // again, now with the book and the shares
  }
  void Extend(InvitesDeps& d) override {
    d.book = book_.get();
    d.admit = [this](const protocol::Card& card) -> Status {
      admitted_.push_back(card.id);
      if (admit_error_) return *admit_error_;
      return Ok();
    };
    fx_.Fill(d);
    d.shares = shares_.get();
    d.demo_share = [this] { return demo_folder_; };
  }

  // The invitation's secret, read back from its code.
  static seal::InviteSecret SecretOf(const InviteView& v) {
    auto s = seal::ParseInviteCode(v.code);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : seal::InviteSecret{};
  }

  // A device named `name` registered with the invitation (its join pending).
  Joiner& NewJoiner(const std::string& name, const InviteView& inv) {
    auto j = std::make_unique<Joiner>();
    j->dir = Path("joiner" + std::to_string(joiners_.size()));
    j->settings = NewSettingsStore(j->dir + "/settings.json");
    EXPECT_TRUE(j->settings->Init().ok());
    SettingsUpdate u;
    u.server_url = "http://127.0.0.1:47300";
    u.device_name = name;
    EXPECT_TRUE(j->settings->Update(u).ok());
    j->book = NewVumoBook(j->dir + "/vumos.json", [this] { return Now(); });
    EXPECT_TRUE(j->book->Init().ok());
    InvitesDeps d;
    d.identity = &j->identity;
    d.settings = j->settings.get();
    d.bus = &joiner_bus_;
    d.log = &log_;
    d.clock = &clock_;
    d.workers = &workers_;
    d.relay = relay_;
    d.path = j->dir + "/invites.json";
    d.book = j->book.get();
    j->fx.Fill(d);
    j->store = std::make_shared<InviteStore>(std::move(d));
    relay_->registration = {j->id(), inv.id, identity_.Card("Atelier")};
    EXPECT_TRUE(Block(j->store->Register(ctx_, "http://127.0.0.1:47300", name, SecretOf(inv))).ok());
    joiners_.push_back(std::move(j));
    return *joiners_.back();
  }

  // The joiner's joins, sent when the fixture's device comes online.
  std::vector<protocol::Envelope> JoinsOf(Joiner& j) {
    Block(j.store->vumoOnline(identity_.ID()));
    return j.fx.TakeSent();
  }
  // Hands the envelope to a store as the relay delivers it.
  void Deliver(InviteStore& to, protocol::Envelope env, const std::string& from) {
    env.from = from;
    Block(to.Handle(std::move(env)));
  }
  // Sends the joiner's join to the fixture's store; the confirmations it
  // answered with.
  std::vector<protocol::Envelope> Join(Joiner& j) {
    auto joins = JoinsOf(j);
    EXPECT_EQ(joins.size(), 1u);
    for (auto& env : joins) Deliver(*store_, env, j.id());
    return fx_.TakeSent();
  }
  std::optional<Invitation> Stored(const std::string& id) {
    inviteFile f;
    if (!readJSONFile(FilePath(), f).ok()) return std::nullopt;
    for (auto& inv : f.created) {
      if (inv.id == id) return inv;
    }
    return std::nullopt;
  }
  std::size_t Notices(Bus& bus, std::string_view kind) {
    std::size_t n = 0;
    for (const auto& notice : bus.Notices().notices) n += notice.kind == kind;
    return n;
  }

  std::shared_ptr<VumoBook> book_;
  std::shared_ptr<ShareStore> shares_;
  std::string demo_folder_;  // demo mode is active while not empty
  Effects fx_;
  std::vector<std::string> admitted_;
  std::optional<Error> admit_error_;
  Bus joiner_bus_;
  std::vector<std::unique_ptr<Joiner>> joiners_;
};

TEST_F(JoinTest, OneUseInvitationLinksTheJoinerAndTheConfirmationPairsItsInviter) {
  auto inv = Create(24h);
  ASSERT_TRUE(inv.ok()) << inv.error().text();
  Joiner& b = NewJoiner("Salon", *inv);
  EXPECT_EQ(b.store->InviterIDs(), std::vector<std::string>{identity_.ID()});
  // Joins go only to their inviter.
  Block(b.store->vumoOnline(testing::MustIdentity().ID()));
  EXPECT_TRUE(b.fx.TakeSent().empty());

  auto joins = JoinsOf(b);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].type, "invite_join");
  EXPECT_EQ(joins[0].to, identity_.ID());
  Deliver(*store_, joins[0], b.id());

  // The inviter's side.
  auto entry = book_->Known(b.id());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->invited);
  EXPECT_TRUE(entry->guest);
  EXPECT_EQ(entry->card, b.card());
  EXPECT_EQ(entry->paired_at, Now());
  auto stored = Stored(inv->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "linked");
  EXPECT_EQ(stored->vumo_id, b.id());
  EXPECT_EQ(stored->vumo_name, "Salon");
  EXPECT_TRUE(admitted_.empty());  // not a family invitation
  EXPECT_TRUE(sink_->Has({"device linked by invite", "vumo=" + b.id(), "name=Salon", "invite=" + inv->id}));
  EXPECT_EQ(Notices(bus_, "invite_linked"), 1u);
  EXPECT_EQ(bus_.Notices().notices.back().text, "Salon");
  EXPECT_EQ(bus_.Notices().notices.back().ref, b.id());
  EXPECT_EQ(fx_.Notified(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Nouvel appareil relié par invitation",
                 "Salon peut maintenant vous envoyer des fichiers. Ouvrez Vumo pour le garder ou "
                 "l'oublier."}}));
  EXPECT_EQ(fx_.Watches(), 1);
  EXPECT_EQ(fx_.Hellos(), std::vector<std::string>{b.id()});
  auto confirms = fx_.TakeSent();
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].type, "invite_confirm");
  EXPECT_EQ(confirms[0].to, b.id());

  // The joiner's side.
  Deliver(*b.store, confirms[0], identity_.ID());
  auto host = b.book->Known(identity_.ID());
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->guest);
  EXPECT_FALSE(host->invited);
  EXPECT_EQ(host->card, identity_.Card("Atelier"));
  EXPECT_TRUE(b.store->Joining().empty());
  inviteFile file;
  ASSERT_TRUE(readJSONFile(b.dir + "/invites.json", file).ok());
  EXPECT_TRUE(file.joining.empty());
  EXPECT_TRUE(sink_->Has({"device paired by invite", "vumo=" + identity_.ID(), "name=Atelier"}));
  EXPECT_EQ(Notices(joiner_bus_, "paired"), 1u);
  EXPECT_EQ(b.fx.Watches(), 1);
  EXPECT_EQ(b.fx.Hellos(), std::vector<std::string>{identity_.ID()});
  // Nothing more to send once confirmed.
  EXPECT_TRUE(JoinsOf(b).empty());
}

TEST_F(JoinTest, OneUseInvitationIgnoresASecondDeviceAndRepeatsOnlyTheConfirmation) {
  auto inv = Create(24h);
  ASSERT_TRUE(inv.ok());
  Joiner& b = NewJoiner("Salon", *inv);
  Joiner& c = NewJoiner("Cuisine", *inv);
  const protocol::Envelope b_join = JoinsOf(b).at(0);
  ASSERT_EQ(Join(b).size(), 1u);
  const std::string log_before = sink_->Text();

  // Another device with a right tag: no answer, no line, no entry.
  EXPECT_TRUE(Join(c).empty());
  EXPECT_FALSE(book_->Known(c.id()));
  EXPECT_EQ(sink_->Text(), log_before);

  // The linked device joins again: only the confirmation again.
  auto again = Join(b);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].type, "invite_confirm");
  EXPECT_EQ(Notices(bus_, "invite_linked"), 1u);
  EXPECT_EQ(fx_.Notified().size(), 1u);
  EXPECT_EQ(fx_.Hellos().size(), 1u);
  EXPECT_EQ(Stored(inv->id)->vumo_id, b.id());
  // The confirmation sent again is as good as the first.
  Deliver(*b.store, again[0], identity_.ID());
  EXPECT_TRUE(b.book->Known(identity_.ID()));

  // Once the linked device is forgotten, its joins go unanswered too.
  ASSERT_TRUE(book_->Remove(b.id()).ok());
  Deliver(*store_, b_join, b.id());
  EXPECT_TRUE(fx_.TakeSent().empty());
  EXPECT_FALSE(book_->Known(b.id()));
}

TEST_F(JoinTest, JoinsThatAreRefusedOrDropped) {
  auto inv = Create(24h);
  ASSERT_TRUE(inv.ok());
  Joiner& b = NewJoiner("Salon", *inv);
  const protocol::Envelope good = JoinsOf(b).at(0);
  auto body = protocol::DecodeBody<protocol::InviteJoin>(good);
  ASSERT_TRUE(body.ok());
  const protocol::Identity other = testing::MustIdentity();

  struct Case {
    const char* name;
    std::function<void(protocol::Envelope&, std::string& from)> change;
    std::vector<std::string> log;  // empty: a silent drop
  };
  const std::vector<Case> cases = {
      {"body not a record", [](protocol::Envelope& e, std::string&) { e.body = json::Value("x"); }, {}},
      {"card not valid",
       [&](protocol::Envelope& e, std::string&) {
         auto m = *body;
         m.card.sign_pub.pop_back();
         e.body = json::ToJson(m);
       },
       {}},
      // Even with a right tag for the card in the message.
      {"sender is not the card's owner",
       [&](protocol::Envelope&, std::string& from) { from = other.ID(); },
       {}},
      {"wrong tag",
       [&](protocol::Envelope& e, std::string&) {
         auto m = *body;
         m.tag[0] ^= 1;
         e.body = json::ToJson(m);
       },
       {"level=WARN", "invite tag mismatch", "invite=" + inv->id}},
      {"tag for another card",
       [&](protocol::Envelope& e, std::string&) {
         auto m = *body;
         m.card.name = "Autre";
         e.body = json::ToJson(m);
       },
       {"level=WARN", "invite tag mismatch"}},
      {"unknown invitation",
       [&](protocol::Envelope& e, std::string&) {
         auto m = *body;
         m.invite_id = "nope";
         e.body = json::ToJson(m);
       },
       {"level=INFO", "invite join refused", "invite=nope"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = sink_->Text().size();
    protocol::Envelope env = good;
    std::string from = b.id();
    c.change(env, from);
    Deliver(*store_, env, from);
    EXPECT_FALSE(book_->Known(b.id()));
    EXPECT_TRUE(fx_.TakeSent().empty());
    EXPECT_EQ(Stored(inv->id)->state, "open");
    const std::string logged = sink_->Text().substr(mark);
    if (c.log.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      std::vector<std::string> want = c.log;
      want.push_back("vumo=" + from);
      for (const auto& w : want) EXPECT_NE(logged.find(w), std::string::npos) << w << " in " << logged;
    }
  }
  // After all that, the real join still links.
  Deliver(*store_, good, b.id());
  EXPECT_TRUE(book_->Known(b.id()));
}

TEST_F(JoinTest, ExpiredAndUsedInvitations) {
  // Expired while open: the relay's record decides.
  auto inv = Create(1h);
  ASSERT_TRUE(inv.ok());
  Joiner& b = NewJoiner("Salon", *inv);
  Joiner& c = NewJoiner("Cuisine", *inv);
  clock_.Advance(2h);
  // The relay recorded that c registered with it: c links, b does not.
  protocol::InviteInfo used;
  used.id = inv->id;
  used.state = "used";
  used.used_by = c.id();
  relay_->listing = {used};
  EXPECT_TRUE(Join(b).empty());
  EXPECT_EQ(relay_->lists(), 1);
  EXPECT_TRUE(sink_->Has({"invite join refused", "vumo=" + b.id()}));
  EXPECT_EQ(Stored(inv->id)->state, "used");
  EXPECT_EQ(Join(c).size(), 1u);
  EXPECT_EQ(Stored(inv->id)->state, "linked");
  EXPECT_EQ(relay_->lists(), 1);  // no longer open: no more syncing

  // Expired, and the relay no longer has it: refused, and gone.
  auto gone = Create(1h);
  ASSERT_TRUE(gone.ok());
  Joiner& d = NewJoiner("Bureau", *gone);
  clock_.Advance(2h);
  relay_->listing = {};
  EXPECT_TRUE(Join(d).empty());
  EXPECT_TRUE(sink_->Has({"invite join refused", "vumo=" + d.id(), "invite=" + gone->id}));
  EXPECT_FALSE(Stored(gone->id));

  // "used" with no device named: any holder of the secret may join.
  auto anyone = Create(1h);
  ASSERT_TRUE(anyone.ok());
  Joiner& e = NewJoiner("Garage", *anyone);
  used.id = anyone->id;
  used.used_by = "";
  relay_->listing = {used};
  Block(store_->Sync(ctx_));
  ASSERT_EQ(Stored(anyone->id)->state, "used");
  EXPECT_EQ(Join(e).size(), 1u);
  EXPECT_TRUE(book_->Known(e.id()));
}

TEST_F(JoinTest, FamilyInvitationAdmitsOrLeavesTheBookAsItWas) {
  // Admitted: a member, linked.
  auto fam = Create(24h, false, true);
  ASSERT_TRUE(fam.ok());
  Joiner& b = NewJoiner("Salon", *fam);
  ASSERT_EQ(Join(b).size(), 1u);
  EXPECT_EQ(admitted_, std::vector<std::string>{b.id()});
  EXPECT_EQ(Stored(fam->id)->state, "linked");

  // Refused (the family is full): a device new to the book leaves it again,
  // no confirmation, the invitation unchanged.
  admit_error_ = Error("family_full");
  auto full = Create(24h, false, true);
  ASSERT_TRUE(full.ok());
  Joiner& c = NewJoiner("Cuisine", *full);
  EXPECT_TRUE(Join(c).empty());
  EXPECT_FALSE(book_->Known(c.id()));
  EXPECT_TRUE(sink_->Has({"level=WARN", "family invite refused", "vumo=" + c.id(), "family_full"}));
  EXPECT_EQ(Stored(full->id)->state, "open");
  EXPECT_TRUE(Stored(full->id)->vumo_id.empty());

  // A device linked earlier keeps its entry exactly as it was: its own
  // name, time and flags.
  Joiner& d = NewJoiner("Bureau", *full);
  ASSERT_TRUE(book_->Add(d.card()).ok());
  ASSERT_TRUE(book_->Rename(d.id(), "Le bureau").ok());
  ASSERT_TRUE(book_->SetReceive(d.id(), false).ok());
  ASSERT_TRUE(book_->SetClipboard(d.id(), true).ok());
  const Vumo earlier = *book_->Known(d.id());
  clock_.Advance(1h);
  EXPECT_TRUE(Join(d).empty());
  EXPECT_EQ(book_->Known(d.id()), earlier);
  // The file too.
  auto reread = NewVumoBook(Path("vumos.json"));
  ASSERT_TRUE(reread->Init().ok());
  EXPECT_EQ(reread->Known(d.id()), earlier);

  // Once the family has room, the next join of the same device links it.
  admit_error_.reset();
  EXPECT_EQ(Join(d).size(), 1u);
  EXPECT_TRUE(book_->Known(d.id())->invited);
  EXPECT_EQ(Stored(full->id)->vumo_id, d.id());
}

TEST_F(JoinTest, ReusableInvitationTakesManyDevicesAndStaysOpen) {
  auto inv = Create(24h, true);
  ASSERT_TRUE(inv.ok());
  Joiner& b = NewJoiner("Salon", *inv);
  Joiner& c = NewJoiner("Cuisine", *inv);
  ASSERT_EQ(Join(b).size(), 1u);
  // Outside demo mode no folder is shared.
  EXPECT_TRUE(shares_->List().empty());
  demo_folder_ = Path("demo");
  std::filesystem::create_directory(demo_folder_);
  ASSERT_EQ(Join(c).size(), 1u);
  EXPECT_TRUE(book_->Known(b.id())->invited);
  EXPECT_TRUE(book_->Known(c.id())->invited);
  EXPECT_EQ(Stored(inv->id)->state, "open");
  EXPECT_TRUE(Stored(inv->id)->vumo_id.empty());
  EXPECT_TRUE(fx_.Notified().empty());
  EXPECT_EQ(Notices(bus_, "invite_linked"), 2u);
  EXPECT_TRUE(sink_->Has({"device linked by reusable invite", "vumo=" + c.id(), "invite=" + inv->id}));
  EXPECT_EQ(fx_.Hellos(), (std::vector<std::string>{b.id(), c.id()}));
  // In demo mode the joiner may read the demo folder, and only read it.
  ASSERT_EQ(shares_->List().size(), 1u);
  EXPECT_EQ(shares_->List()[0].path, demo_folder_);
  EXPECT_EQ(shares_->List()[0].vumos, std::vector<std::string>{c.id()});
  EXPECT_TRUE(shares_->List()[0].writers.empty());

  // A device already in the book: the confirmation, the book untouched.
  ASSERT_TRUE(book_->Rename(b.id(), "Mon salon").ok());
  const Vumo before = *book_->Known(b.id());
  clock_.Advance(1h);
  auto again = Join(b);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].type, "invite_confirm");
  EXPECT_EQ(book_->Known(b.id()), before);
  EXPECT_EQ(Notices(bus_, "invite_linked"), 2u);
  // ... and the demo folder, granted as to a new device.
  EXPECT_EQ(shares_->List()[0].vumos, (std::vector<std::string>{c.id(), b.id()}));
  EXPECT_TRUE(shares_->List()[0].writers.empty());
  Deliver(*b.store, again[0], identity_.ID());
  EXPECT_TRUE(b.book->Known(identity_.ID()));
}

TEST_F(JoinTest, ConfirmationsThatAreIgnoredOrRefused) {
  auto inv = Create(24h);
  ASSERT_TRUE(inv.ok());
  Joiner& b = NewJoiner("Salon", *inv);
  auto confirms = Join(b);
  ASSERT_EQ(confirms.size(), 1u);
  const protocol::Envelope good = confirms[0];
  auto body = protocol::DecodeBody<protocol::InviteConfirm>(good);
  ASSERT_TRUE(body.ok());

  // From a device that never invited this one, even with its own card.
  const protocol::Identity stranger = testing::MustIdentity();
  auto forged = *body;
  forged.card = stranger.Card("Inconnu");
  protocol::Envelope env = good;
  env.body = json::ToJson(forged);
  const std::size_t mark = sink_->Text().size();
  Deliver(*b.store, env, stranger.ID());
  EXPECT_FALSE(b.book->Known(stranger.ID()));
  // The inviter's card sent by another device.
  Deliver(*b.store, good, stranger.ID());
  // An unknown invitation.
  auto unknown = *body;
  unknown.invite_id = "nope";
  env.body = json::ToJson(unknown);
  Deliver(*b.store, env, identity_.ID());
  EXPECT_EQ(sink_->Text().substr(mark), "");
  EXPECT_EQ(b.store->Joining().size(), 1u);

  // A wrong tag: logged, the join still pending; the next good one pairs.
  auto bad = *body;
  bad.tag[5] ^= 0x40;
  env.body = json::ToJson(bad);
  Deliver(*b.store, env, identity_.ID());
  EXPECT_TRUE(sink_->Has({"level=WARN", "invite tag mismatch", "vumo=" + identity_.ID()}));
  EXPECT_FALSE(b.book->Known(identity_.ID()));
  EXPECT_EQ(b.store->Joining().size(), 1u);
  EXPECT_EQ(JoinsOf(b).size(), 1u);
  Deliver(*b.store, good, identity_.ID());
  EXPECT_TRUE(b.book->Known(identity_.ID()));
  EXPECT_TRUE(b.store->Joining().empty());
}

TEST_F(JoinTest, FailedSendsAndWritesAreLogged) {
  auto inv = Create(24h);
  ASSERT_TRUE(inv.ok());
  Joiner& b = NewJoiner("Salon", *inv);
  auto inv2 = Create(24h);
  ASSERT_TRUE(inv2.ok());
  // b registers with the second invitation as well: two joins to send.
  relay_->registration = {b.id(), inv2->id, identity_.Card("Atelier")};
  ASSERT_TRUE(Block(b.store->Register(ctx_, "http://127.0.0.1:47300", "Salon", SecretOf(*inv2))).ok());
  b.fx.send_error = Error("relay_offline");
  Block(b.store->vumoOnline(identity_.ID()));
  EXPECT_TRUE(sink_->Has({"failed to send invite join", "invite=" + inv->id, "relay_offline"}));
  EXPECT_TRUE(sink_->Has({"failed to send invite join", "invite=" + inv2->id, "relay_offline"}));
  b.fx.send_error.reset();
  auto joins = JoinsOf(b);
  ASSERT_EQ(joins.size(), 2u);

  // The book cannot be written: no link, nothing sent, the book as before.
  BreakWrites();
  Deliver(*store_, joins[0], b.id());
  MendWrites();
  EXPECT_TRUE(sink_->Has({"level=ERROR", "failed to save vumo", "vumo=" + b.id()}));
  EXPECT_FALSE(book_->Known(b.id()));
  EXPECT_TRUE(fx_.TakeSent().empty());
  EXPECT_EQ(Stored(inv->id)->state, "open");

  // The confirmation cannot go out: logged; the joiner asks again later.
  fx_.send_error = Error("relay_offline");
  Deliver(*store_, joins[0], b.id());
  EXPECT_TRUE(sink_->Has({"failed to send invite confirm", "invite=" + inv->id}));
  fx_.send_error.reset();
  Deliver(*store_, JoinsOf(b).at(0), b.id());
  EXPECT_EQ(fx_.TakeSent().size(), 1u);
}

}  // namespace
}  // namespace vumo::app::invites
