// Byte ranges on both sides: what the owner reads and refuses, the chunk
// cache, and the opener's checks, features, slots, sessions and chunks
// against an owner the test plays.

#include "app/shares/ranges.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/shares/confined.hpp"
#include "app/shares/test_sessions.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Context;
using runtime::testing::Slot;
using Request = testing::FarMessage<protocol::shareRequest>;

// A share on disk with one readable picture, a.jpg, and around it the entries that answerRange
// must refuse: a text file, a folder, links and a pipe. Except for notes.txt their names end in
// .jpg, so the name check alone cannot turn them away.
class AnswerRangeTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    share_.id = "0123456789abcdef0123456789abcdef";
    share_.path = Path("share");
    fs::create_directories(share_.path + "/folder.jpg");
    fs::create_directories(Path("outside"));
    // Each byte equals its offset, so a read from the wrong place shows up in the comparison.
    for (int i = 0; i < 256; ++i) bytes_.push_back(static_cast<char>(i));
    WriteAll(share_.path + "/a.jpg", bytes_);
    WriteAll(share_.path + "/notes.txt", "text");
    WriteAll(Path("outside/secret.jpg"), "secret");
    // A relative link to a file of the same share: its target would be allowed, and only the link
    // itself is the reason to refuse.
    ASSERT_EQ(::symlink("a.jpg", (share_.path + "/link.jpg").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside/secret.jpg").c_str(), (share_.path + "/out.jpg").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside").c_str(), (share_.path + "/outdir").c_str()), 0);
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((share_.path + "/fifo.jpg").c_str(), 0600), 0);
    // Seconds and nanoseconds are both set, so an answer that dropped the fraction would not
    // match. 1,700,000,000 s and 123,456,789 ns make 1,700,000,000,123,456,789.
    const timespec t{1'700'000'000, 123'456'789};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (share_.path + "/a.jpg").c_str(), times, 0), 0);
  }
  // The request's share field stays empty: answerRange gets the share as an argument and reads
  // only path, start and length.
  static protocol::shareRequest Range(std::string path, std::int64_t start, std::int64_t length) {
    protocol::shareRequest r;
    r.op = "range";
    r.path = std::move(path);
    r.start = start;
    r.length = length;
    return r;
  }

  Share share_;
  std::string bytes_;
};

TEST_F(AnswerRangeTest, ReadsWhatIsThere) {
  // from and count name the slice of bytes_ that the body must equal; a count of 0 stands for an
  // empty body.
  struct Case {
    std::int64_t start, length;
    std::size_t from, count;
  };
  const Case cases[] = {
      {0, 10, 0, 10},
      {250, 100, 250, 6},  // past the end: up to the end
      {0, kMaxRangeLength, 0, 256},
      {256, 1, 0, 0},  // at the end: nothing, no error
      {9999, 5, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = answerRange(share_, Range("a.jpg", c.start, c.length));
    ASSERT_TRUE(r.ok()) << c.start << ": " << r.error().text();
    // The head is the same in each case, also where the body is empty, because it is filled in
    // before the offset is compared with the size.
    EXPECT_EQ(r->head.size, 256);
    EXPECT_EQ(r->head.mtime, 1'700'000'000'123'456'789);
    EXPECT_TRUE(r->head.error.empty());
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), bytes_.substr(c.from, c.count)) << c.start;
  }
}

