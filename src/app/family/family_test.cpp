#include "app/family/family.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/common/test_tempdir.hpp"
#include "app/shares/registry.hpp"
#include "app/store/jsonfile.hpp"
#include "applog/memory_sink.hpp"
#include "protocol/identity.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::family {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id comes from the signing key alone, so two cards of one seed are the same device whatever
// their names. Tests rely on this to name a member again without keeping its card.
protocol::Card MakeCard(std::uint8_t seed, std::string name) {
  protocol::Card c;
  c.sign_pub = Bytes(32, seed);
  c.kx_pub = Bytes(32, static_cast<std::uint8_t>(seed + 100));
  c.id = protocol::DeviceID(c.sign_pub);
  c.name = std::move(name);
  return c;
}

// Invitations from memory: what was created, what was revoked.
class FakeInvites final : public Invites {
 public:
  Status Init() override { return Ok(); }
  boost::asio::awaitable<Result<InviteView>> createMarked(runtime::Context, runtime::Duration validity,
                                                          bool reusable, bool family) override {
    // A relay call: other tasks run before the invitation is open.
    for (int i = 0; i < yields; ++i) {
      // Posting to the own executor puts this coroutine behind the tasks already queued, so each
      // round lets the others run once.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    // Taken after the last suspension, so the mutex is never held while another task runs on the
    // same thread.
    std::lock_guard lk(mu_);
    // Recorded before the error check: a call that fails is counted too, and it uses up a number.
    // The first call gives "inv1".
    created_with.push_back({validity, reusable, family});
    if (create_error) co_return *create_error;
    InviteView v;
    v.id = "inv" + std::to_string(created_with.size());
    v.reusable = reusable;
    v.family = family;
    open.push_back(v);
    co_return v;
  }
  // Revoking an id that is not open still succeeds and is still recorded.
  boost::asio::awaitable<Status> Revoke(runtime::Context, std::string id) override {
    // What happens while the relay call is out.
    if (during_revoke) during_revoke();
    std::lock_guard lk(mu_);
    revoked.push_back(id);
    std::erase_if(open, [&](const InviteView& v) { return v.id == id; });
    co_return Ok();
  }
  std::vector<InviteView> openMatching(bool family) const override {
    std::lock_guard lk(mu_);
    std::vector<InviteView> out;
    for (const InviteView& v : open) {
      if (v.family == family) out.push_back(v);
    }
    return out;
  }

  struct Made {
    runtime::Duration validity;
    bool reusable;
    bool family;
  };
  // Mutable so that the const openMatching can lock it.
  mutable std::mutex mu_;
  std::vector<Made> created_with;
  std::vector<InviteView> open;
  std::vector<std::string> revoked;
  // Stays in force for every later call until a test clears it.
  std::optional<Error> create_error;
  // How often createMarked gives way before it opens the invitation; 0 makes it run straight
  // through.
  int yields = 0;
  std::function<void()> during_revoke;
};

// Owns everything the family points to. The stores work on real files below the temporary
// directory, while online state, forgetting and hellos are callbacks that read or fill the fields
// here.
class FamilyTest : public app::testing::TempDirTest {
 protected:
  // The share registry and the book stay at this time for good; the family's clock starts here and
  // moves when a test advances it.
  static constexpr std::int64_t kStart = 1893456000;

  // The family comes last because NewFamily takes the addresses of the three stores. Its Init
  // finds no file yet, which must succeed and mean that there is no family.
  void SetUp() override {
    TempDirTest::SetUp();
    settings_ = NewSettingsStore(Path("settings.json"));
    ASSERT_TRUE(settings_->Init().ok());
    SetDownload(Path("Downloads"));
    shares_ = std::make_shared<shares::Registry>(Path("shares.json"), [] { return kStart; });
    ASSERT_TRUE(shares_->Init().ok());
    book_ = NewVumoBook(Path("vumos.json"), [] { return kStart; });
    ASSERT_TRUE(book_->Init().ok());
    family_ = NewFamily();
    ASSERT_TRUE(family_->Init().ok());
  }
  // The pool is stopped and joined before the base class tears down, so no task is left running by
  // then.
  void TearDown() override {
    family_.reset();
    io_.Stop();
    io_.Join();
    TempDirTest::TearDown();
  }

