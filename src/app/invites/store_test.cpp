/*
 * Exercises the invitation store end to end: the JSON file it loads and rewrites, the invitations
 * it creates, revokes and syncs through a relay, the joins it records as invitee, and the one
 * queued secret. Each test drives store_ and then compares four things where they matter: what the
 * store holds in memory, what the file contains, which calls reached relay_, and what was logged
 * or signalled on the bus. Errors and switches set on relay_, and writes broken with BreakWrites,
 * stay in force until changed, so the order of steps inside a test matters. Several tests pin down
 * which side wins when the relay and the local file cannot both be updated.
 */
#include "app/invites/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/invites/test_fakes.hpp"
#include "app/store/jsonfile.hpp"
#include "crypto/encoding.hpp"

namespace vumo::app::invites {
namespace {

using namespace std::chrono_literals;
using testing::FilledSecret;
using testing::StoreTest;

// Substitutes the keys in map order. The search resumes after the inserted value, so a value that
// contains its own key is not expanded again, but keys that sort later are also looked for inside
// text inserted earlier. Keys must not be empty: find would match at every position and the loop
// would not end.
std::string Replace(std::string text, const std::map<std::string, std::string>& with) {
  for (const auto& [key, value] : with) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

std::string B64(const seal::InviteSecret& s) { return crypto::Base64Encode(ByteView(s.data(), s.size())); }

// ---- the file ----

TEST_F(StoreTest, RewritesTheFileInItsOwnOrderAndDropsWhatItCannotUse) {
  protocol::Identity inviter = testing::MustIdentity();
  const protocol::Card card = inviter.Card("Maison");
  // One map serves both texts. The input takes the whole card through @CARD@, while the expected
  // output spells out the card's fields so that their order and indentation are checked too.
  const std::map<std::string, std::string> subst = {
      {"@CARD@", json::Dump(json::ToJson(card))},
      {"@ID@", card.id},
      {"@SIGN@", crypto::Base64Encode(card.sign_pub)},
      {"@KX@", crypto::Base64Encode(card.kx_pub)},
  };
  // Out of order, with a short secret, a repeated id (the later one wins), a
  // join whose inviter card is not valid and keys nobody knows.
  WriteAll(FilePath(), Replace(R"({
  "created": [
    {"id": "b", "secret": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=", "state": "used",
     "created_at": 300, "expires_at": 400, "vumo_id": "abcdefghijklmnop"},
    {"id": "a", "secret": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", "state": "open",
     "created_at": 100, "expires_at": 200, "reusable": false, "family": false, "vumo_id": ""},
    {"id": "short", "secret": "AQID", "state": "open", "created_at": 50, "expires_at": 60},
    {"id": "c", "secret": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", "state": "open",
     "created_at": 1, "expires_at": 2},
    {"id": "c", "secret": "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=", "state": "linked",
     "created_at": 200, "expires_at": 900, "vumo_id": "qrstuvwxyzabcdef", "vumo_name": "Maison",
     "family": true, "reusable": true, "extra": [1, 2]}
  ],
  "joining": [
    {"invite_id": "j2", "secret": "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=", "inviter": @CARD@,
     "started_at": 20},
    {"invite_id": "bad", "secret": "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=",
     "inviter": {"id": "abcdefghijklmnop", "name": "x", "sign_pub": "AAAA", "kx_pub": "AAAA"},
     "started_at": 5},
    {"invite_id": "j1", "secret": "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=", "inviter": @CARD@,
     "started_at": 10}
  ],
  "pending": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
  "later": true
})",
                               subst));
  // Entries that parse but cannot be used are skipped without failing the load. That is a
  // different outcome from a file that does not decode, which makes Init fail.
  ASSERT_TRUE(store_->Init().ok());
  ASSERT_EQ(store_->pendingSecret(), FilledSecret(2));
  // Queuing the same secret again changes nothing but writes the file.
  ASSERT_TRUE(store_->queue(FilledSecret(2)).ok());

