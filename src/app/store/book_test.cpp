/*
 * Tests the device book against a real file in a temporary directory, and the approve and forget
 * sequences against recorded callbacks. The fixture supplies a settable clock and opens books on
 * one shared path, so a second Open shows what the first book wrote. Tests of writes that should
 * not happen delete the file first and check that it stays away. Whole entries are compared where
 * a stray field would matter, and call lists are compared in order.
 */
#include "app/store/book.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/common/test_tempdir.hpp"
#include "app/store/jobstore.hpp"
#include "app/store/jsonfile.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app {
namespace {

// The id is derived from the signing key, so equal seeds give the same device whatever the name,
// which is how the tests make duplicates. The second key is filled with seed + 100, for example
// 101 for seed 1, so the two keys of a card differ.
protocol::Card MakeCard(std::uint8_t seed, std::string name = "Laptop") {
  protocol::Card c;
  c.sign_pub = Bytes(32, seed);
  c.kx_pub = Bytes(32, static_cast<std::uint8_t>(seed + 100));
  c.id = protocol::DeviceID(c.sign_pub);
  c.name = std::move(name);
  return c;
}

class BookTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = Path("vumos.json");
  }
  std::unique_ptr<VumoBook> Open() {
    // The clock reads now_ through the fixture on each call, so a test can move time for a book
    // that is already open. The book must not outlive the fixture.
    auto b = std::make_unique<VumoBook>(path_, [this] { return now_.load(); });
    EXPECT_TRUE(b->Init().ok());
    return b;
  }
  std::string path_;
  std::atomic<std::int64_t> now_{1767000000};
};

// Each bad card breaks one thing: a key of 31 bytes instead of 32, an id taken from another card's
// key, and a name with spaces around it. The first and last cards share seed 1 and so one id,
// which leaves a single entry named "Second".
TEST_F(BookTest, LoadDropsInvalidCardsAndKeepsTheLaterDuplicate) {
  protocol::Card good = MakeCard(1, "First");
  protocol::Card shortkey = MakeCard(2);
  shortkey.kx_pub.resize(31);
  protocol::Card wrong_id = MakeCard(3);
  wrong_id.id = MakeCard(4).id;
  protocol::Card bad_name = MakeCard(5, " padded ");
  protocol::Card twice = MakeCard(1, "Second");
  std::vector<Vumo> entries;
  for (const auto& c : {good, shortkey, wrong_id, bad_name, twice})
    entries.push_back({.card = c, .name = c.name});
  // Written directly, because the book's own map could never hold two entries with one id.
  WriteAll(path_, EncodeJsonFile(json::ToJson(entries)));
  std::string before = ReadAll(path_);

  auto b = Open();
  EXPECT_EQ(b->IDs(), std::vector<std::string>{good.id});
  EXPECT_EQ(b->Known(good.id)->name, "Second");
  EXPECT_EQ(ReadAll(path_), before) << "loading never rewrites the file";
}

// A file may hold members this program does not know, nested 10000 arrays deep, and must still
// load with its entry intact.
TEST_F(BookTest, DeeplyNestedUnknownMembersLoad) {
  protocol::Card card = MakeCard(1, "First");
  std::vector<Vumo> entries{{.card = card, .name = "First"}};
  std::string text = EncodeJsonFile(json::ToJson(entries));
  // The insertion below relies on this layout: the six characters are the bracket, a line break,
  // two spaces, the brace and a line break. Offset 6 is therefore just inside the first object,
  // ahead of its first member, and the trailing comma separates the two.
  ASSERT_EQ(text.substr(0, 6), "[\n  {\n");
  text.insert(6, "\"future\": " + std::string(10000, '[') + std::string(10000, ']') + ",");
  WriteAll(path_, text);
  auto b = Open();
  EXPECT_EQ(b->IDs(), std::vector<std::string>{card.id});
}

// The texts are an empty file, an object instead of an array, an array element that is not an
// object, a key that is not base64, and an array that is never closed. In each case the file must
// keep its bytes, so that nothing is lost by a failed start.
TEST_F(BookTest, DamagedFileIsAnError) {
  for (const char* text :
       {"", "{}", "[1]", "[{\"card\":{\"sign_pub\":\"not base64!\"}}]", "[{\"paired_at\":\"x\"}"}) {
    WriteAll(path_, text);
    // Built directly because Open expects Init to succeed.
    VumoBook b(path_);
    EXPECT_FALSE(b.Init().ok()) << text;
    EXPECT_EQ(ReadAll(path_), text);
  }
  // No file at all is a valid empty book, unlike the file without text in the loop above.
  std::filesystem::remove(path_);
  VumoBook missing(path_);
  EXPECT_TRUE(missing.Init().ok());
  EXPECT_TRUE(missing.IDs().empty());
}