  // A failed ASSERT leaves just this helper, not the calling test, which goes on with the failure
  // recorded.
  void SetDownload(const std::string& dir) {
    SettingsUpdate u;
    u.download_dir = dir;
    ASSERT_TRUE(settings_->Update(u).ok());
  }

  // Builds a store on the same path and dependencies without calling Init. A second store
  // therefore reads what the first one wrote, which stands for a restart.
  std::shared_ptr<FamilyStore> NewFamily(runtime::WorkerPool* workers = nullptr) {
    FamilyDeps d;
    d.settings = settings_.get();
    d.shares = shares_.get();
    d.book = book_.get();
    d.invites = &invites_;
    d.bus = &bus_;
    d.log = &log_;
    d.clock = &clock_;
    d.workers = workers;
    // Compared at the time of the call, so a test can set online_ after the family is built. While
    // online_ is empty no real device is online.
    d.online = [this](std::string_view id) { return id == online_; };
    // As the application forgets a device: the family first, then the book
    // and every share.
    d.forget = [this](std::string id) -> boost::asio::awaitable<Status> {
      // Checked before anything is recorded or removed, so a preset error leaves the device, its
      // shares and its membership untouched.
      if (forget_error_) co_return *forget_error_;
      forgotten_.push_back(id);
      // Uses release and not Remove: Remove itself arrives at this callback, so calling it here
      // would go round in a circle.
      family_->release(id);
      if (Status st = book_->Remove(id); !st.ok()) co_return st;
      co_return shares_->RemoveVumo(id);
    };
    d.send_hello = [this](const std::string& id) { hellos_.push_back(id); };
    d.path = FilePath();
    return std::make_shared<FamilyStore>(std::move(d));
  }

  std::string FilePath() const { return Path("family.json"); }
  std::string Root() const { return Path("Downloads"); }
  // Built on the Downloads folder, so it fits a family created while that was the download folder.
  std::string PhotosDir(const std::string& name) const {
    return Root() + "/Photos de la famille/Photos de " + name;
  }
  // Makes the next writes of the file fail: a folder that is not empty
  // stands in its place, so no write can be renamed over it. MendWrites
  // puts back what was last written.
  void BreakWrites() {
    // Cleared first: if there is no file yet, MendWrites must leave none, and not bring back the
    // content of an earlier break.
    saved_.reset();
    if (fs::is_regular_file(FilePath())) saved_ = ReadAll(FilePath());
    fs::remove(FilePath());
    fs::create_directories(FilePath() + "/in-the-way");
  }
  // Whatever the family tried to save in between is not replayed, so the file may then be older
  // than the store's memory.
  void MendWrites() {
    fs::remove_all(FilePath());
    if (saved_) WriteAll(FilePath(), *saved_);
  }
  std::optional<std::string> saved_;

  template <class T>
  T Block(boost::asio::awaitable<T> task) {
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }

  // Reads the file afresh instead of asking the store, so a change that was never saved shows up.
  // The check on found tells a missing file from one that holds an empty family; both would give a
  // default value.
  familyFile OnDisk() {
    familyFile f;
    auto found = readJSONFile(FilePath(), f);
    EXPECT_TRUE(found.ok() && *found);
    return f;
  }
  // A missing share fails the test but yields an empty Share, so the caller can go on reading
  // fields without touching an empty optional.
  Share MustShare(const std::string& id) {
    auto s = shares_->Get(id);
    EXPECT_TRUE(s.has_value()) << id;
    return s.value_or(Share{});
  }
  // Admits a linked device with that card.
  protocol::Card Join(std::uint8_t seed, const std::string& name) {
    // The book learns the device before the family admits it, the order in which a device links
    // and then joins. The expectations are not fatal, so the card is returned even when admission
    // fails.
    protocol::Card c = MakeCard(seed, name);
    EXPECT_TRUE(book_->AddInvited(c).ok());
    Status st = family_->admit(c);
    // The error is read just when there is one; the message is evaluated with care because a
    // successful status has none.
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().code());
    return c;
  }