  // Expected order is by time, not by position in the input: created runs a (100), c (200), b
  // (300), and joining runs j1 (10), j2 (20). Entry a loses its false marks and empty vumo_id
  // because such fields are left out, c comes from the later duplicate with reusable written
  // before family, and the unknown keys "extra" and "later" do not survive the rewrite.
  const std::string golden = Replace(R"({
  "created": [
    {
      "id": "a",
      "secret": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
      "state": "open",
      "created_at": 100,
      "expires_at": 200
    },
    {
      "id": "c",
      "secret": "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=",
      "state": "linked",
      "created_at": 200,
      "expires_at": 900,
      "vumo_id": "qrstuvwxyzabcdef",
      "vumo_name": "Maison",
      "reusable": true,
      "family": true
    },
    {
      "id": "b",
      "secret": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
      "state": "used",
      "created_at": 300,
      "expires_at": 400,
      "vumo_id": "abcdefghijklmnop"
    }
  ],
  "joining": [
    {
      "invite_id": "j1",
      "secret": "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=",
      "inviter": {
        "id": "@ID@",
        "name": "Maison",
        "sign_pub": "@SIGN@",
        "kx_pub": "@KX@"
      },
      "started_at": 10
    },
    {
      "invite_id": "j2",
      "secret": "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=",
      "inviter": {
        "id": "@ID@",
        "name": "Maison",
        "sign_pub": "@SIGN@",
        "kx_pub": "@KX@"
      },
      "started_at": 20
    }
  ],
  "pending": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="
})",
                                     subst);
  // The comparison is byte for byte, so a change in indentation, key order or a trailing newline
  // breaks this test even when the JSON means the same.
  EXPECT_EQ(ReadAll(FilePath()), golden);
  // The file holds invitation secrets in plain base64, so only its owner may read or write it.
  EXPECT_EQ(Mode(FilePath()), 0600u);
  // One id per join is returned, without merging: j1 and j2 share an inviter and give the same id
  // twice, and the join with the invalid card gives none.
  EXPECT_EQ(store_->InviterIDs(), (std::vector<std::string>{card.id, card.id}));
}

TEST_F(StoreTest, AnEmptyStoreWritesEmptyListsAndNoPendingKey) {
  // A missing file counts as an empty store, and loading does not create one. The file first
  // appears with the queue call below.
  ASSERT_TRUE(store_->Init().ok());
  EXPECT_FALSE(Exists(FilePath()));
  ASSERT_TRUE(store_->queue(FilledSecret(7)).ok());
  EXPECT_NE(ReadAll(FilePath()).find("\"pending\": \"" + B64(FilledSecret(7)) + "\""), std::string::npos);
  // Dropping the secret saves at once, as queuing does, so the next read already lacks the key.
  store_->dropPending(FilledSecret(7));
  EXPECT_EQ(ReadAll(FilePath()), "{\n  \"created\": [],\n  \"joining\": []\n}");
  EXPECT_EQ(Mode(FilePath()), 0600u);
}

TEST_F(StoreTest, AFileThatDoesNotDecodeStopsTheLoadAndStaysAsItIs) {
  // Each text fails at a different depth: no JSON at all, a wrong top-level type, a wrong list
  // type, a fractional timestamp, invalid base64, and an inviter that is not an object. The fourth
  // text is two adjacent literals joined into one, so there are six cases.
  const std::vector<std::string> bad = {
      "not json",
      "[]",
      R"({"created": 5})",
      R"({"created": [{"id": "a", "secret": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
      R"( "state": "open", "created_at": 1.5, "expires_at": 2}]})",
      R"({"pending": "not base64!"})",
      R"({"joining": [{"invite_id": "j", "inviter": "card"}]})",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    WriteAll(FilePath(), text);
    // A new store for each text keeps the result of one load from influencing the next.
    auto fresh = NewStore();
    EXPECT_FALSE(fresh->Init().ok());
    // The refused file must keep its exact bytes, so that whatever it held can still be recovered
    // by hand.
    EXPECT_EQ(ReadAll(FilePath()), text);
  }
}