TEST_F(BookTest, FileIsSortedByLinkTimeAndAnEmptyBookIsAnEmptyArray) {
  auto b = Open();
  protocol::Card x = MakeCard(1, "X"), y = MakeCard(2, "Y");
  // The clock runs backwards between the two adds, so the order of adding and the order by link
  // time disagree, and only sorting by time puts Y first.
  now_ = 2000;
  ASSERT_TRUE(b->Add(x).ok());
  now_ = 1000;
  ASSERT_TRUE(b->AddHost(y).ok());
  std::vector<Vumo> want = {
      {.card = y, .name = "Y", .paired_at = 1000, .guest = true},
      {.card = x, .name = "X", .paired_at = 2000},
  };
  EXPECT_EQ(ReadAll(path_), EncodeJsonFile(json::ToJson(want)));
  // Keys of the first entry, two-space indented, flags left out when clear.
  EXPECT_EQ(ReadAll(path_).substr(0, 16), "[\n  {\n    \"card\"");
  EXPECT_NE(ReadAll(path_).find("\"guest\": true"), std::string::npos);
  EXPECT_EQ(ReadAll(path_).find("\"pending\""), std::string::npos);

  ASSERT_TRUE(b->Remove(x.id).ok());
  ASSERT_TRUE(b->Remove(y.id).ok());
  EXPECT_EQ(ReadAll(path_), "[]");
  // Read and write for the owner, nothing for group and others.
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(b->Remove(y.id).error().code(), "vumo_unknown");
}

// Gives every field that a relink must reset a value other than its default, then relinks and
// compares the whole entry, so anything carried over by mistake fails the test.
TEST_F(BookTest, RelinkingKeepsOnlyRefused) {
  auto b = Open();
  protocol::Card c = MakeCard(7, "Phone");
  ASSERT_TRUE(b->AddInvited(c).ok());
  ASSERT_TRUE(b->SetReceive(c.id, false).ok());
  ASSERT_TRUE(b->SetClipboard(c.id, true).ok());
  ASSERT_TRUE(b->MarkSealedCtrl(c.id).ok());
  ASSERT_TRUE(b->SetFamily(c.id, protocol::FamilyHello{"common", "photos"}).status.ok());
  ASSERT_TRUE(b->Rename(c.id, "Mine").ok());
  // Moves the clock by a minute so that a kept paired_at would show.
  now_ = now_ + 60;

  ASSERT_TRUE(b->Add(c).ok());
  Vumo want{.card = c, .name = "Phone", .paired_at = now_, .refused = true};
  EXPECT_EQ(*b->Known(c.id), want);
  EXPECT_EQ(Open()->Known(c.id), want) << "as written";

  // AddInvited and AddHost keep it too; AddPending does not.
  ASSERT_TRUE(b->AddHost(c).ok());
  EXPECT_TRUE(b->Known(c.id)->refused);
  EXPECT_TRUE(b->Known(c.id)->guest);
  // AddPending would leave the linked entry alone, so it is removed first. The second AddPending
  // then meets a pending entry with refused set and replaces it, which clears the flag.
  ASSERT_TRUE(b->Remove(c.id).ok());
  ASSERT_TRUE(b->AddPending(c).ok());
  ASSERT_TRUE(b->SetReceive(c.id, false).ok());
  ASSERT_TRUE(b->AddPending(c).ok());
  EXPECT_EQ(*b->Known(c.id), (Vumo{.card = c, .name = "Phone", .paired_at = now_, .pending = true}));
}