  runtime::FakeClock clock_{runtime::WallTime(std::chrono::seconds(kStart))};
  // One thread, so coroutines spawned on it never run in parallel and may share plain test
  // variables without a lock.
  runtime::IoPool io_{1};
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<shares::Registry> shares_;
  std::shared_ptr<VumoBook> book_;
  FakeInvites invites_;
  Bus bus_;
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  // The lowest level used here lets the tests search the sink for the family's messages.
  applog::Logger log_{sink_, applog::Level::kDebug};
  std::string online_;
  std::vector<std::string> forgotten_;
  std::optional<Error> forget_error_;
  std::vector<std::string> hellos_;
  std::shared_ptr<FamilyStore> family_;
  runtime::Context ctx_ = runtime::Context::Root();
};

TEST(FamilyFolderName, Table) {
  // The limit counts bytes, and "é" takes two in UTF-8. After 59 letters it would end at byte 61,
  // so it is dropped whole and 59 remain; after 58 it ends at byte 60 and fits.
  const std::string sixty(60, 'a');
  // Forbidden and control characters act as spaces, runs of spaces shrink to one, and dots and
  // spaces go from both ends. A name with nothing left becomes "membre". The literal with \x01 is
  // split because the "c" after it would be read as another hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Laptop", "Laptop"},
      {"  Mon   PC  ", "Mon PC"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a b c d e f g h i j"},
      {"tab\there\nnew\x01"
       "ctl",
       "tab here new ctl"},
      {"...Marie...", "Marie"},
      {". . .", "membre"},
      {"", "membre"},
      {"***///", "membre"},
      {"\xC2\xA0"
       "Léa\xE2\x80\x83"
       "PC",
       "Léa PC"},  // no-break and em space are white space
      {sixty + "b", sixty},
      {std::string(59, 'a') + " b", std::string(59, 'a')},  // the cut leaves a space: trimmed
      {std::string(59, 'a') + "é", std::string(59, 'a')},   // never half a character
      {std::string(58, 'a') + "é", std::string(58, 'a') + "é"},
  };
  for (const Case& c : cases) {
    const std::string got = familyFolderName(c.in);
    EXPECT_EQ(got, c.want) << "in: " << c.in;
    EXPECT_LE(got.size(), kFolderNameMax);
  }
}

TEST_F(FamilyTest, InitReadsTheFileAndRefusesAnUnreadableOne) {
  // SetUp ran Init without a file. The streams below sit in their own blocks so that they are
  // closed, and their text is written out, before the next Init reads it.
  EXPECT_FALSE(family_->file().exists);
  { std::ofstream(FilePath()) << R"({"exists": true, "root": "/r", "common_share": "c", "members": null})"; }
  // A null member list counts as an empty one, not as a broken file.
  auto other = NewFamily();
  ASSERT_TRUE(other->Init().ok());
  EXPECT_TRUE(other->file().exists);
  EXPECT_TRUE(other->file().members.empty());
  { std::ofstream(FilePath()) << "{not json"; }
  EXPECT_FALSE(NewFamily()->Init().ok());
}