TEST_F(StoreTest, WhatIsStoredComesBackAfterALoad) {
  relay_->registration = {"me", "j1", testing::MustIdentity().Card("Maison")};
  ASSERT_TRUE(Create(24h).ok());
  ASSERT_TRUE(Block(store_->Register(ctx_, "http://127.0.0.1:47300", "Atelier", FilledSecret(5))).ok());
  ASSERT_TRUE(store_->queue(FilledSecret(6)).ok());
  // Taken after all three changes, so it covers a created invitation, a join and a queued secret
  // together.
  const std::string written = ReadAll(FilePath());

  auto again = NewStore();
  ASSERT_TRUE(again->Init().ok());
  EXPECT_EQ(again->openMatching(false), store_->openMatching(false));
  EXPECT_EQ(again->Joining(), store_->Joining());
  EXPECT_EQ(again->pendingSecret(), FilledSecret(6));
  // Queuing the secret that is already queued forces a save without changing any data. Equal bytes
  // afterwards show that loading and saving lose nothing and keep the order.
  ASSERT_TRUE(again->queue(FilledSecret(6)).ok());
  EXPECT_EQ(ReadAll(FilePath()), written);
}

// ---- creating ----

TEST_F(StoreTest, ValidityIsCheckedAndSentInWholeSeconds) {
  struct Case {
    runtime::Duration validity;
    std::string error;  // empty: created
    std::int64_t ttl_sent;
  };
  // The accepted range is 0 to 2592000 seconds (30 days), both ends included, and it is checked on
  // the full duration before rounding. So 2592000 s plus 1 ns is refused although it would
  // truncate to the limit, and -1 ns is refused although it would truncate to 0. Accepted values
  // are cut down to whole seconds: 90 min plus 500 ms is sent as 5400, and 999 ms as 0.
  const std::vector<Case> cases = {
      {std::chrono::seconds(2592000), "", 2592000},
      {std::chrono::seconds(2592001), "invite_ttl_invalid", 0},
      {std::chrono::seconds(2592000) + 1ns, "invite_ttl_invalid", 0},
      {-1ns, "invite_ttl_invalid", 0},
      {-48h, "invite_ttl_invalid", 0},
      {0s, "", 0},
      {999ms, "", 0},
      {90min + 500ms, "", 5400},
      {72h, "", 259200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.validity.count()) + "ns");
    // The relay keeps counting across cases, so each one compares with its own starting count. An
    // invalid validity must leave the count unchanged, because it is refused before the relay is
    // asked.
    const std::size_t before = relay_->creates().size();
    auto made = Create(c.validity);
    if (!c.error.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().code(), c.error);
      EXPECT_EQ(relay_->creates().size(), before);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().text();
    ASSERT_EQ(relay_->creates().size(), before + 1);
    EXPECT_EQ(relay_->creates().back().ttl_seconds, c.ttl_sent);
    // A sent value of 0 leaves the lifetime to the relay, and the stored expiry then follows the
    // relay's default instead of equalling the creation time.
    const std::int64_t lifetime = c.ttl_sent ? c.ttl_sent : relay_->default_ttl;
    EXPECT_EQ(made->expires_at - made->created_at, lifetime);
  }
}

TEST_F(StoreTest, TheRelaySeesTheTokenHashNeverTheSecret) {
  auto made = Create(1h);
  ASSERT_TRUE(made.ok());
  // The code given to the user carries the secret itself, so parsing it lets the test derive the
  // token and its hash independently and compare them with what the relay received.
  auto secret = seal::ParseInviteCode(made->code);
  ASSERT_TRUE(secret.ok());
  const auto token = seal::InviteToken(*secret);
  const std::string hash = relay_->creates().at(0).token_hash;
  EXPECT_EQ(hash, seal::InviteTokenHash(ByteView(token.data(), token.size())));
  EXPECT_TRUE(
      sink_->Has({"invite created", "invite=" + made->id, "expires_at=" + std::to_string(made->expires_at)}));
  // The first 12 characters are the fixed prefix "vumo-invite-", so the search is for the part
  // that differs between invitations. The log must contain the secret neither in this form nor in
  // the base64 form used in the file.
  EXPECT_EQ(sink_->Text().find(made->code.substr(12)), std::string::npos);
  EXPECT_EQ(sink_->Text().find(B64(*secret)), std::string::npos);
}

