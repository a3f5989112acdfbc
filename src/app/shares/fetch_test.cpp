/*
 * Runs fetches against a real folder tree in a temporary folder and looks at the jobs they leave
 * in the store, then checks on its own how a repeated fetch is recognized. The fixture builds the
 * tree, starts an app and registers the tree as a share before each test body. The tests then call
 * enqueueFromShare directly and read the store back through Jobs(). A refused fetch is checked
 * twice, by its error code and by the store staying empty, because a request is queued whole or
 * not at all.
 */
#include "app/shares/fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/core/peer_fixture.hpp"
#include "app/shares/registry.hpp"
#include "app/shares/sessions.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A share holding a folder tree with what a fetch must never send beside
// what it must, and links in and out.
class ShareFetchTest : public peertest::PeerAppTest {
 protected:
  void SetUp() override {
    PeerAppTest::SetUp();
    share_dir_ = Path("share");
    for (const char* d : {"Photos/2020/trip", "Photos/empty", "Empty/sub", "outside/dir"}) {
      // Names starting with "outside" are made beside the share instead of in it, so that a link
      // to them leaves the root.
      fs::create_directories((std::string(d).starts_with("outside") ? Path(d) : share_dir_ + "/" + d));
    }
    for (const char* f : {"Photos/a.jpg", "Photos/2020/b.jpg", "Photos/2020/trip/c.jpg", "Photos/.DS_Store",
                          "Photos/._a.jpg", "Photos/Thumbs.db", "Photos/desktop.ini",
                          "Photos/.x.jpg.1a2b3c4d.vumopart", "doc.txt", "Photos/.hidden"}) {
      // The content includes the path, so sizes differ: 16 bytes for doc.txt, 26 for
      // Photos/2020/b.jpg. A job given another file's size would be noticed.
      WriteAll(share_dir_ + "/" + f, std::string("bytes of ") + f);
    }
    WriteAll(Path("outside/secret.txt"), "secret");
    WriteAll(Path("outside/dir/x.txt"), "secret");
    Symlink(Path("outside/secret.txt"), "Photos/out.txt");
    Symlink(Path("outside/dir"), "Photos/outdir");
    // A relative target is read from the link's own folder, so this one leads to Photos/a.jpg and
    // stays inside the share.
    Symlink("a.jpg", "Photos/in.jpg");
    Symlink("Photos", "photos_link");
    // Neither file, folder nor link: a walk passes over it, while a request naming it is refused.
    ASSERT_EQ(::mkfifo((share_dir_ + "/Photos/fifo").c_str(), 0600), 0);
    app_ = Build(
        [](Wiring& w) { w.shares = [](App& a) { return NewShareStore(a.root() + "/" + kSharesFile); }; });
    ASSERT_TRUE(app_);
    auto s = app_->shares().Add(share_dir_, {"dev"});
    ASSERT_TRUE(s.ok());
    share_ = *s;
  }
  void Symlink(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (share_dir_ + "/" + name).c_str()), 0) << name;
  }
  std::vector<Job> Jobs() {
    return app_->jobs().Select([](const Job&) { return true; });
  }
  static std::vector<std::string> Names(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.name);
    return out;
  }

  std::string share_dir_;
  Share share_;
};

TEST_F(ShareFetchTest, FoldersAndFilesBecomeJobsThatKeepTheirShare) {
  // Three jobs from four paths: the folder gives b.jpg and trip/c.jpg, doc.txt loses its leading
  // slash, b.jpg is already covered by its folder and is not sent twice, and Empty holds no file.
  auto n = enqueueFromShare(*app_, "dev", {"Photos/2020", "/doc.txt", "Photos/2020/b.jpg", "Empty"}, share_);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 3);
  const std::vector<Job> jobs = Jobs();
  EXPECT_EQ(Names(jobs), (std::vector<std::string>{"2020/b.jpg", "2020/trip/c.jpg", "doc.txt"}));
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.name);
    EXPECT_EQ(j.direction, kDirectionOut);
    EXPECT_EQ(j.vumo_id, "dev");
    EXPECT_EQ(j.state, kJobQueued);
    EXPECT_EQ(j.source_share, share_.id);
    EXPECT_EQ(j.source_path, share_dir_ + "/" + j.source_rel);
    struct stat st {};
    ASSERT_EQ(::lstat(j.source_path.c_str(), &st), 0);
    EXPECT_EQ(j.size, st.st_size);
    EXPECT_EQ(j.mtime, sourceInfoOf(st).mtime_ms);
  }
  EXPECT_EQ(jobs[0].source_rel, "Photos/2020/b.jpg");
  // source_rel is the path from the share, while the name starts at the fetched folder:
  // "Photos/2020" has 11 characters, so the name takes what follows position 12, "trip/c.jpg",
  // after "2020/".
  EXPECT_EQ(jobs[1].source_rel, "Photos/2020/trip/c.jpg");
  EXPECT_EQ(jobs[2].source_rel, "doc.txt");
  // The folder is one group named after it; the loose file has none.
  EXPECT_FALSE(jobs[0].group_id.empty());
  EXPECT_EQ(jobs[0].group_id, jobs[1].group_id);
  EXPECT_EQ(jobs[0].group_name, "2020");
  EXPECT_EQ(jobs[2].group_id, "");
  EXPECT_EQ(jobs[2].group_name, "");
  // On disk already, and announced.
  auto again =
      Build([](Wiring& w) { w.shares = [](App& a) { return NewShareStore(a.root() + "/" + kSharesFile); }; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jobs().Select([](const Job&) { return true; }).size(), 3u);
  EXPECT_NE(LogText().find("share fetch queued"), std::string::npos);
}