TEST_F(FamilyTest, CreateMakesTheCommonFolderAndItsShare) {
  ASSERT_TRUE(family_->Create().ok());
  const familyFile f = OnDisk();
  // Memory and file must agree after a change that succeeded.
  EXPECT_EQ(f, family_->file());
  EXPECT_TRUE(f.exists);
  EXPECT_EQ(f.created_at, kStart);
  EXPECT_EQ(f.root, Root());
  EXPECT_TRUE(fs::is_directory(Root() + "/Famille"));
  // The mask keeps the nine permission bits, which must come to 0755: the owner may write, all
  // others may read and enter.
  EXPECT_EQ((fs::status(Root() + "/Famille").permissions() & fs::perms::all),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  const Share common = MustShare(f.common_share);
  EXPECT_EQ(common.path, Root() + "/Famille");
  EXPECT_EQ(common.name, "Famille");
  EXPECT_TRUE(common.vumos.empty());
  // An empty family writes its member list as [].
  EXPECT_NE(ReadAll(FilePath()).find("\"members\": []"), std::string::npos);
  EXPECT_NE(sink_->Text().find("family created"), std::string::npos);

  // A second family is refused while one exists.
  EXPECT_EQ(family_->Create().error().code(), "family_exists");
}

TEST_F(FamilyTest, CreateAfterDisbandMakesANewShareOrReusesOneOfTheFolder) {
  ASSERT_TRUE(family_->Create().ok());
  const std::string first = family_->file().common_share;
  ASSERT_TRUE(Block(family_->Disband(ctx_)).ok());
  // Disbanding drops the share but not the folder, so the second Create meets an existing folder
  // and must still make a share with a new id.
  EXPECT_FALSE(shares_->Get(first).has_value());
  ASSERT_TRUE(family_->Create().ok());
  const std::string second = family_->file().common_share;
  EXPECT_NE(second, first);
  ASSERT_TRUE(Block(family_->Disband(ctx_)).ok());

  // The user shares the folder himself: the next family takes that share.
  auto own = shares_->Add(Root() + "/Famille", {});
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(family_->Create().ok());
  // The share is found by its path, so no second share of the same folder appears.
  EXPECT_EQ(family_->file().common_share, own->id);
}

TEST_F(FamilyTest, CreateFollowsTheDownloadFolderButAFamilyKeepsItsRoot) {
  // The root is read from the settings at creation and stored. Setting the download folder back
  // afterwards must not move the folders of members who join later.
  SetDownload(Path("Elsewhere"));
  ASSERT_TRUE(family_->Create().ok());
  EXPECT_EQ(family_->file().root, Path("Elsewhere"));
  SetDownload(Root());
  protocol::Card b = Join(1, "Bob");
  EXPECT_TRUE(fs::is_directory(Path("Elsewhere") + "/Photos de la famille/Photos de Bob"));
  EXPECT_FALSE(fs::exists(Root() + "/Photos de la famille"));
  (void)b;
}

TEST_F(FamilyTest, CreateFailures) {
  // A write that fails leaves no family; the folder and its share stay.
  BreakWrites();
  // No file existed when the writes were broken, so the write fails on the folder in its place and
  // MendWrites leaves the path empty.
  EXPECT_FALSE(family_->Create().ok());
  EXPECT_FALSE(family_->file().exists);
  EXPECT_FALSE(fs::is_regular_file(FilePath()));
  // The one share is that of the common folder, kept for the next attempt.
  EXPECT_EQ(shares_->List().size(), 1u);
  MendWrites();
  EXPECT_FALSE(fs::exists(FilePath()));

  // The folder cannot be made: a file stands where it should go.
  fs::remove_all(Root() + "/Famille");
  std::ofstream(Root() + "/Famille") << "x";
  EXPECT_EQ(family_->Create().error().code(), "family_folder_invalid");
  EXPECT_FALSE(family_->file().exists);
}

TEST_F(FamilyTest, AdmitSharesTheFoldersWithTheMember) {
  ASSERT_TRUE(family_->Create().ok());
  // Moves the family's clock away from the creation time, so added_at can be told from created_at:
  // kStart + 10 against kStart.
  clock_.Advance(10s);
  protocol::Card b = Join(1, "Bob");

  const familyFile f = OnDisk();
  ASSERT_EQ(f.members.size(), 1u);
  EXPECT_EQ(f.members[0].vumo_id, b.id);
  EXPECT_EQ(f.members[0].name, "Bob");
  EXPECT_EQ(f.members[0].added_at, kStart + 10);
  const Share photos = MustShare(f.members[0].photos_share);
  EXPECT_EQ(photos.path, PhotosDir("Bob"));
  EXPECT_EQ(photos.name, "Photos de Bob");
  // Bob is both a reader and a writer of his own photos folder, and the same holds for the common
  // folder below.
  EXPECT_EQ(photos.vumos, std::vector<std::string>{b.id});
  EXPECT_EQ(photos.writers, std::vector<std::string>{b.id});
  const Share common = MustShare(f.common_share);
  EXPECT_EQ(common.vumos, std::vector<std::string>{b.id});
  EXPECT_EQ(common.writers, std::vector<std::string>{b.id});
  EXPECT_TRUE(family_->IsMember(b.id));
  EXPECT_NE(sink_->Text().find("family member added"), std::string::npos);

  // Its hello carries both ids; another device's carries none.
  EXPECT_EQ(family_->helloFor(b.id), (protocol::FamilyHello{f.common_share, photos.id}));
  EXPECT_FALSE(family_->helloFor(MakeCard(9, "X").id).has_value());

  // A second member keeps the first one's grants and gets its own folder.
  protocol::Card c = Join(2, "Carla");
  const Share common2 = MustShare(f.common_share);
  EXPECT_EQ(common2.vumos, (std::vector<std::string>{b.id, c.id}));
  EXPECT_EQ(common2.writers, (std::vector<std::string>{b.id, c.id}));
  // Members see the common folder together, but Carla's photos folder stays closed to Bob.
  EXPECT_FALSE(MustShare(family_->file().members[1].photos_share).AllowedFor(b.id));
}

TEST_F(FamilyTest, AdmitRefusals) {
  protocol::Card b = MakeCard(1, "Bob");
  EXPECT_EQ(family_->admit(b).error().code(), "family_none");
  ASSERT_TRUE(family_->Create().ok());
  Join(1, "Bob");
  // Already a member: nothing changes.
  const familyFile before = family_->file();
  const std::size_t shares_before = shares_->List().size();
  // Admitting a member again succeeds without effect. The card made above has seed 1 and thus the
  // id of the Bob who joined.
  EXPECT_TRUE(family_->admit(b).ok());
  EXPECT_EQ(family_->file(), before);
  EXPECT_EQ(shares_->List().size(), shares_before);

  // Seeds 2 to 5 add four members to Bob, which makes the five a family can hold.
  for (std::uint8_t s = 2; s <= 5; ++s) Join(s, "M" + std::to_string(s));
  EXPECT_EQ(family_->admit(MakeCard(6, "Sixth")).error().code(), "family_full");
  EXPECT_EQ(family_->file().members.size(), 5u);
  // The limit is checked before the folder is made, so a refusal leaves nothing on disk.
  EXPECT_FALSE(fs::exists(PhotosDir("Sixth")));
}

TEST_F(FamilyTest, FolderNamesAreMadeFree) {
  ASSERT_TRUE(family_->Create().ok());
  Join(1, "Sam");
  Join(2, "Sam");
  // A folder left on disk by a removed member also counts.
  fs::create_directories(PhotosDir("Sam") + " (2)");
  Join(3, "Sam");
  Join(4, "...");
  const auto members = family_->file().members;
  // The first Sam gets the plain name and the second " (1)". For the third, " (1)" is in use and "
  // (2)" is on disk, so " (3)" is next. The name "..." cleans to nothing and falls back to
  // "membre".
  const std::string want[] = {PhotosDir("Sam"), PhotosDir("Sam") + " (1)", PhotosDir("Sam") + " (3)",
                              PhotosDir("membre")};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(MustShare(members[i].photos_share).path, want[i]);
}

TEST_F(FamilyTest, AdmitRecreatesTheCommonShareTheUserRemoved) {
  ASSERT_TRUE(family_->Create().ok());
  const std::string old = family_->file().common_share;
  ASSERT_TRUE(shares_->Remove(old).ok());
  fs::remove_all(Root() + "/Famille");
  protocol::Card b = Join(1, "Bob");
  // Read from the file, because the new share id must be saved together with the member; otherwise
  // a restart would still point to the removed share.
  const std::string now = OnDisk().common_share;
  EXPECT_NE(now, old);
  EXPECT_TRUE(fs::is_directory(Root() + "/Famille"));
  EXPECT_TRUE(MustShare(now).WritableBy(b.id));
}

TEST_F(FamilyTest, FailedAdmissionUndoesItsShares) {
  ASSERT_TRUE(family_->Create().ok());
  protocol::Card a = Join(1, "Ann");
  const std::string common = family_->file().common_share;
  // Holds the common share and Ann's photos share with their grants. Comparing whole lists later
  // proves that the undo restored the grants, not just the number of shares.
  const auto shares_before = shares_->List();

  // The file cannot be written: the member is dropped, taken off every
  // share, and its photos share is gone; its folder stays.
  BreakWrites();
  protocol::Card b = MakeCard(2, "Bob");
  EXPECT_FALSE(family_->admit(b).ok());
  // Needed before OnDisk, which could not read the folder standing in the file's place.
  MendWrites();
  EXPECT_FALSE(family_->IsMember(b.id));
  EXPECT_EQ(OnDisk().members.size(), 1u);
  EXPECT_EQ(shares_->List(), shares_before);
  EXPECT_TRUE(shares_->VisibleTo(b.id).empty());
  EXPECT_TRUE(fs::is_directory(PhotosDir("Bob")));
  // The undo takes Bob off the common share and must leave Ann's right to write there alone.
  EXPECT_TRUE(MustShare(common).WritableBy(a.id));

  // No photos folder can be had (a file stands where the parent folder
  // goes, so no name under it is free): refused, nothing is shared.
  fs::remove_all(Root() + "/Photos de la famille");
  std::ofstream(Root() + "/Photos de la famille") << "x";
  EXPECT_EQ(family_->admit(MakeCard(3, "Cleo")).error().code(), "family_folder_invalid");
  EXPECT_EQ(shares_->List(), shares_before);
}

TEST_F(FamilyTest, CreateInviteCountsMembersAndOpenInvitations) {
  EXPECT_EQ(Block(family_->CreateInvite(ctx_, 24h)).error().code(), "family_none");
  ASSERT_TRUE(family_->Create().ok());
  Join(1, "Ann");
  Join(2, "Bob");
  // An open invitation that is no family one does not count.
  invites_.open.push_back(InviteView{.id = "plain"});
  // Two members and three open invitations fill the five places, so the fourth request below is
  // refused. The plain invitation takes no place.
  for (int i = 0; i < 3; ++i) {
    auto v = Block(family_->CreateInvite(ctx_, 48h));
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->family);
  }
  ASSERT_EQ(invites_.created_with.size(), 3u);
  EXPECT_EQ(invites_.created_with[0].validity, 48h);
  // A family invitation works for one device, so each open one stands for one place.
  EXPECT_FALSE(invites_.created_with[0].reusable);
  EXPECT_TRUE(invites_.created_with[0].family);
  EXPECT_EQ(Block(family_->CreateInvite(ctx_, 48h)).error().code(), "family_full");
  // The refused request never reached the invitation store.
  EXPECT_EQ(invites_.created_with.size(), 3u);

  // The store's own codes pass through.
  ASSERT_TRUE(Block(invites_.Revoke(ctx_, "inv1")).ok());
  invites_.create_error = Error("invite_ttl_invalid");
  EXPECT_EQ(Block(family_->CreateInvite(ctx_, 48h)).error().code(), "invite_ttl_invalid");
}