// Takes a copy of an entry, overwrites it by relinking, and puts the copy back, as a caller
// undoing a change would. The name, the older paired_at and both flags must return, in memory and
// on disk.
TEST_F(BookTest, PutRestoresAnEntryExactly) {
  auto b = Open();
  protocol::Card c = MakeCard(8, "Tablet");
  ASSERT_TRUE(b->Add(c).ok());
  ASSERT_TRUE(b->SetReceive(c.id, false).ok());
  ASSERT_TRUE(b->SetClipboard(c.id, true).ok());
  ASSERT_TRUE(b->Rename(c.id, "Old tablet").ok());
  const Vumo before = *b->Known(c.id);
  now_ = now_ + 60;
  ASSERT_TRUE(b->AddInvited(c).ok());
  // Makes sure the relink really changed the entry; otherwise the check after Put would prove
  // nothing.
  ASSERT_NE(*b->Known(c.id), before);

  ASSERT_TRUE(b->Put(before).ok());
  EXPECT_EQ(*b->Known(c.id), before);
  EXPECT_EQ(Open()->Known(c.id), before) << "as written";
  // An entry the book did not hold comes in as given.
  Vumo other{.card = MakeCard(9, "Watch"), .name = "Watch", .paired_at = 5, .guest = true};
  ASSERT_TRUE(b->Put(other).ok());
  EXPECT_EQ(Open()->Known(other.card.id), other);
}

TEST_F(BookTest, AddPendingLeavesALinkedDeviceAlone) {
  auto b = Open();
  protocol::Card c = MakeCard(8);
  ASSERT_TRUE(b->Add(c).ok());
  Vumo linked = *b->Known(c.id);
  // With the file gone, any write would create it again, so its absence afterwards proves there
  // was none.
  std::filesystem::remove(path_);
  ASSERT_TRUE(b->AddPending(c).ok());
  EXPECT_FALSE(Exists(path_)) << "no write";
  EXPECT_EQ(*b->Known(c.id), linked);
}

// Each row makes a device in one state and lists which lookups should find it. Known finds all
// three, Get leaves out the pending one, and linkedVumo leaves out the invited one as well.
TEST_F(BookTest, WhoCanDoWhat) {
  struct Case {
    bool pending, invited;
    bool get, linked;
  } cases[] = {
      {false, false, true, true},
      {true, false, false, false},
      {false, true, true, false},
  };
  auto b = Open();
  std::uint8_t seed = 20;
  for (const auto& k : cases) {
    // The rows get seeds 20, 21 and 22, and the end of the test relies on that: 21 is the pending
    // device and 22 the invited one.
    protocol::Card c = MakeCard(seed++);
    ASSERT_TRUE((k.pending ? b->AddPending(c) : k.invited ? b->AddInvited(c) : b->Add(c)).ok());
    EXPECT_TRUE(b->Known(c.id)) << k.pending << k.invited;
    EXPECT_EQ(b->Get(c.id).has_value(), k.get) << k.pending << k.invited;
    EXPECT_EQ(linkedVumo(*b, c.id).has_value(), k.linked) << k.pending << k.invited;
  }
  EXPECT_EQ(b->IDs().size(), 3u);
  EXPECT_EQ(b->List().size(), 3u);
  EXPECT_EQ(b->PendingCount(), 1u);
  EXPECT_FALSE(b->Known(MakeCard(99).id));
  EXPECT_FALSE(linkedVumo(*b, MakeCard(99).id));

  // Approving and acknowledging lift the marks.
  protocol::Card pending = MakeCard(21), invited = MakeCard(22);
  ASSERT_TRUE(b->Approve(pending.id).ok());
  ASSERT_TRUE(b->Acknowledge(invited.id).ok());
  EXPECT_TRUE(linkedVumo(*b, pending.id));
  EXPECT_TRUE(linkedVumo(*b, invited.id));
  EXPECT_EQ(b->PendingCount(), 0u);
  EXPECT_EQ(b->Approve(MakeCard(99).id).error().code(), "vumo_unknown");
  EXPECT_EQ(b->Acknowledge(MakeCard(99).id).error().code(), "vumo_unknown");
}