TEST_F(AnswerRangeTest, RefusesWhatIsNoRangeableFile) {
  struct Case {
    std::string path;
    std::int64_t start, length;
    std::string code;
  };
  // Two groups: requests refused for their span, name or path, and well-formed requests for a .jpg
  // that cannot be opened or is no regular file. Lengths are tried just outside both limits, 0 and
  // 4,194,305.
  const Case cases[] = {
      {"a.jpg", 0, kMaxRangeLength + 1, "share_request_invalid"},
      {"a.jpg", 0, 0, "share_request_invalid"},
      {"a.jpg", 0, -1, "share_request_invalid"},
      {"a.jpg", -1, 10, "share_request_invalid"},
      {"notes.txt", 0, 10, "share_request_invalid"},  // a text file
      {"", 0, 10, "share_request_invalid"},           // the root
      {"x/..", 0, 10, "share_request_invalid"},
      {"../outside/secret.jpg", 0, 10, "share_request_invalid"},
      {"missing.jpg", 0, 10, "share_entry_missing"},
      {"folder.jpg", 0, 10, "share_entry_missing"},  // a folder
      {"link.jpg", 0, 10, "share_entry_missing"},    // a link, even inside
      {"out.jpg", 0, 10, "share_entry_missing"},
      {"outdir/secret.jpg", 0, 10, "share_entry_missing"},  // through a link
      {"fifo.jpg", 0, 10, "share_entry_missing"},           // and it does not block
  };
  // The kernel's resolution and the walk that stands in for it alike.
  for (auto resolver : {ConfinedRoot::Resolver::kAuto, ConfinedRoot::Resolver::kWalk}) {
    // The setting belongs to the class, not to one root, so it also reaches the root that
    // answerRange opens for itself.
    ConfinedRoot::SetResolverForTesting(resolver);
    for (const Case& c : cases) {
      auto r = answerRange(share_, Range(c.path, c.start, c.length));
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().code(), c.code) << c.path << " " << c.start << "+" << c.length;
    }
    // A picture that must be served, so that a resolver failing on everything cannot pass as one
    // that refuses well.
    EXPECT_TRUE(answerRange(share_, Range("a.jpg", 0, 1)).ok());
  }
  // Put back, or the walk would stay in force for the tests that follow in this process.
  ConfinedRoot::SetResolverForTesting(ConfinedRoot::Resolver::kAuto);
  // Now the share's own folder is missing: opening the root fails, before a.jpg is looked for.
  share_.path = Path("gone");
  auto gone = answerRange(share_, Range("a.jpg", 0, 10));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "share_entry_missing");
}

// Endings count whatever their case, and a folder in front does no harm. "._a.jpg" is refused in
// spite of its picture ending.
TEST(RangeableTest, PicturesAndVideosOnly) {
  EXPECT_TRUE(rangeable("a/b.JPG"));
  EXPECT_TRUE(rangeable("clip.mov"));
  EXPECT_FALSE(rangeable("a.txt"));
  EXPECT_FALSE(rangeable("._a.jpg"));
}

TEST(RangeCacheTest, SixteenMostRecentForTwoMinutes) {
  runtime::FakeClock clock;
  rangeCache cache(clock);
  // The byte and the mtime both carry i, so chunks of different numbers never compare equal.
  auto chunk = [](int i) { return RangeChunk{Bytes(1, static_cast<std::uint8_t>(i)), 100, i}; };
  // Fills the cache exactly to its limit, with k15 in front and k0 at the back, next to go.
  for (int i = 0; i < 16; ++i) cache.put("k" + std::to_string(i), chunk(i));
  // k0 read again: k1 is now the least recently used.
  ASSERT_TRUE(cache.get("k0"));
  cache.put("k16", chunk(16));
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_FALSE(cache.get("k1")) << "pushed out";
  EXPECT_EQ(cache.get("k0"), chunk(0));
  EXPECT_EQ(cache.get("k16"), chunk(16));
  // The same key replaces its chunk.
  cache.put("k16", chunk(99));
  EXPECT_EQ(cache.get("k16"), chunk(99));
  // Still 16: the replaced entry left the list before the new one came in, so no other key was
  // pushed out.
  EXPECT_EQ(cache.size(), 16u);

  // The clock has stood still so far, so the chunks all have the same age. At exactly two minutes
  // the test for "older than" does not yet hold.
  clock.Advance(2min);
  EXPECT_TRUE(cache.get("k2")) << "two minutes old";
  clock.Advance(1s);
  // The hit a second ago moved k2 to the front but did not make it younger.
  EXPECT_FALSE(cache.get("k2")) << "older: dropped";
  // Only k2 is gone. The other 15 are just as old, but a chunk past its time stays counted until a
  // get for its key drops it.
  EXPECT_EQ(cache.size(), 15u);
  // The length is given because the text holds NULs: 3 + 1 + 2 + 1 + 7 + 1 + 1 = 16. The "3" is a
  // literal of its own, since "\03" would be read as one octal escape.
  EXPECT_EQ(chunkKey("dev", "s1", "a/b.jpg", 3), std::string("dev\0s1\0a/b.jpg\0"
                                                             "3",
                                                             16));
}