TEST_F(StoreTest, CreatingNeedsARegisteredDevice) {
  ASSERT_TRUE(settings_->SetRegistered(false).ok());
  auto made = Create(1h);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code(), "not_registered");
  // The empty list shows that registration is checked before any request goes out.
  EXPECT_TRUE(relay_->creates().empty());
}

TEST_F(StoreTest, ARelayRefusalIsReturnedAndNothingIsKept) {
  // The relay's error code reaches the caller unchanged, whichever it is.
  for (const char* code : {"relay_unreachable", "invite_limit", "relay_outdated"}) {
    relay_->create_error = Error(code);
    auto made = Create(1h);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().code(), code);
  }
  EXPECT_TRUE(store_->openIDs().empty());
  // With nothing stored there is also no save, so the file does not even come into being.
  EXPECT_FALSE(Exists(FilePath()));
}

TEST_F(StoreTest, AReusableInvitationNeedsARelayThatKeepsItReusable) {
  // The relay still creates the invitation but without the reusable mark. The store has to notice
  // this in the answer, withdraw inv1 and report relay_outdated, otherwise the user would hand out
  // a link that works only once.
  relay_->honour_reusable = false;
  auto made = Create(24h, true);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code(), "relay_outdated");
  EXPECT_EQ(relay_->revokes(), std::vector<std::string>{"inv1"});
  EXPECT_TRUE(store_->openIDs().empty());

  // A one-use invitation does not care, and a relay that honours the mark
  // gives a reusable one.
  ASSERT_TRUE(Create(24h).ok());
  relay_->honour_reusable = true;
  auto reusable = Create(24h, true, false);
  ASSERT_TRUE(reusable.ok());
  EXPECT_TRUE(reusable->reusable);
  EXPECT_TRUE(relay_->creates().back().reusable);
  // Still the single revocation of inv1: neither of the two later creations was withdrawn.
  EXPECT_EQ(relay_->revokes().size(), 1u);
}

TEST_F(StoreTest, AFailedWriteAfterCreatingRevokesAtTheRelay) {
  auto bus = bus_.Subscribe();
  // Writes fail from here on, so the relay creates inv1 but the store cannot save it. The store
  // undoes both sides: it revokes inv1 at the relay and removes it from memory. Without the
  // revocation the relay would keep an invitation this device no longer knows.
  BreakWrites();
  auto made = Create(1h);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(relay_->revokes(), std::vector<std::string>{"inv1"});
  EXPECT_TRUE(store_->openIDs().empty());
  EXPECT_TRUE(sink_->Has({"level=ERROR", "failed to save invite", "invite=inv1"}));
  // No signal, because in the end nothing changed for listeners.
  EXPECT_FALSE(bus.signal->TryConsume());

  MendWrites();
  ASSERT_TRUE(Create(1h).ok());
  // The id is inv2 because the relay had already given out inv1 to the failed attempt.
  EXPECT_EQ(store_->openIDs(), std::vector<std::string>{"inv2"});
  EXPECT_TRUE(bus.signal->TryConsume());
}