// The file is deleted before each group of calls that should change nothing, and must not
// reappear. A fresh entry from Add has every flag clear and no family, so the first four calls ask
// for what is already there.
TEST_F(BookTest, WritersThatWriteOnlyOnChange) {
  auto b = Open();
  protocol::Card c = MakeCard(30);
  ASSERT_TRUE(b->Add(c).ok());
  // Each of these finds nothing to change: the file is not written again.
  std::filesystem::remove(path_);
  EXPECT_TRUE(b->Approve(c.id).ok());
  EXPECT_TRUE(b->Acknowledge(c.id).ok());
  EXPECT_TRUE(b->SetClipboard(c.id, false).ok());
  auto same = b->SetFamily(c.id, std::nullopt);
  EXPECT_FALSE(same.changed);
  EXPECT_TRUE(same.status.ok());
  EXPECT_FALSE(Exists(path_));

  auto first = b->SetFamily(c.id, protocol::FamilyHello{"", "p"});
  EXPECT_TRUE(first.changed);
  EXPECT_TRUE(first.status.ok());
  std::filesystem::remove(path_);
  // A separate object with equal contents: the comparison is by value, so this counts as no
  // change.
  auto second = b->SetFamily(c.id, protocol::FamilyHello{"", "p"});
  EXPECT_FALSE(second.changed);
  EXPECT_FALSE(Exists(path_));
  auto unknown = b->SetFamily(MakeCard(99).id, std::nullopt);
  EXPECT_FALSE(unknown.changed);
  EXPECT_EQ(unknown.status.error().code(), "vumo_unknown");

  ASSERT_TRUE(b->MarkSealedCtrl(c.id).ok());
  EXPECT_TRUE(b->SealedCtrl(c.id));
  EXPECT_FALSE(b->SealedCtrl(MakeCard(99).id));
  std::filesystem::remove(path_);
  ASSERT_TRUE(b->MarkSealedCtrl(c.id).ok());
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(b->MarkSealedCtrl(MakeCard(99).id).error().code(), "vumo_unknown");

  // SetReceive and Rename always write.
  ASSERT_TRUE(b->SetReceive(c.id, true).ok());
  EXPECT_TRUE(Exists(path_));
  std::filesystem::remove(path_);
  // "Laptop" is already the name, from MakeCard's default, so the write happens although nothing
  // differs.
  ASSERT_TRUE(b->Rename(c.id, "Laptop").ok());
  EXPECT_TRUE(Exists(path_));
}

TEST_F(BookTest, RenameTrimsAndChecksTheNameFirst) {
  auto b = Open();
  protocol::Card c = MakeCard(40, "Card name");
  ASSERT_TRUE(b->Add(c).ok());
  // The leading part includes a no-break space, so trimming has to cover more than ASCII blanks.
  ASSERT_TRUE(b->Rename(c.id, " \u00a0Salon  ").ok());
  EXPECT_EQ(b->Known(c.id)->name, "Salon");
  EXPECT_EQ(b->Known(c.id)->card.name, "Card name");
  for (const char* bad : {"", "   ", "a\x01", "\xff"}) {
    // The id is unknown as well, so getting the name's error shows that the name is checked before
    // the lookup.
    EXPECT_EQ(b->Rename(MakeCard(99).id, bad).error().code(), "device_name_invalid") << bad;
  }
  EXPECT_EQ(b->Rename(MakeCard(99).id, "Fine").error().code(), "vumo_unknown");
  EXPECT_EQ(b->SetReceive(MakeCard(99).id, true).error().code(), "vumo_unknown");
  EXPECT_EQ(b->SetClipboard(MakeCard(99).id, true).error().code(), "vumo_unknown");
}

// "Bob" follows "adam" only because case is ignored; by plain bytes a capital B (42) comes before
// a small a (61). The lowered keys are still compared byte by byte, so names starting with é (C3
// A9) come after "zoé", whose z is 7A.
TEST_F(BookTest, ListIsByLowerCasedName) {
  auto b = Open();
  const char* names[] = {"zoé", "Élise", "adam", "Bob", "élodie"};
  std::uint8_t seed = 50;
  for (const char* n : names) ASSERT_TRUE(b->Add(MakeCard(seed++, n)).ok());
  std::vector<std::string> got;
  for (const Vumo& v : b->List()) got.push_back(v.name);
  EXPECT_EQ(got, (std::vector<std::string>{"adam", "Bob", "zoé", "Élise", "élodie"}));
}

TEST_F(BookTest, AFailedWriteKeepsTheChangeInMemory) {
  auto b = Open();
  protocol::Card c = MakeCard(60);
  ASSERT_TRUE(b->Add(c).ok());
  {
    // Writes fail until the end of this block.
    testing::ScopedWriteFailure failing;
    EXPECT_FALSE(b->SetReceive(c.id, false).ok());
  }
  EXPECT_TRUE(b->Known(c.id)->refused);
  // A different setter is used on purpose: its write stores the whole book, so it also carries the
  // refusal that could not be saved before. The reopened book must show both.
  ASSERT_TRUE(b->SetClipboard(c.id, true).ok());
  auto again = Open()->Known(c.id);
  EXPECT_TRUE(again->refused);
  EXPECT_TRUE(again->clipboard);
}