// The opener against an owner the test plays.
class RemoteRangeTest : public testing::ShareSessionTest {
 protected:
  void SetUp() override {
    ShareSessionTest::SetUp();
    StartWith();
  }
  Result<RangeChunk> Range(std::string path, std::int64_t start, std::int64_t length) {
    return Block(
        RemoteRange(*app_, Context::Background(), peer().id(), "s1", std::move(path), start, length));
  }
  // The owner's answer: size 5,000,000, the request's bytes as they would be.
  static void Serve(testing::FarEnd<protocol::shareRequest>& owner, const Request& r, std::size_t bytes) {
    protocol::shareResponse head = ReplyTo(r);
    head.size = 5'000'000;
    head.mtime = 77;
    // The bytes carry the number of the chunk that start lies in: offset 2,097,152 gives bytes of
    // 1, offsets below it give 0.
    ASSERT_TRUE(owner.Send(head, Bytes(bytes, static_cast<std::uint8_t>(r.head.start / kRangeChunk))).ok());
  }
};

TEST_F(RemoteRangeTest, LocalChecksAndFeatures) {
  struct Case {
    std::vector<std::string> features;
    bool online;
    std::string path;
    std::int64_t start, length;
    std::string code;
  };
  // The first four cases offer each feature needed, so only the local check can fail. The next two
  // lack the one feature their kind of file needs: "share_range" alone does not do for a picture.
  // The last offers both but is offline.
  const Case cases[] = {
      {{"share", "share_range", "share_range_any"}, true, "a.txt", 0, 10, "share_request_invalid"},
      {{"share", "share_range", "share_range_any"}, true, "a.jpg", -1, 10, "share_request_invalid"},
      {{"share", "share_range", "share_range_any"}, true, "a.jpg", 0, 0, "share_request_invalid"},
      {{"share", "share_range", "share_range_any"},
       true,
       "a.jpg",
       0,
       kMaxRangeLength + 1,
       "share_request_invalid"},
      {{"share"}, true, "v.mp4", 0, 10, "share_range_unsupported"},
      {{"share", "share_range"}, true, "a.jpg", 0, 10, "share_range_unsupported"},
      {{"share", "share_range", "share_range_any"}, false, "a.jpg", 0, 10, "vumo_offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.length));
    Online(c.features);
    // Presence is taken back after Online, so the features were announced and only the connection
    // is missing.
    if (!c.online) app_->dispatch(peertest::PresenceOf({{peer().id(), false}}));
    Slot<Result<RangeChunk>> got;
    Go(got, RemoteRange(*app_, Context::Background(), peer().id(), "s1", c.path, c.start, c.length));
    ASSERT_TRUE(AdvanceUntil(got));
    Result<RangeChunk> r = got.Get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
  }
  // None of the cases got as far as opening a session.
  EXPECT_EQ(Opens(), 0u);
}

TEST_F(RemoteRangeTest, PicturesOnThePlainSessionVideosOnAStreamOne) {
  Online({"share", "share_range", "share_range_any", "share_stream"});
  Slot<Result<RangeChunk>> picture;
  Go(picture, RemoteRange(*app_, Context::Background(), peer().id(), "s1", "a.jpg", 10, 4));
  // The first range opens the session that the test answers here; plain is kept, because later
  // ranges must arrive on it again.
  auto plain = Answer(1);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(NthOpen(1).stream);
  auto r = plain->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.op, "range");
  EXPECT_EQ(r->head.share, "s1");
  EXPECT_EQ(r->head.path, "a.jpg");
  EXPECT_EQ(r->head.start, 10);
  EXPECT_EQ(r->head.length, 4);
  EXPECT_TRUE(r->body.empty());
  // An owner that sends more than was asked for: cut to the length.
  Serve(*plain, *r, 9);
  Result<RangeChunk> got = picture.Get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Nine bytes were sent for a length of 4. Only the body is cut; size and mtime are the owner's.
  EXPECT_EQ(got->data.size(), 4u);
  EXPECT_EQ(got->size, 5'000'000);
  EXPECT_EQ(got->mtime, 77);

  Slot<Result<RangeChunk>> video;
  Go(video, RemoteRange(*app_, Context::Background(), peer().id(), "s1", "v.MOV", 0, 100));
  // The second opening, although the plain session is still there: a video does not share it when
  // the owner offers streams.
  auto stream = Answer(2);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(NthOpen(2).stream);
  auto vr = stream->Next();
  ASSERT_TRUE(vr);
  // The owner refuses the request itself: this owner does not serve it.
  protocol::shareResponse refused = ReplyTo(*vr);
  refused.error = "share_request_invalid";
  ASSERT_TRUE(stream->Send(refused).ok());
  Result<RangeChunk> v = video.Get();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().code(), "share_range_unsupported");
  // Its other codes pass through.
  Slot<Result<RangeChunk>> missing;
  // A picture again, so the request must come in on the first session rather than open a third.
  Go(missing, RemoteRange(*app_, Context::Background(), peer().id(), "s1", "gone.jpg", 0, 1));
  auto m = plain->Next();
  ASSERT_TRUE(m);
  protocol::shareResponse gone = ReplyTo(*m);
  gone.error = "share_entry_missing";
  ASSERT_TRUE(plain->Send(gone).ok());
  EXPECT_EQ(missing.Get().error().code(), "share_entry_missing");

  // Without "share_stream" a video goes on the plain session.
  Online({"share", "share_range", "share_range_any"});
  Slot<Result<RangeChunk>> plain_video;
  Go(plain_video, RemoteRange(*app_, Context::Background(), peer().id(), "s1", "v.mp4", 0, 1));
  auto pv = plain->Next();
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->head.path, "v.mp4");
  Serve(*plain, *pv, 1);
  EXPECT_TRUE(plain_video.Get().ok());
  // Four ranges, two sessions: the missing picture and the last video both used the plain one.
  EXPECT_EQ(Opens(), 2u);
}

