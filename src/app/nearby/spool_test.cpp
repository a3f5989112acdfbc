/*
 * Exercises the spool against real files in a temporary directory. Put feeds a LetterBody through
 * Spool and blocks until it is done, and Folders lists what is left on disk, so a test can compare
 * the returned result with the actual folders. The tests cover stored names and modes, refusals,
 * the limit on waiting uploads, and the taking, dropping and clearing of tokens. Each test builds
 * its own spool with a small byte limit.
 */
#include "app/nearby/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/common/test_tempdir.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;

// A body of `size` bytes of one letter, handed out in pieces, that may fail
// at its end instead of ending.
class LetterBody final : public BodyReader {
 public:
  // With fail set, all size bytes are delivered first and the error then takes the place of the
  // end.
  LetterBody(std::int64_t size, std::optional<Error> fail = std::nullopt)
      : left_(size), fail_(std::move(fail)) {}
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (left_ == 0) {
      if (fail_) co_return *fail_;
      co_return std::size_t{0};
    }
    // The cap of 10000 forces the spool to join short reads: a body of kLimit + 1 bytes arrives in
    // 11 reads, the last of a single byte.
    auto n = static_cast<std::size_t>(std::min<std::int64_t>({left_, std::int64_t(buf.size()), 10000}));
    std::memset(buf.data(), 'v', n);
    left_ -= static_cast<std::int64_t>(n);
    co_return n;
  }

 private:
  std::int64_t left_;
  std::optional<Error> fail_;
};

class NearbySpoolTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Built here and not as a plain member, so that Path is called only after the base set-up has
    // run.
    spool_.emplace(Path("nearby"), &pool_, kLimit);
  }
  Result<std::string> Put(std::string_view name, std::int64_t size,
                          std::optional<Error> fail = std::nullopt) {
    // The body lives on this stack frame; BlockOn waits for the coroutine that holds a reference
    // to it.
    LetterBody body(size, std::move(fail));
    return runtime::testing::BlockOn(pool_.executor(), spool_->Spool(name, body));
  }
  std::vector<std::string> Folders() {
    std::vector<std::string> out;
    // The folder appears with the first upload that gets past the name check, so a missing one
    // means no uploads.
    if (!fs::exists(Path("nearby"))) return out;
    for (const auto& e : fs::directory_iterator(Path("nearby"))) out.push_back(e.path().filename());
    return out;
  }

  static constexpr std::int64_t kLimit = 100000;
  runtime::WorkerPool pool_{2};
  // Declared after pool_ and so destroyed before it, since the spool keeps a pointer to the pool.
  std::optional<NearbySpool> spool_;
};

TEST_F(NearbySpoolTest, StoresUnderTheLastElementWithPrivateModes) {
  struct Case {
    std::string name, stored;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a/b/c.txt", "c.txt"},
      {"C:\\Users\\x\\d.txt", "d.txt"},
      {"mixed\\dir/e.txt", "e.txt"},
  };
  for (const Case& c : cases) {
    auto token = Put(c.name, 12);
    ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().text();
    EXPECT_EQ(token->size(), 32u);
    auto paths = spool_->takeSpooled({*token});
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->at(0), Path("nearby/" + *token + "/" + c.stored));
    EXPECT_EQ(ReadAll(paths->at(0)), std::string(12, 'v'));
    struct stat st {};
    ASSERT_EQ(::stat(paths->at(0).c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Path("nearby/" + *token).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(NearbySpoolTest, RefusalsLeaveNoFolder) {
  // The first three are refused by name before a folder is made. The last two fail with the folder
  // and file already created, so they show that Spool removes them: "big" passes the limit by one
  // byte, and "cut" delivers 5000 bytes before its error.
  struct Case {
    std::string name;
    std::int64_t size;
    std::optional<Error> fail;
    std::string want;
  } cases[] = {
      {"dir/", 1, {}, "nearby_name"},
      {"..", 1, {}, "nearby_name"},
      {"a\\..", 1, {}, "nearby_name"},
      {"big", kLimit + 1, {}, "nearby_too_big"},
      {"cut", 5000, Error("body_cut"), "body_cut"},
  };
  for (const Case& c : cases) {
    auto token = Put(c.name, c.size, c.fail);
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_EQ(token.error().code(), c.want) << c.name;
    EXPECT_EQ(Folders(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(spool_->size(), 0u);
  // The limit itself is allowed.
  EXPECT_TRUE(Put("exact", kLimit).ok());
}

TEST_F(NearbySpoolTest, AtMostTwoHundredWait) {
  // Empty bodies suffice, because the limit counts uploads and not bytes.
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kMaxSpooled; ++i) {
    auto t = Put("f" + std::to_string(i), 0);
    ASSERT_TRUE(t.ok());
    tokens.push_back(*t);
  }
  auto over = Put("one too many", 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), "nearby_too_many");
  // The refused upload left no folder behind.
  EXPECT_EQ(Folders().size(), kMaxSpooled);
  spool_->dropSpooled({tokens[0]});
  // Dropping one token leaves 199, so this upload fits only if the finished and refused ones also
  // gave their reservations back.
  EXPECT_TRUE(Put("room again", 0).ok());
}

TEST_F(NearbySpoolTest, TakeDropAndClear) {
  auto a = Put("a", 1), b = Put("b", 2);
  ASSERT_TRUE(a.ok() && b.ok());
  // Asked for in the reverse of upload order, to show that the paths follow the argument.
  auto both = spool_->takeSpooled({*b, *a});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, (std::vector<std::string>{Path("nearby/" + *b + "/b"), Path("nearby/" + *a + "/a")}));
  // Taking keeps them; one unknown token fails the whole call.
  EXPECT_TRUE(spool_->takeSpooled({*a}).ok());
  // The unknown token looks like a real one and follows a known one, so a partial result would
  // show up here.
  auto unknown = spool_->takeSpooled({*a, "0123456789abcdef0123456789abcdef"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), "nearby_source");

  // Tokens that are no folder names of ours delete nothing.
  ASSERT_TRUE(fs::create_directories(Path("keep")));
  // Joined to the spool folder, "../keep" would reach the directory made above and "" the whole
  // spool. The checks below confirm that both it and the two uploads survive.
  spool_->dropSpooled({"", "../keep", "..", "x.y"});
  EXPECT_TRUE(fs::exists(Path("keep")));
  EXPECT_EQ(Folders().size(), 2u);

  spool_->dropSpooled({*a});
  EXPECT_FALSE(spool_->takeSpooled({*a}).ok());
  EXPECT_EQ(Folders(), std::vector<std::string>{*b});

  spool_->Clear();
  // Clear removes the folder itself, not just its contents, and leaves its neighbour alone.
  EXPECT_FALSE(fs::exists(Path("nearby")));
  EXPECT_EQ(spool_->size(), 0u);
  EXPECT_TRUE(fs::exists(Path("keep")));
}

}  // namespace
}  // namespace vumo::app