// Records the calls the actions make, in order.
struct Recorder {
  std::vector<std::string> calls;
  Status shares_result;
  // The callbacks hold a pointer to this recorder, so it must outlive the returned actions.
  // shares_result is read at the time of the call, so a test can set it later.
  BookActions Actions() {
    BookActions a;
    a.send_hello = [this](const std::string& id) { calls.push_back("hello " + id); };
    a.watch_vumos = [this] { calls.push_back("watch"); };
    a.changed = [this] { calls.push_back("changed"); };
    a.cancel_job = [this](std::string id) -> boost::asio::awaitable<Status> {
      calls.push_back("cancel " + id);
      co_return Error("job_state_invalid");  // ignored
    };
    a.release_family = [this](const std::string& id) { calls.push_back("family " + id); };
    a.close_share_sessions = [this](const std::string& id) { calls.push_back("sessions " + id); };
    a.kill_mux_link = [this](const std::string& id) { calls.push_back("mux " + id); };
    a.remove_from_shares = [this](const std::string& id) {
      calls.push_back("shares " + id);
      return shares_result;
    };
    return a;
  }
};

TEST_F(BookTest, ApproveVumo) {
  auto b = Open();
  protocol::Card c = MakeCard(70);
  ASSERT_TRUE(b->AddPending(c).ok());
  auto sink = std::make_shared<applog::MemorySink>();
  applog::Logger log(sink, applog::Level::kInfo);
  Recorder r;
  ASSERT_TRUE(ApproveVumo(*b, log, r.Actions(), c.id).ok());
  // Get skips pending entries, so finding the device shows that the approval took effect.
  EXPECT_TRUE(b->Get(c.id));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"hello " + c.id, "watch", "changed"}));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"device approved\" vumo=" + c.id), std::string::npos) << lines[0];

  // For an unknown device the book's error must come back before any callback runs.
  r.calls.clear();
  EXPECT_EQ(ApproveVumo(*b, log, r.Actions(), MakeCard(99).id).error().code(), "vumo_unknown");
  EXPECT_TRUE(r.calls.empty());
}

TEST_F(BookTest, ForgetVumoUnlinksInOrder) {
  runtime::IoPool io(1);
  auto forget = [&](VumoBook& book, const JobStore& jobs, const BookActions& act, const std::string& id) {
    // Waits for the coroutine's result, so the temporary returned by r.Actions() and the other
    // references live long enough.
    return runtime::testing::BlockOn(io.executor(), ForgetVumo(book, jobs, act, id));
  };
  auto b = Open();
  protocol::Card c = MakeCard(80), other = MakeCard(81);
  ASSERT_TRUE(b->Add(c).ok());
  JobStore jobs(Path("jobs.json"), nullptr);
  ASSERT_TRUE(jobs.Init().ok());
  auto job = [](std::string id, std::string device, std::string state) {
    Job j;
    j.id = std::move(id);
    j.vumo_id = std::move(device);
    j.state = std::move(state);
    return j;
  };
  // For the device being forgotten, j1 and j4 are unfinished while j2 and j5 have ended; j3
  // belongs to the other device. Only j1 and j4 may be cancelled.
  jobs.Add({job("j1", c.id, "running"), job("j2", c.id, "done"), job("j3", other.id, "queued"),
            job("j4", c.id, "paused"), job("j5", c.id, "failed")});
  Recorder r;
  ASSERT_TRUE(forget(*b, jobs, r.Actions(), c.id).ok());
  EXPECT_FALSE(b->Known(c.id));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"cancel j1", "cancel j4", "family " + c.id, "sessions " + c.id,
                                               "mux " + c.id, "shares " + c.id, "watch", "changed"}));

  // An unknown device still has its jobs cancelled and its family role
  // released, then the removal fails and nothing else runs.
  r.calls.clear();
  EXPECT_EQ(forget(*b, jobs, r.Actions(), c.id).error().code(), "vumo_unknown");
  // j1 and j4 appear again because the recorder's cancel only notes the call and leaves the job
  // store as it was.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"cancel j1", "cancel j4", "family " + c.id}));

  // A failed save of the shares is returned before the watch list.
  ASSERT_TRUE(b->Add(other).ok());
  r.calls.clear();
  r.shares_result = Error("io_error");
  EXPECT_EQ(forget(*b, jobs, r.Actions(), other.id).error().code(), "io_error");
  // Being the last call, it shows that neither the watch list nor the change signal followed.
  EXPECT_EQ(r.calls.back(), "shares " + other.id);
}

}  // namespace
}  // namespace vumo::app
