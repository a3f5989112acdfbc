/*
 * Tests the checkpoint list and the rebuilding of a hash from it. The list rules are checked on
 * offsets with made-up states; the restore tests use real saved states and a part file whose early
 * bytes are spoiled, so that reading too much shows up as a wrong digest. The last test joins the
 * two, recording while it hashes and then resuming from the result.
 */
#include "app/transfer/checkpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/common/test_tempdir.hpp"
#include "app/transfer/protocol.hpp"
#include "base/unique_fd.hpp"
#include "crypto/hash.hpp"

namespace vumo::app::transfer {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// Repeatable bytes that vary with the index, so hashing the wrong range gives another digest.
// Index 0 gives 0; index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return b;
}

// The saved state after exactly the first `offset` bytes. `offset` must not exceed the data's
// size.
Bytes StateAt(const Bytes& data, std::int64_t offset) {
  crypto::ResumableSha256 h;
  h.Update(ByteView(data).first(static_cast<std::size_t>(offset)));
  return *marshalHash(h);
}

std::vector<std::int64_t> Offsets(const std::vector<HashCheckpoint>& list) {
  std::vector<std::int64_t> out;
  for (const auto& cp : list) out.push_back(cp.offset);
  return out;
}

TEST(RecordCheckpointTest, ListRules) {
  const Bytes state = {1, 2, 3};
  // Old entries all carry the state {9}, which tells them from the new one's {1, 2, 3}.
  auto list = [&](std::vector<std::int64_t> offsets) {
    std::vector<HashCheckpoint> out;
    for (auto o : offsets) out.push_back({o, Bytes{9}});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::int64_t> before;
    std::int64_t written;
    bool has_state;
    std::vector<std::int64_t> after;
  } cases[] = {
      {"first", {}, 64 * kMiB, true, {64 * kMiB}},
      {"a fifth drops the oldest",
       {64 * kMiB, 128 * kMiB, 192 * kMiB, 256 * kMiB},
       320 * kMiB,
       true,
       {128 * kMiB, 192 * kMiB, 256 * kMiB, 320 * kMiB}},
      {"a lower one drops those at or above it",
       {64 * kMiB, 128 * kMiB, 192 * kMiB},
       100 * kMiB,
       true,
       {64 * kMiB, 100 * kMiB}},
      {"the same position is replaced", {64 * kMiB, 128 * kMiB}, 128 * kMiB, true, {64 * kMiB, 128 * kMiB}},
      {"an interruption between checkpoints",
       {64 * kMiB},
       64 * kMiB + 262144,
       true,
       {64 * kMiB, 64 * kMiB + 262144}},
      {"not a multiple of the chunk", {64 * kMiB}, 64 * kMiB + 1000, true, {64 * kMiB}},
      {"no state", {64 * kMiB}, 128 * kMiB, false, {64 * kMiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto after =
        recordCheckpoint(list(c.before), c.written, c.has_state ? std::optional<Bytes>(state) : std::nullopt);
    EXPECT_EQ(Offsets(after), c.after);
    // Where the offsets changed, the last entry must be the new one, with its own state.
    if (c.has_state && Offsets(after) != Offsets(list(c.before))) {
      EXPECT_EQ(after.back().state, state);
    }
  }
}

class RestoreHashTest : public testing::TempDirTest {
 protected:
  // The part file: the right bytes from `good_from` on, and 0xff before,
  // so a digest that comes out right shows that nothing before `good_from`
  // was read.
  UniqueFd Part(const Bytes& data, std::int64_t good_from, std::size_t length) {
    // `good_from` may not exceed `length`, or the fill below would run past the end of the buffer.
    Bytes on_disk(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    std::fill(on_disk.begin(), on_disk.begin() + good_from, 0xff);
    std::string path = Path("x.part");
    WriteAll(path, std::string(on_disk.begin(), on_disk.end()));
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
};

TEST_F(RestoreHashTest, WalksBackOverSkippedAndDamagedCheckpoints) {
  const std::int64_t c = 262144;
  // Sixteen chunks make 4 MiB. Starting at byte 0, an offset of 10 chunks is 2,621,440 bytes, more
  // than two read pieces of 1 MiB, so the read loop has to go round several times.
  const Bytes data = Pattern(16 * c);
  Bytes damaged = StateAt(data, 8 * c);
  // One flipped bit must be enough for the entry to be passed over, whether the state no longer
  // restores or now claims another length.
  damaged[10] ^= 0x40;
  Bytes truncated = StateAt(data, 8 * c);
  truncated.resize(truncated.size() - 3);
  struct Case {
    std::string name;
    std::vector<HashCheckpoint> checkpoints;
    std::int64_t offset;
    std::int64_t reads_from;  // the checkpoint that must be used
  } cases[] = {
      {"the highest at or below the offset; the one beyond is skipped",
       {{4 * c, StateAt(data, 4 * c)}, {8 * c, StateAt(data, 8 * c)}, {12 * c, StateAt(data, 12 * c)}},
       10 * c,
       8 * c},
      {"a damaged one gives way to the one before",
       {{4 * c, StateAt(data, 4 * c)}, {8 * c, damaged}, {12 * c, StateAt(data, 12 * c)}},
       10 * c,
       4 * c},
      {"a cut one gives way to the one before",
       {{4 * c, StateAt(data, 4 * c)}, {8 * c, truncated}},
       10 * c,
       4 * c},
      {"a state of another position is not used",
       {{4 * c, StateAt(data, 4 * c)}, {8 * c, StateAt(data, 6 * c)}},
       10 * c,
       4 * c},
      {"none restores: from byte 0", {{4 * c, Bytes{1, 2}}, {8 * c, damaged}}, 10 * c, 0},
      {"none at all", {}, 3 * c, 0},
      {"exactly at a checkpoint: nothing is read", {{8 * c, StateAt(data, 8 * c)}}, 8 * c, 8 * c},
      {"offset 0", {{8 * c, StateAt(data, 8 * c)}}, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Spoiling everything below the expected checkpoint proves the choice: starting from a lower
    // one would hash 0xff bytes and miss the digest.
    UniqueFd fd = Part(data, tc.reads_from, data.size());
    ASSERT_TRUE(fd);
    auto h = restoreHash(tc.checkpoints, tc.offset, fd.get());
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(h->Size(), static_cast<std::uint64_t>(tc.offset));
    EXPECT_EQ(h->Sum(), crypto::Sha256Digest(ByteView(data).first(static_cast<std::size_t>(tc.offset))));
  }
}

TEST_F(RestoreHashTest, PartFileShorterThanTheOffsetIsAReadError) {
  const std::int64_t c = 262144;
  const Bytes data = Pattern(4 * c);
  // The file ends at 3 chunks while 4 are asked for. The hash resumes at chunk 1, reads up to
  // chunk 3, and then pread returns 0, which must be an error and not a short digest.
  UniqueFd fd = Part(data, 0, 3 * c);
  auto h = restoreHash({{c, StateAt(data, c)}}, 4 * c, fd.get());
  ASSERT_FALSE(h.ok());
  // With descriptor -1 the read itself fails, which covers the other error path.
  auto closed = restoreHash({}, c, -1);
  ASSERT_FALSE(closed.ok());
}

// What the receiver saves while writing and what a resume rebuilds agree.
TEST_F(RestoreHashTest, RecordedCheckpointsResume) {
  const std::int64_t c = 262144;
  const Bytes data = Pattern(12 * c);
  crypto::ResumableSha256 h;
  std::vector<HashCheckpoint> list;
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(data.size()); at += c) {
    h.Update(ByteView(data).subspan(static_cast<std::size_t>(at), c));
    // Every second chunk is recorded: 2, 4, 6, 8, 10 and 12 chunks. Only four entries stay, hence
    // 6 to 12 below.
    if ((at + c) % (2 * c) == 0) list = recordCheckpoint(std::move(list), at + c, marshalHash(h));
  }
  EXPECT_EQ(Offsets(list), (std::vector<std::int64_t>{6 * c, 8 * c, 10 * c, 12 * c}));
  UniqueFd fd = Part(data, 10 * c, data.size());
  // The entry at 12 lies beyond the offset, so the one at 10 is used and a single chunk is read
  // from the file.
  auto back = restoreHash(list, 11 * c, fd.get());
  ASSERT_TRUE(back.ok());
  // The twelfth chunk is added as if it had just arrived; the digest must then equal that of the
  // whole data hashed in one go.
  back->Update(ByteView(data).subspan(11 * c));
  EXPECT_EQ(back->Sum(), crypto::Sha256Digest(data));
}

}  // namespace
}  // namespace vumo::app::transfer