TEST_F(StoreTest, StoringAnInvitationPrunesThoseExpiredMoreThanSevenDaysAgo) {
  // An old "linked" one loaded from the file goes too, whatever its state.
  WriteAll(FilePath(), R"({"created": [{"id": "old", "secret": ")" + B64(FilledSecret(1)) +
                           R"(", "state": "linked", "created_at": 1, "expires_at": 2}]})");
  ASSERT_TRUE(store_->Init().ok());
  auto first = Create(1h);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ReadAll(FilePath()).find("\"old\""), std::string::npos);

  // Sorted here so that the comparisons do not depend on the order in which openIDs returns the
  // ids.
  const auto ids = [&] {
    auto v = store_->openIDs();
    std::sort(v.begin(), v.end());
    return v;
  };
  // Exactly seven days after its expiry it stays...
  SetNow(first->expires_at + 7 * 86400);
  // The limit is exclusive: at expiry plus 604800 seconds inv1 is kept, and at 604801 it is
  // removed. That inv1 is still listed here also shows that openIDs goes by the stored state and
  // not by the expiry time.
  ASSERT_TRUE(Create(1h).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"inv1", "inv2"}));
  // ... one second later it goes, in the same write as the new one.
  SetNow(first->expires_at + 7 * 86400 + 1);
  ASSERT_TRUE(Create(1h).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"inv2", "inv3"}));
  const std::string file = ReadAll(FilePath());
  EXPECT_EQ(file.find("\"inv1\""), std::string::npos);
  EXPECT_NE(file.find("\"inv3\""), std::string::npos);
}

// ---- revoking ----

TEST_F(StoreTest, Revoking) {
  struct Case {
    std::string name;
    std::optional<Error> relay_answer;
    bool break_writes;
    std::string error;  // empty: revoked
    bool gone;          // no longer in the store
  };
  // An invite_unknown answer counts as success, since the relay no longer has the invitation
  // anyway. Other relay errors keep it in the store, so that revoking can be tried again. When
  // only the local write fails, the relay has already revoked it, so it leaves memory although the
  // caller gets an error; "*" accepts any code there.
  const std::vector<Case> cases = {
      {"relay revokes", std::nullopt, false, "", true},
      {"relay forgot it", Error("invite_unknown"), false, "", true},
      {"relay unreachable", Error("relay_unreachable"), false, "relay_unreachable", false},
      {"relay refuses", Error("auth_invalid"), false, "auth_invalid", false},
      {"write fails", std::nullopt, true, "*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case left behind, since creating this case's invitation needs
    // working writes. The relay's answer is set only after that creation.
    MendWrites();
    relay_->revoke_error.reset();
    auto made = Create(1h);
    ASSERT_TRUE(made.ok());
    relay_->revoke_error = c.relay_answer;
    if (c.break_writes) BreakWrites();
    // Subscribed after Create, so that the signal from creating is not mistaken for one from
    // revoking.
    auto bus = bus_.Subscribe();
    Status st = Block(store_->Revoke(ctx_, made->id));
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
      EXPECT_TRUE(sink_->Has({"invite revoked", "invite=" + made->id}));
    } else {
      ASSERT_FALSE(st.ok());
      if (c.error != "*") {
        EXPECT_EQ(st.error().code(), c.error);
      }
    }
    if (c.break_writes) {
      EXPECT_TRUE(sink_->Has({"level=ERROR", "failed to save invites"}));
    }
    const auto ids = store_->openIDs();
    // Counts this case's id only, because invitations from the refused cases are still in the
    // shared store.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), made->id), c.gone ? 0 : 1);
    // With broken writes the file cannot show the removal, so only memory is checked in that case.
    if (!c.break_writes) {
      EXPECT_EQ(ReadAll(FilePath()).find("\"" + made->id + "\"") == std::string::npos, c.gone);
    }
    // The signal follows the change in memory: it comes even when the write failed, and stays away
    // when the relay refused.
    EXPECT_EQ(bus.signal->TryConsume(), c.gone);
    bus.unsubscribe();
  }
}

TEST_F(StoreTest, RevokingAnIdThisDeviceDidNotCreateAsksNoRelay) {
  Status st = Block(store_->Revoke(ctx_, "someone-elses"));
  ASSERT_FALSE(st.ok());
  // The same code that counts as success when the relay returns it is an error here, because the
  // id is looked up in the local store first.
  EXPECT_EQ(st.error().code(), "invite_unknown");
  EXPECT_TRUE(relay_->revokes().empty());
}

// ---- syncing ----