TEST_F(FamilyTest, InvitationsAskedForAtOnceStillStopAtTheLimit) {
  ASSERT_TRUE(family_->Create().ok());
  Join(1, "Ann");
  // Each creation now suspends before its invitation is open. A limit that looked at open
  // invitations alone would let all ten requests through, since each would still see none.
  invites_.yields = 3;
  constexpr int kAsked = 10;
  std::vector<std::string> codes;
  runtime::Event all;
  // A coroutine's captures die with its lambda: what it needs comes as
  // arguments.
  auto ask = [](FamilyStore* family, runtime::Context ctx, std::vector<std::string>* out,
                runtime::Event* done) -> boost::asio::awaitable<void> {
    auto v = co_await family->CreateInvite(ctx, 24h);
    out->push_back(v.ok() ? "ok" : v.error().code());
    // Set by whichever request finishes last. The shared vector needs no lock because the pool has
    // one thread.
    if (out->size() == static_cast<std::size_t>(kAsked)) done->Set();
  };
  for (int i = 0; i < kAsked; ++i)
    runtime::Spawn(io_.executor(), "invite", ask(family_.get(), ctx_, &codes, &all));
  // The tasks hold pointers to codes and all, so the test must not leave this scope before each of
  // them has reported.
  ASSERT_TRUE(Block(all.Wait(ctx_)).ok());
  // One member and four open invitations make five.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "ok"), 4);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "family_full"), kAsked - 4);
  EXPECT_EQ(invites_.openMatching(true).size(), 4u);
}

