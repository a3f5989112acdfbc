/*
 * Drives a photo backup store through its public calls and checks the settings, status, ledger and
 * saved file that result. A typical test calls Init, switches the backup on with EnableTo, feeds
 * it plans, uploads and job outcomes, then reads Status, Settings, Marks or QueueDepth. Time moves
 * only when a test advances the fake clock. Calling Make in the middle of a test stands for a
 * restart: what comes back is what reached photobackup.json.
 */
#include <gtest/gtest.h>

#include "app/backup/test_fixture.hpp"
#include "json/json.hpp"

namespace vumo::app::backup {
namespace {

using testing::BackupTest;
using testing::kStart;

// SetUp links these two ids and puts both online; the id of z letters used below is not linked.
const std::string kB = "bbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccc";

// Repeats are dropped and the first appearance keeps its place, so camera, 12, camera, -5 becomes
// camera, 12, -5. The limit of 200 counts the entries as given: 201 times camera is refused
// although it would shrink to one. An empty list is refused too, not read as a default.
TEST(ValidAlbums, Table) {
  struct Case {
    std::vector<std::string> in;
    std::optional<std::vector<std::string>> want;  // none: refused
  } cases[] = {
      {{"camera", "12", "camera", "-5"}, std::vector<std::string>{"camera", "12", "-5"}},
      {{"12345678901234567890"}, std::vector<std::string>{"12345678901234567890"}},
      {{"123456789012345678901"}, std::nullopt},  // 21 digits
      {{"camera", "holidays"}, std::nullopt},
      {{"-"}, std::nullopt},
      {{"1.5"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
      {std::vector<std::string>(200, "camera"), std::vector<std::string>{"camera"}},
      {std::vector<std::string>(201, "camera"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = validAlbums(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.in.size();
      EXPECT_EQ(got.error().code(), "backup_albums_invalid");
    } else {
      ASSERT_TRUE(got.ok()) << c.in.size();
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST_F(BackupTest, AFirstStartShowsTheBackupOffWithTheCameraAlbum) {
  ASSERT_TRUE(backup_->Init().ok());
  const BackupStatus st = backup_->Status(ctx_);
  EXPECT_EQ(st.state, "off");
  EXPECT_TRUE(st.settings.albums_on);
  EXPECT_EQ(st.settings.albums, std::vector<std::string>{"camera"});
  EXPECT_EQ(st.folder, "Photos de Pixel");
  EXPECT_FALSE(Exists(Path("photobackup.json"))) << "showing stores nothing";
  // Status reported albums_on as true, yet the settings still hold false: showing the default does
  // not adopt it.
  EXPECT_FALSE(backup_->Settings().albums_on);
  const json::Value v = json::ToJson(st);
  EXPECT_FALSE(v.contains("dest_error"));
  for (const char* key :
       {"enabled", "vumo_id", "since", "last_backup_at", "albums", "dest_share", "state", "pending", "total",
        "queued_bytes", "sent", "route", "access", "folder", "started"}) {
    EXPECT_TRUE(v.contains(key)) << key;
  }
}

TEST_F(BackupTest, SwitchingOnNeedsALinkedTargetAndStartsFromNow) {
  ASSERT_TRUE(backup_->Init().ok());
  BackupSettingsUpdate on;
  on.enabled = true;
  // The update names no target and none is stored yet, so there is nothing to switch on towards.
  auto refused = Update(on);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "backup_vumo_invalid");
  BackupSettingsUpdate stranger;
  stranger.vumo_id = "zzzzzzzzzzzzzzzz";
  stranger.enabled = true;
  EXPECT_EQ(Update(stranger).error().code(), "backup_vumo_invalid");
  EXPECT_FALSE(Exists(Path("photobackup.json"))) << "nothing changed, nothing written";

  // Moves the clock off kStart so that since must be 1750000030, the moment of switching on, and
  // not the moment the store was made.
  clock_.Advance(std::chrono::seconds(30));
  EnableTo(kB);
  const BackupSettings s = backup_->Settings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.since, kStart + 30);
  EXPECT_TRUE(s.albums_on);
  EXPECT_EQ(s.albums, std::vector<std::string>{"camera"});
  EXPECT_TRUE(sink_->Has({"photo backup settings changed", kB}));

  // Written at once, compact, and read back the same.
  const std::string text = ReadAll(Path("photobackup.json"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("  "), std::string::npos);
  // A new store on the same path has only the file to learn from, so equal settings must have been
  // read from it.
  Make();
  ASSERT_TRUE(backup_->Init().ok());
  EXPECT_EQ(backup_->Settings(), s);

  // Switching on again keeps the first moment; chosen albums stay.
  BackupSettingsUpdate albums;
  albums.albums = std::vector<std::string>{"7", "camera", "7"};
  ASSERT_TRUE(Update(albums).ok());
  clock_.Advance(std::chrono::seconds(30));
  // This same update was refused at the top; it passes now because kB is stored. The clock stands
  // at kStart + 60, which must not replace the earlier since.
  ASSERT_TRUE(Update(on).ok());
  EXPECT_EQ(backup_->Settings().since, kStart + 30);
  EXPECT_EQ(backup_->Settings().albums, (std::vector<std::string>{"7", "camera"}));
}

TEST_F(BackupTest, TheDestinationIsCheckedOnTheTarget) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  answers_ = {kB};
  shares_[kB] = {{"s1", "Photos", true}, {"s2", "Films", false}};
  folders_ = {kB + "/s1/2024/Phone"};
  struct Case {
    std::string share, dir, want;  // want: "" for success
  } cases[] = {
      {"s2", "", "backup_dest_invalid"},  // read-only for this device
      {"s9", "", "backup_dest_invalid"},  // no such share
      {"s1", "../up", "backup_dest_invalid"},
      {"s1", "/abs", "backup_dest_invalid"},
      {"s1", "gone", "backup_dest_invalid"},  // the target cannot list it
      {"s1", "2024/Phone", ""},
  };
  // The row that succeeds has to stay last, since each refused row expects dest_share to be still
  // empty.
  for (const Case& c : cases) {
    BackupSettingsUpdate u;
    u.dest = BackupDest{c.share, c.dir};
    auto got = Update(u);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.share << " " << c.dir;
      EXPECT_EQ(got->dest_share, "s1");
      EXPECT_EQ(got->dest_name, "Photos");
      EXPECT_EQ(got->dest_dir, "2024/Phone");
    } else {
      ASSERT_FALSE(got.ok()) << c.share << " " << c.dir;
      EXPECT_EQ(got.error().code(), c.want) << c.share << " " << c.dir;
      EXPECT_EQ(backup_->Settings().dest_share, "") << "nothing changed";
    }
  }
  answers_.clear();
  BackupSettingsUpdate u;
  u.dest = BackupDest{"s1", ""};
  EXPECT_EQ(Update(u).error().code(), "backup_dest_unreachable");
  EXPECT_EQ(backup_->Settings().dest_dir, "2024/Phone");
  // Checked against the new target when one is given with it.
  u.vumo_id = "zzzzzzzzzzzzzzzz";
  // The code tells which check came first: this id is not in answers_ either, so asking it for
  // shares would have given backup_dest_unreachable.
  EXPECT_EQ(Update(u).error().code(), "backup_vumo_invalid");
  // No share: the default folder, asking nothing.
  const int asked = share_asks_;
  u = {};
  // An empty share drops the folder given with it, so dest_dir ends up empty.
  u.dest = BackupDest{"", "ignored"};
  ASSERT_TRUE(Update(u).ok());
  EXPECT_EQ(share_asks_, asked);
  EXPECT_EQ(backup_->Settings().dest_share, "");
  EXPECT_EQ(backup_->Settings().dest_dir, "");
}

TEST_F(BackupTest, ANewTargetForgetsTheLedgerAndTheOldJobsStayOut) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  ChooseShare();
  Plan(Items(30));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Upload("p" + std::to_string(i), "photo" + std::to_string(i)).ok());
  ASSERT_EQ(backup_->QueueDepth().queued, 30);

  // The same target again changes nothing.
  BackupSettingsUpdate same;
  same.vumo_id = kB;
  ASSERT_TRUE(Update(same).ok());
  EXPECT_EQ(backup_->QueueDepth().queued, 30);
  EXPECT_EQ(backup_->Settings().dest_share, "s1");

  BackupSettingsUpdate other;
  other.vumo_id = kC;
  ASSERT_TRUE(Update(other).ok());
  EXPECT_EQ(backup_->QueueDepth().queued, 0);
  EXPECT_EQ(backup_->QueueDepth().bytes, 0);
  EXPECT_EQ(backup_->Settings().dest_share, "");
  EXPECT_EQ(backup_->Settings().dest_name, "");
  EXPECT_EQ(discarded_.size(), 30u) << "each old job is offered for removal";
  // Their completions do not enter the new ledger.
  for (const auto& q : queued_) backup_->JobEnded(Ended(q.job, kJobDone));
  // Thirty done reports came in for jobs whose keys look like any others, such as p0. A ledger
  // that matched them without regard to the change of target would show 30 here.
  EXPECT_EQ(backup_->Status(ctx_).sent, 0);
  EXPECT_TRUE(backup_->Marks({"p0", "p1"}).empty());
}

TEST_F(BackupTest, StatusTellsWhatTheBackupIsDoing) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  auto state = [&] { return backup_->Status(ctx_).state; };
  EXPECT_EQ(state(), "idle");
  // The braced values are the phone's report: photo access, then the Wi-Fi and charging flags.
  // Missing access wins although both flags are true.
  Plan(Items(3), false, 0, 0, {"none", true, true});
  EXPECT_EQ(state(), "no_access");
  Plan(Items(3), false, 0, 0, {"all", false, true});
  EXPECT_EQ(state(), "running") << "Wi-Fi not asked for";
  BackupSettingsUpdate wifi;
  wifi.wifi_only = true;
  ASSERT_TRUE(Update(wifi).ok());
  EXPECT_EQ(state(), "waiting_wifi");
  // wifi_only stays on from before, so this report keeps Wi-Fi true and clears only charging, the
  // one thing left to wait for.
  Plan(Items(3), false, 0, 0, {"all", true, false});
  BackupSettingsUpdate charging;
  charging.charging_only = true;
  ASSERT_TRUE(Update(charging).ok());
  EXPECT_EQ(state(), "waiting_charging");
  Plan(Items(3), false, 0, 0, {"all", true, true});
  online_.clear();
  EXPECT_EQ(state(), "waiting_vumo");
  online_ = {kB};
  EXPECT_EQ(state(), "running");
  // The phone's flags count only while its report is fresh.
  clock_.Advance(std::chrono::hours(7));
  // No plan has come for seven hours, so the true flags of the last one no longer count. Both
  // conditions are unmet, and Wi-Fi is named before charging.
  EXPECT_EQ(state(), "waiting_wifi");
  book_.erase(kB);
  EXPECT_EQ(state(), "no_destination");
  EXPECT_EQ(backup_->Status(ctx_).vumo_name, "");
}

TEST_F(BackupTest, StatusShowsSinceRouteAndCounts) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  BackupSettingsUpdate existing;
  existing.existing = true;
  ASSERT_TRUE(Update(existing).ok());
  BackupStatus st = backup_->Status(ctx_);
  EXPECT_EQ(st.settings.since, 0);
  EXPECT_EQ(st.started, kStart);
  EXPECT_EQ(st.vumo_name, "Bureau");
  struct Route {
    std::string path, want;
  } routes[] = {{"", ""}, {"relay", "relay"}, {"lan", "direct"}, {"nat", "direct"}, {"direct6", "direct"}};
  for (const Route& r : routes) {
    paths_[kB] = r.path;
    EXPECT_EQ(backup_->Status(ctx_).route, r.want) << r.path;
  }
  Plan(Items(5), true, 40, 5);
  ASSERT_TRUE(Upload("p0", "one").ok());
  ASSERT_TRUE(Upload("p1", "three").ok());
  // Ends the 3-byte upload, so of 8 queued bytes the 5 of the second one stay.
  backup_->JobEnded(Ended(queued_[0].job, kJobDone));
  st = backup_->Status(ctx_);
  EXPECT_EQ(st.queued, 1);
  EXPECT_EQ(st.queued_bytes, 5);
  EXPECT_EQ(st.sent, 1);
  EXPECT_EQ(st.pending, 3 + 1) << "remembered pending (5 less 2 uploads) plus the queued one";
  EXPECT_EQ(st.total, 40);
  EXPECT_EQ(st.access, "all");
}

TEST_F(BackupTest, OutcomesAreSavedASecondLaterAndAFailedSaveIsRetried) {
  ASSERT_TRUE(backup_->Init().ok());
  EnableTo(kB);
  Plan(Items(2));
  ASSERT_TRUE(Upload("p0", "zero").ok());
  // The store is replaced one millisecond before the save is due: the settings from EnableTo are
  // on disk by then, the upload is not.
  clock_.Advance(std::chrono::milliseconds(999));
  Make();
  ASSERT_TRUE(backup_->Init().ok());
  EXPECT_TRUE(backup_->Marks({"p0"}).empty()) << "not written before the second has passed";

  // Again, this time waiting for the timer.
  Plan(Items(2));
  ASSERT_TRUE(Upload("p0", "zero").ok());
  {
    // The failure covers just the Advance that makes the save due, so the Flush after the block
    // can write again.
    app::testing::ScopedWriteFailure full;
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(sink_->Has({"failed to save photo backup"}));
  ASSERT_TRUE(backup_->Flush().ok()) << "still dirty: written now";
  Make();
  ASSERT_TRUE(backup_->Init().ok());
  EXPECT_EQ(backup_->Marks({"p0"}), (std::map<std::string, std::string>{{"p0", "queued"}}));
  EXPECT_EQ(backup_->QueueDepth().bytes, 4) << "counters rebuilt from the entries";
}

TEST_F(BackupTest, ADamagedLedgerStopsStartUp) {
  // One text is broken JSON; the other two parse but hold a wrong type, a string for enabled and a
  // number as an entry. Init has to fail for each, not start with an empty ledger.
  for (const char* text : {"{not json", R"({"settings":{"enabled":"yes"}})", R"({"entries":[1]})"}) {
    WriteAll(Path("photobackup.json"), text);
    Make();
    EXPECT_FALSE(backup_->Init().ok()) << text;
  }
}

}  // namespace
}  // namespace vumo::app::backup