protocol::InviteInfo Listed(std::string id, std::string state, std::string used_by = {}) {
  protocol::InviteInfo i;
  i.id = std::move(id);
  i.state = std::move(state);
  i.used_by = std::move(used_by);
  return i;
}

TEST_F(StoreTest, SyncFollowsTheRelaysList) {
  // Local states, and what the relay says of each.
  WriteAll(FilePath(), Replace(R"({"created": [
    {"id": "open-open", "secret": "@S@", "state": "open", "created_at": 1, "expires_at": 4102444800},
    {"id": "open-used", "secret": "@S@", "state": "open", "created_at": 2, "expires_at": 4102444800},
    {"id": "open-used-anon", "secret": "@S@", "state": "open", "created_at": 3, "expires_at": 4102444800},
    {"id": "open-missing", "secret": "@S@", "state": "open", "created_at": 4, "expires_at": 4102444800},
    {"id": "open-expired", "secret": "@S@", "state": "open", "created_at": 5, "expires_at": 4102444800},
    {"id": "open-revoked", "secret": "@S@", "state": "open", "created_at": 6, "expires_at": 4102444800},
    {"id": "used-missing", "secret": "@S@", "state": "used", "created_at": 7, "expires_at": 4102444800,
     "vumo_id": "abcdefghijklmnop"},
    {"id": "linked-expired", "secret": "@S@", "state": "linked", "created_at": 8, "expires_at": 4102444800,
     "vumo_id": "abcdefghijklmnop", "vumo_name": "Maison"}
  ]})",
                               {{"@S@", B64(FilledSecret(1))}}));
  ASSERT_TRUE(store_->Init().ok());
  // open-missing and used-missing are left out of the list on purpose, while someone-else is on it
  // but unknown to this device.
  relay_->listing = {
      Listed("open-open", "open"),       Listed("open-used", "used", "qrstuvwxyzabcdef"),
      Listed("open-used-anon", "used"),  Listed("open-expired", "expired"),
      Listed("open-revoked", "revoked"), Listed("linked-expired", "expired"),
      Listed("someone-else", "open"),
  };
  auto bus = bus_.Subscribe();
  Block(store_->Sync(ctx_));
  EXPECT_EQ(relay_->lists(), 1);
  EXPECT_TRUE(bus.signal->TryConsume());

  inviteFile f;
  // Read straight from disk, so this checks that Sync saved its changes and not just that memory
  // is right.
  ASSERT_TRUE(readJSONFile(FilePath(), f).ok());
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const Invitation& i : f.created) got[i.id] = {i.state, i.vumo_id};
  // Only open entries changed. Those the relay reports as expired or revoked, or does not list,
  // are removed; used ones take over used_by, which may be empty. Used and linked entries stay
  // even when the relay has forgotten or expired them, as they record who joined. An id known only
  // to the relay is not added.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"open-open", {"open", ""}},
      {"open-used", {"used", "qrstuvwxyzabcdef"}},
      {"open-used-anon", {"used", ""}},
      {"used-missing", {"used", "abcdefghijklmnop"}},
      {"linked-expired", {"linked", "abcdefghijklmnop"}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(store_->openIDs(), std::vector<std::string>{"open-open"});

  // Nothing more to change: no write, no signal.
  const std::string before = ReadAll(FilePath());
  Block(store_->Sync(ctx_));
  // The list is asked for again because open-open is still open.
  EXPECT_EQ(relay_->lists(), 2);
  EXPECT_FALSE(bus.signal->TryConsume());
  EXPECT_EQ(ReadAll(FilePath()), before);
}

TEST_F(StoreTest, SyncWithoutOpenInvitationsAsksNoRelay) {
  WriteAll(FilePath(), Replace(R"({"created": [
    {"id": "u", "secret": "@S@", "state": "used", "created_at": 1, "expires_at": 2},
    {"id": "l", "secret": "@S@", "state": "linked", "created_at": 1, "expires_at": 2}]})",
                               {{"@S@", B64(FilledSecret(1))}}));
  ASSERT_TRUE(store_->Init().ok());
  Block(store_->Sync(ctx_));
  // Neither entry is open, so the list is not requested at all.
  EXPECT_EQ(relay_->lists(), 0);
}