TEST_F(FamilyTest, RemoveForgetsTheDevice) {
  ASSERT_TRUE(family_->Create().ok());
  protocol::Card a = Join(1, "Ann");
  protocol::Card b = Join(2, "Bob");
  // Kept now, because the member entry that holds the id disappears with the removal.
  const std::string photos = family_->file().members[0].photos_share;
  EXPECT_EQ(Block(family_->Remove(MakeCard(9, "X").id)).error().code(), "family_member_unknown");
  // An unknown member is refused before the forget callback is reached.
  EXPECT_TRUE(forgotten_.empty());

  ASSERT_TRUE(Block(family_->Remove(a.id)).ok());
  EXPECT_EQ(forgotten_, std::vector<std::string>{a.id});
  EXPECT_FALSE(book_->Known(a.id).has_value());
  EXPECT_FALSE(shares_->Get(photos).has_value());
  // Only the share is removed; the photos already received stay on disk.
  EXPECT_TRUE(fs::is_directory(PhotosDir("Ann")));
  EXPECT_FALSE(MustShare(family_->file().common_share).AllowedFor(a.id));
  const familyFile f = OnDisk();
  ASSERT_EQ(f.members.size(), 1u);
  EXPECT_EQ(f.members[0].vumo_id, b.id);
  // The removed device hears a hello without family part.
  EXPECT_EQ(hellos_, std::vector<std::string>{a.id});
  EXPECT_FALSE(family_->helloFor(a.id).has_value());
  EXPECT_NE(sink_->Text().find("family member removed"), std::string::npos);
}