TEST_F(ShareFetchTest, AFolderWalkSkipsWhatIsNeverSentAndFollowsNoLink) {
  auto n = enqueueFromShare(*app_, "dev", {"Photos"}, share_);
  ASSERT_TRUE(n.ok()) << n.error().text();
  // Entries come in byte order, "." before "2" before "a", and a folder's contents come before the
  // next entry. A leading dot alone does not keep a file from being sent, as .hidden shows.
  EXPECT_EQ(Names(Jobs()), (std::vector<std::string>{"Photos/.hidden", "Photos/2020/b.jpg",
                                                     "Photos/2020/trip/c.jpg", "Photos/a.jpg"}));
}

TEST_F(ShareFetchTest, BadRequestsQueueNothing) {
  struct Case {
    std::vector<std::string> paths;
    std::string code;
  } cases[] = {
      {{"../outside/secret.txt"}, "share_request_invalid"},
      {{"doc.txt", "Photos/../.."}, "share_request_invalid"},
      {{""}, "share_request_invalid"},  // the share itself
      {{"/"}, "share_request_invalid"},
      {{"missing.txt"}, "share_entry_missing"},
      {{"doc.txt", "Photos/out.txt"}, "share_entry_missing"},
      {{"Photos/outdir"}, "share_entry_missing"},
      {{"Photos/in.jpg"}, "share_entry_missing"},      // a link, even inside
      {{"photos_link/a.jpg"}, "share_entry_missing"},  // through a link
      {{"photos_link"}, "share_entry_missing"},
      {{"Photos/fifo"}, "share_entry_missing"},
      {{"Empty"}, "nothing_to_send"},
      {{"Photos/empty", "Empty/sub"}, "nothing_to_send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.back());
    auto n = enqueueFromShare(*app_, "dev", c.paths, share_);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().code(), c.code);
    // Holds also for the mixed lists, where doc.txt alone could have been sent.
    EXPECT_TRUE(Jobs().empty());
  }
  // The share's folder gone.
  fs::rename(share_dir_, Path("moved"));
  // The path itself was good before the rename, so it is the opening of the share's folder that
  // fails here.
  auto n = enqueueFromShare(*app_, "dev", {"doc.txt"}, share_);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().code(), "share_entry_missing");
}

TEST_F(ShareFetchTest, TooManyFilesQueueNone) {
  // Four files in all, named ones counted.
  EXPECT_TRUE(enqueueFromShare(*app_, "dev", {"Photos/2020", "doc.txt", "Photos/a.jpg"}, share_, 4).ok());
  // The limit counts the jobs of one call, not those stored, but the check for an empty store at
  // the end needs these gone.
  ASSERT_TRUE(app_->jobs().RemoveWhere([](const Job&) { return true; }).ok());
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{"Photos"},
        std::vector<std::string>{"doc.txt", "Photos/2020", "Photos/a.jpg", "Empty"}}) {
    // Both lists come to four files. The limit is tested before a job is added, so three fit and
    // the fourth is refused; with a limit of 4 it still passed.
    auto n = enqueueFromShare(*app_, "dev", paths, share_, 3);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().code(), "too_many_files");
  }
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(ShareFetchTest, AFailedWriteOfTheJobStoreQueuesNothing) {
  Result<int> n = Error("unset");
  {
    // Lives only to the end of the block, so the store is read back after it is gone.
    testing::ScopedWriteFailure full;
    n = enqueueFromShare(*app_, "dev", {"doc.txt"}, share_);
  }
  ASSERT_FALSE(n.ok());
  // The jobs are added to the store before it is flushed, so a failed flush has to take them out
  // again by their ids.
  EXPECT_TRUE(Jobs().empty());
}

TEST(FetchMemoryTest, RepeatsWithinTenMinutesOnly) {
  runtime::FakeClock clock;
  fetchMemory memory(clock, std::chrono::minutes(10));
  auto [first, is_first] = memory.claim("dev/f1");
  EXPECT_TRUE(is_first);
  auto [again, is_again_first] = memory.claim("dev/f1");
  EXPECT_FALSE(is_again_first);
  // A repeat gets the value handed out by the first claim.
  EXPECT_EQ(again, first);
  // Another device's fetch with the same id is its own.
  EXPECT_TRUE(memory.claim("other/f1").second);
  clock.Advance(std::chrono::minutes(10));
  // Exactly ten minutes still counts as a repeat. One second more does not, which also shows that
  // the repeat made here did not start the time anew.
  EXPECT_FALSE(memory.claim("dev/f1").second);
  clock.Advance(1s);
  auto [later, is_later_first] = memory.claim("dev/f1");
  EXPECT_TRUE(is_later_first);
  EXPECT_NE(later, first);
}

}  // namespace
}  // namespace vumo::app::shares