TEST_F(StoreTest, SyncWithoutTheRelaysListChangesNothing) {
  ASSERT_TRUE(Create(1h).ok());
  const std::string before = ReadAll(FilePath());
  // A failed request must not be treated as an empty list: by the rule for missing ids, an empty
  // list would remove inv1.
  relay_->list_error = Error("relay_unreachable");
  Block(store_->Sync(ctx_));
  EXPECT_EQ(relay_->lists(), 1);
  EXPECT_EQ(store_->openIDs(), std::vector<std::string>{"inv1"});
  EXPECT_EQ(ReadAll(FilePath()), before);
  EXPECT_TRUE(sink_->Has({"level=INFO", "failed to sync invites", "relay_unreachable"}));
}

// ---- views ----

TEST_F(StoreTest, ViewsShowOpenUnexpiredInvitationsNewestFirstWithLinkAndCode) {
  // One-use, family and reusable invitations a minute apart.
  ASSERT_TRUE(Create(1h).ok());
  clock_.Advance(60s);
  // The second argument marks the invitation reusable, the third marks it as a family one.
  ASSERT_TRUE(Create(2h, false, true).ok());
  clock_.Advance(60s);
  ASSERT_TRUE(Create(3h, true, false).ok());
  clock_.Advance(60s);
  ASSERT_TRUE(Create(1s).ok());

  auto plain = store_->openMatching(false);
  // Family and other invitations are listed separately. inv4 was made last and comes first; its
  // one second has not passed yet.
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].id, "inv4");
  EXPECT_EQ(plain[1].id, "inv3");
  EXPECT_TRUE(plain[1].reusable);
  EXPECT_EQ(plain[2].id, "inv1");
  auto family = store_->openMatching(true);
  ASSERT_EQ(family.size(), 1u);
  EXPECT_EQ(family[0].id, "inv2");
  EXPECT_TRUE(family[0].family);

  for (const InviteView& v : plain) {
    // The 12 characters of the prefix and 43 for the secret.
    ASSERT_EQ(v.code.size(), 55u);
    EXPECT_EQ(v.code.rfind("vumo-invite-", 0), 0u);
    EXPECT_EQ(v.link, "http://127.0.0.1:47300/i#" + v.code);
    // The parser accepts a whole link as well as a bare code, so an invitee can paste either.
    EXPECT_TRUE(seal::ParseInviteCode(v.link).ok());
  }
  // The JSON form leaves the marks out when they are false.
  EXPECT_EQ(json::Dump(json::ToJson(plain[2])),
            R"({"id":"inv1","link":")" + plain[2].link + R"(","code":")" + plain[2].code +
                R"(","created_at":)" + std::to_string(plain[2].created_at) + R"(,"expires_at":)" +
                std::to_string(plain[2].expires_at) + "}");

  // An invitation whose expiry has come is no longer shown but stays stored.
  clock_.Advance(1s);
  auto later = store_->openMatching(false);
  // inv4 disappears at the very second of its expiry: an invitation is shown only while the
  // current time is before expires_at.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].id, "inv3");
  EXPECT_EQ(store_->openIDs().size(), 4u);

  // Links follow the server URL.
  SettingsUpdate u;
  // Both trailing slashes have to go before the path is appended. The link is built from the
  // current setting when the view is made, so invitations created earlier follow a new server URL
  // while their codes stay the same.
  u.server_url = "https://relay.example.net//";
  ASSERT_TRUE(settings_->Update(u).ok());
  EXPECT_EQ(store_->openMatching(false)[0].link, "https://relay.example.net/i#" + later[0].code);
}

// ---- the invitee's side ----