TEST_F(FamilyTest, ReleaseOfANonMemberDoesNothingAndAFailedWriteIsLogged) {
  ASSERT_TRUE(family_->Create().ok());
  protocol::Card a = Join(1, "Ann");
  family_->release(MakeCard(9, "X").id);
  // Releasing a device that is no member must not send a hello either.
  EXPECT_TRUE(hellos_.empty());
  EXPECT_EQ(OnDisk().members.size(), 1u);

  BreakWrites();
  // release returns nothing, so a failed save shows up just in the log. The member is dropped from
  // memory and still told by a hello.
  family_->release(a.id);
  MendWrites();
  EXPECT_FALSE(family_->IsMember(a.id));
  EXPECT_NE(sink_->Text().find("failed to save family"), std::string::npos);
  EXPECT_EQ(hellos_, std::vector<std::string>{a.id});
}

TEST_F(FamilyTest, DisbandRemovesEveryMemberAndRevokesTheInvitations) {
  EXPECT_EQ(Block(family_->Disband(ctx_)).error().code(), "family_none");
  ASSERT_TRUE(family_->Create().ok());
  protocol::Card a = Join(1, "Ann");
  protocol::Card b = Join(2, "Bob");
  ASSERT_TRUE(Block(family_->CreateInvite(ctx_, 24h)).ok());
  // Not a family invitation, so disbanding must leave it open; only "inv1" may appear among the
  // revoked.
  invites_.open.push_back(InviteView{.id = "plain"});
  const std::string common = family_->file().common_share;

  ASSERT_TRUE(Block(family_->Disband(ctx_)).ok());
  // Members are forgotten in the order in which they joined.
  EXPECT_EQ(forgotten_, (std::vector<std::string>{a.id, b.id}));
  EXPECT_EQ(invites_.revoked, std::vector<std::string>{"inv1"});
  EXPECT_FALSE(shares_->Get(common).has_value());
  EXPECT_TRUE(fs::is_directory(Root() + "/Famille"));
  EXPECT_TRUE(shares_->List().empty());
  const familyFile f = OnDisk();
  EXPECT_EQ(f, familyFile{});
  // Pins the exact text: the empty fields are left out, while exists and members are always
  // written.
  EXPECT_EQ(ReadAll(FilePath()), "{\n  \"exists\": false,\n  \"members\": []\n}");
}

TEST_F(FamilyTest, DisbandAdmitsNobodyWhileItRuns) {
  ASSERT_TRUE(family_->Create().ok());
  protocol::Card a = Join(1, "Ann");
  ASSERT_TRUE(Block(family_->CreateInvite(ctx_, 24h)).ok());
  // Bob joins by the invitation while it is being revoked.
  protocol::Card b = MakeCard(2, "Bob");
  // Bob is already linked at this point, so the refusal can come just from the family and not from
  // an unknown device.
  ASSERT_TRUE(book_->AddInvited(b).ok());
  std::optional<Status> joined;
  invites_.during_revoke = [&] { joined = family_->admit(b); };
  ASSERT_TRUE(Block(family_->Disband(ctx_)).ok());
  // Proves that the hook ran at all; without it the checks on the refusal would mean nothing.
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->ok()) << "admitted while the family was being disbanded";
  EXPECT_EQ(joined->error().code(), "family_none");
  // Nothing of the family is left, and nothing is shared with Bob.
  EXPECT_EQ(OnDisk(), familyFile{});
  EXPECT_TRUE(shares_->List().empty());
  EXPECT_TRUE(shares_->VisibleTo(b.id).empty());
  EXPECT_FALSE(fs::exists(PhotosDir("Bob")));
  // Bob never became a member, so disbanding has nothing to forget for him.
  EXPECT_EQ(forgotten_, std::vector<std::string>{a.id});
}