TEST_F(RemoteRangeTest, AFourthRangeWaitsForASlot) {
  Online({"share", "share_range", "share_range_any"});
  // Each result sits in its own allocation, because the running coroutine writes into it while the
  // vector grows and moves its elements.
  std::vector<std::unique_ptr<Slot<Result<RangeChunk>>>> got;
  for (int i = 0; i < 4; ++i) {
    got.push_back(std::make_unique<Slot<Result<RangeChunk>>>());
    Go(*got.back(),
       RemoteRange(*app_, Context::Background(), peer().id(), "s1", "a" + std::to_string(i) + ".jpg", 0, 10));
  }
  auto owner = Answer(1);
  ASSERT_TRUE(owner);
  std::vector<Request> first;
  for (int i = 0; i < 3; ++i) {
    // Whichever three got a slot are taken as they come; the test does not rely on their order.
    auto r = owner->Next();
    ASSERT_TRUE(r);
    first.push_back(std::move(*r));
  }
  EXPECT_FALSE(owner->Next(200ms)) << "three at once";
  // One answer ends one RemoteRange, whose guard gives its slot back, and that alone lets the
  // fourth request out.
  Serve(*owner, first[0], 10);
  auto fourth = owner->Next();
  ASSERT_TRUE(fourth);
  for (const Request& r : {first[1], first[2], *fourth}) Serve(*owner, r, 10);
  for (auto& g : got) EXPECT_TRUE(g->Get().ok());
  // A caller whose context ends while it waits gets its error.
  for (int i = 0; i < 3; ++i) {
    // All three slots are taken once more and stay so, as the owner holds back its answers until
    // after the cancel.
    got[i] = std::make_unique<Slot<Result<RangeChunk>>>();
    Go(*got[i], RemoteRange(*app_, Context::Background(), peer().id(), "s1", "b.jpg", 0, 10));
  }
  std::vector<Request> held;
  for (int i = 0; i < 3; ++i) {
    auto r = owner->Next();
    ASSERT_TRUE(r);
    held.push_back(std::move(*r));
  }
  // A context of its own, so that only the waiting call is cancelled and the three holders go on.
  Context waiting = Context::Root(clock_);
  Slot<Result<RangeChunk>> late;
  Go(late, RemoteRange(*app_, waiting, peer().id(), "s1", "c.jpg", 0, 10));
  EXPECT_FALSE(late.WaitFor(100ms));
  waiting.Cancel(Error("gone_away"));
  // The error given to Cancel comes back unchanged, through the failed Acquire.
  EXPECT_EQ(late.Get().error().code(), "gone_away");
  for (const Request& r : held) Serve(*owner, r, 10);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(got[i]->Get().ok());
  // Slots are free again by now, so a request still queued would have been sent here.
  EXPECT_FALSE(owner->Next(100ms)) << "the late one never went out";
}