TEST_F(StoreTest, RegisteringAsInviteeRecordsTheJoin) {
  protocol::Identity inviter = testing::MustIdentity();
  relay_->registration = {"me", "j1", inviter.Card("Maison")};
  ASSERT_TRUE(Block(store_->Register(ctx_, "http://127.0.0.1:47300", "Atelier", FilledSecret(9))).ok());
  ASSERT_EQ(relay_->registers().size(), 1u);
  EXPECT_EQ(relay_->registers()[0].secret, FilledSecret(9));
  EXPECT_EQ(relay_->registers()[0].device_name, "Atelier");
  EXPECT_TRUE(sink_->Has({"registered by invite", "invite=j1", "inviter=" + inviter.ID()}));

  // A second invitation of the same inviter, later: two joins, both listed.
  clock_.Advance(5s);
  relay_->registration.invite_id = "j2";
  ASSERT_TRUE(Block(store_->Register(ctx_, "http://127.0.0.1:47300", "Atelier", FilledSecret(8))).ok());
  // Joins are listed oldest first, the opposite of the views of created invitations.
  EXPECT_EQ(store_->Joining(), (std::vector<JoiningView>{{inviter.ID(), "Maison", kStart},
                                                         {inviter.ID(), "Maison", kStart + 5}}));
  EXPECT_EQ(store_->InviterIDs(), (std::vector<std::string>{inviter.ID(), inviter.ID()}));

  // The same invitation again replaces its join.
  clock_.Advance(5s);
  ASSERT_TRUE(Block(store_->Register(ctx_, "http://127.0.0.1:47300", "Atelier", FilledSecret(8))).ok());
  EXPECT_EQ(store_->Joining().size(), 2u);
  // The entry for j2 moved from kStart + 5 to kStart + 10 instead of becoming a third one.
  EXPECT_EQ(store_->Joining()[1].started_at, kStart + 10);

  // A refusal stores nothing.
  relay_->register_error = Error("invite_expired");
  // A fresh id makes the size check below meaningful: a join wrongly stored under j2 would replace
  // the old one and leave the count at two.
  relay_->registration.invite_id = "j3";
  Status st = Block(store_->Register(ctx_, "http://127.0.0.1:47300", "Atelier", FilledSecret(7)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "invite_expired");
  EXPECT_EQ(store_->Joining().size(), 2u);
}

TEST_F(StoreTest, AJoinThatCannotBeWrittenIsAnErrorButStaysInMemory) {
  relay_->registration = {"me", "j1", testing::MustIdentity().Card("Maison")};
  BreakWrites();
  Status st = Block(store_->Register(ctx_, "http://127.0.0.1:47300", "Atelier", FilledSecret(9)));
  EXPECT_FALSE(st.ok());
  // The relay has already accepted the registration by then, so the join is kept for the running
  // program and not rolled back, unlike a created invitation whose write fails.
  EXPECT_EQ(store_->Joining().size(), 1u);
}

// ---- the queued secret ----

TEST_F(StoreTest, OneSecretIsQueuedAtATime) {
  EXPECT_FALSE(store_->pendingSecret());
  ASSERT_TRUE(store_->queue(FilledSecret(1)).ok());
  // The second secret replaces the first; there is no waiting list.
  ASSERT_TRUE(store_->queue(FilledSecret(2)).ok());
  EXPECT_EQ(store_->pendingSecret(), FilledSecret(2));
  // Dropping the one that was used leaves a newer one queued.
  store_->dropPending(FilledSecret(1));
  EXPECT_EQ(store_->pendingSecret(), FilledSecret(2));

  BreakWrites();
  EXPECT_FALSE(store_->queue(FilledSecret(3)).ok());
  // Memory is updated even though the save failed, so the caller gets an error while the new
  // secret is still the queued one.
  EXPECT_EQ(store_->pendingSecret(), FilledSecret(3));
  store_->dropPending(FilledSecret(3));
  // The drop takes effect in memory as well, although the file cannot be updated.
  EXPECT_FALSE(store_->pendingSecret());
  EXPECT_TRUE(sink_->Has({"level=ERROR", "failed to save invites"}));
}

}  // namespace
}  // namespace vumo::app::invites