TEST_F(FamilyTest, ADisbandThatFailsLeavesTheFamilyWorking) {
  ASSERT_TRUE(family_->Create().ok());
  protocol::Card a = Join(1, "Ann");
  forget_error_ = Error("write_failed");
  EXPECT_EQ(Block(family_->Disband(ctx_)).error().code(), "write_failed");
  // With the error gone, admitting and inviting must work again: the block that a running disband
  // puts on admissions has to be lifted on failure too. The second disband then goes through.
  forget_error_.reset();
  EXPECT_TRUE(family_->file().exists);
  EXPECT_TRUE(family_->IsMember(a.id));
  Join(2, "Bob");
  EXPECT_TRUE(Block(family_->CreateInvite(ctx_, 24h)).ok());
  ASSERT_TRUE(Block(family_->Disband(ctx_)).ok());
  EXPECT_FALSE(family_->file().exists);
}

TEST_F(FamilyTest, ViewShowsMembersInvitationsAndTheFolder) {
  EXPECT_EQ(family_->View(), FamilyView{});
  ASSERT_TRUE(family_->Create().ok());
  protocol::Card a = Join(1, "Ann");
  protocol::Card b = Join(2, "Bob");
  // Set after both have joined; the view asks for the online state when it is built.
  online_ = b.id;
  ASSERT_TRUE(Block(family_->CreateInvite(ctx_, 24h)).ok());
  const FamilyView v = family_->View();
  EXPECT_TRUE(v.exists);
  EXPECT_EQ(v.max, 5);
  EXPECT_EQ(v.folder, Root() + "/Famille");
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].vumo_id, a.id);
  EXPECT_FALSE(v.members[0].online);
  EXPECT_EQ(v.members[1].vumo_id, b.id);
  EXPECT_TRUE(v.members[1].online);
  EXPECT_EQ(v.members[1].photos_share, family_->file().members[1].photos_share);
  ASSERT_EQ(v.invites.size(), 1u);
  EXPECT_EQ(v.invites[0].id, "inv1");

  // The common share gone: no folder shown.
  ASSERT_TRUE(shares_->Remove(family_->file().common_share).ok());
  EXPECT_EQ(family_->View().folder, "");
}

TEST_F(FamilyTest, HeardStoresWhatAHostSaidOnTheWorkerPool) {
  protocol::Card host = MakeCard(1, "Host");
  ASSERT_TRUE(book_->AddHost(host).ok());
  auto sub = bus_.Subscribe();
  const protocol::FamilyHello told{"c1", "p1"};
  // Reads the book anew at each call. The host must be known, because the result is used without a
  // check.
  auto family_of = [&] { return book_->Known(host.id)->family; };

  // Each round runs on a pool of its own, joined before the checks.
  auto round = [&](auto&&... calls) {
    runtime::WorkerPool workers{1};
    auto fam = NewFamily(&workers);
    (fam->heard(calls.first, calls.second), ...);
    workers.Join();
  };
  using Call = std::pair<std::string, std::optional<protocol::FamilyHello>>;
  round(Call{host.id, told});
  EXPECT_EQ(family_of(), told);
  // TryConsume also takes the signal away, so the next check sees just what later rounds caused.
  EXPECT_TRUE(sub.signal->TryConsume());

  // The same again changes nothing and signals nothing; an unknown sender
  // is ignored.
  round(Call{host.id, told}, Call{MakeCard(9, "X").id, told});
  EXPECT_EQ(family_of(), told);
  EXPECT_FALSE(sub.signal->TryConsume());

  // No family part: cleared.
  round(Call{host.id, std::nullopt});
  EXPECT_FALSE(family_of().has_value());
  EXPECT_TRUE(sub.signal->TryConsume());
}

}  // namespace
}  // namespace vumo::app::family