TEST_F(RemoteRangeTest, ChunksAreReadWholeAndKept) {
  Online({"share", "share_range", "share_range_any"});
  Slot<Result<RangeChunk>> c1;
  Go(c1, RemoteChunk(*app_, Context::Background(), peer().id(), "s1", "a.jpg", 1));
  auto owner = Answer(1);
  ASSERT_TRUE(owner);
  auto r = owner->Next();
  ASSERT_TRUE(r);
  // Chunk 1 starts at 1 × 2,097,152 and is asked for at full length, whatever the file's size.
  EXPECT_EQ(r->head.start, kRangeChunk);
  EXPECT_EQ(r->head.length, kRangeChunk);
  Serve(*owner, *r, static_cast<std::size_t>(kRangeChunk));
  ASSERT_TRUE(c1.Get().ok());
  // Again: from the cache, nothing asked.
  Result<RangeChunk> again = Block(RemoteChunk(*app_, Context::Background(), peer().id(), "s1", "a.jpg", 1));
  ASSERT_TRUE(again.ok());
  // Serve filled the chunk with 2,097,152 / 2,097,152 = 1, so the cached copy must be all ones.
  EXPECT_EQ(again->data, Bytes(static_cast<std::size_t>(kRangeChunk), 1));
  EXPECT_FALSE(owner->Next(100ms));

  // An empty chunk (at the end of the file) is not kept.
  for (int round = 0; round < 2; ++round) {
    Slot<Result<RangeChunk>> end;
    // Chunk 5 starts at 10,485,760, beyond the 5,000,000 bytes the owner reports. The second round
    // must reach the owner again, which it would not if the empty answer had been kept.
    Go(end, RemoteChunk(*app_, Context::Background(), peer().id(), "s1", "a.jpg", 5));
    auto e = owner->Next();
    ASSERT_TRUE(e) << "asked again: round " << round;
    Serve(*owner, *e, 0);
    ASSERT_TRUE(end.Get().ok());
  }
  // Nor is a failed one.
  for (int round = 0; round < 2; ++round) {
    Slot<Result<RangeChunk>> failed;
    // Another file than before, so no chunk of a.jpg in the cache can answer for it.
    Go(failed, RemoteChunk(*app_, Context::Background(), peer().id(), "s1", "b.jpg", 0));
    auto f = owner->Next();
    ASSERT_TRUE(f) << "asked again: round " << round;
    protocol::shareResponse head = ReplyTo(*f);
    head.error = "share_entry_missing";
    ASSERT_TRUE(owner->Send(head).ok());
    EXPECT_EQ(failed.Get().error().code(), "share_entry_missing");
  }
  // A negative number is refused before the key is built, so neither the cache nor the owner is
  // asked.
  EXPECT_FALSE(Block(RemoteChunk(*app_, Context::Background(), peer().id(), "s1", "a.jpg", -1)).ok());
}

}  // namespace
}  // namespace vumo::app::shares
