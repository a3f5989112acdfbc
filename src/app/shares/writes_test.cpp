/*
 * Runs the share write functions against a real folder tree with links in it and a registry kept
 * in a temporary directory. ShareWritesTest builds one share with a writer and a reader; its
 * helpers make destinations and jobs, and the tests follow a job from the check of its destination
 * to the creation and removal of its part file. RequireShareWriteTest instead starts an
 * application object with linked peers and a fake clock, since the sender's check depends on what
 * the other device announces and on a wait.
 */
#include "app/shares/writes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/common/test_tempdir.hpp"
#include "app/core/peer_fixture.hpp"
#include "app/shares/registry.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The umask can only be read by replacing it, so it is set to 0 for a moment and put back at once.
// The expected modes need it, as the system takes its bits away from 0755 and 0644.
mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The tree has a folder chain, a plain file, a link that stays inside the share and one that
// leaves it, so each test can choose its obstacle by name.
class ShareWritesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    share_dir_ = Path("share");
    outside_ = Path("outside");
    fs::create_directories(share_dir_ + "/Photos/2024");
    fs::create_directories(outside_);
    WriteAll(share_dir_ + "/file.txt", "x");
    ASSERT_EQ(::symlink("Photos", (share_dir_ + "/inlink").c_str()), 0);
    // The target is relative to the share's folder, so it leads to the sibling "outside", beyond
    // the share.
    ASSERT_EQ(::symlink("../outside", (share_dir_ + "/outlink").c_str()), 0);
    reg_ = std::make_unique<Registry>(Path("shares.json"));
    ASSERT_TRUE(reg_->Init().ok());
    auto s = reg_->Add(share_dir_, {"writer", "reader"});
    ASSERT_TRUE(s.ok());
    // Both devices were added to the share, but only one stays a writer; "reader" is there to be
    // refused although the share knows it.
    ASSERT_TRUE(reg_->Update(s->id, {.writers = std::vector<std::string>{"writer"}}).ok());
    // Read back after the update, so the copy carries the final writers.
    share_ = *reg_->Get(s->id);
  }

  Result<std::optional<shareTarget>> Authorize(const std::string& sender, std::string share,
                                               std::string dir) {
    return authorizeDest(*reg_, sender, protocol::ShareDest{std::move(share), std::move(dir)});
  }

  // Skips authorizeDest and hands the target straight to shareJob, so tests may use names and
  // folders that the check never saw. group_dir starts out filled so that its clearing can be
  // seen.
  Job ShareJob(const std::string& name, const std::string& dir = "Photos") {
    Job j;
    j.id = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d";
    j.direction = kDirectionIn;
    j.group_dir = "/somewhere";
    shareJob(j, shareTarget{share_, dir}, name, j.id);
    return j;
  }

  std::string share_dir_, outside_;
  std::unique_ptr<Registry> reg_;
  Share share_;
};

TEST_F(ShareWritesTest, AuthorizeDest) {
  struct Case {
    const char* what;
    std::string sender, share, dir;
    const char* err;  // nullptr: a target
  };
  // The order of the checks shows in the codes: a bad folder name fails before the share is looked
  // up, and a sender without the right to write learns nothing about the folder. "file.txt" exists
  // but is no folder, while "file.txt/x" fails in the lookup itself, hence the two different
  // codes.
  const Case cases[] = {
      {"root", "writer", share_.id, "", nullptr},
      {"folder", "writer", share_.id, "Photos/2024", nullptr},
      {"link inside", "writer", share_.id, "inlink", nullptr},
      {"bad folder name", "writer", share_.id, "../x", "dest_invalid"},
      {"no such share", "writer", "0123", "", "share_missing"},
      {"browser only", "reader", share_.id, "", "share_read_only"},
      {"stranger", "someone", share_.id, "", "share_read_only"},
      {"missing folder", "writer", share_.id, "Videos", "folder_missing"},
      {"a file", "writer", share_.id, "file.txt", "folder_missing"},
      {"below a file", "writer", share_.id, "file.txt/x", "dest_invalid"},
      {"link out", "writer", share_.id, "outlink", "dest_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Authorize(c.sender, c.share, c.dir);
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->share.id, share_.id);
    // The folder comes back as it was given: "inlink" stays "inlink" and is not replaced by the
    // "Photos" it leads to.
    EXPECT_EQ((*got)->dir, c.dir);
  }
  // Without a destination the answer comes before any look at the sender or the share, so even an
  // unknown sender gets success with no target.
  auto none = authorizeDest(*reg_, "anyone", std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(ShareWritesTest, AuthorizeDestRefusesAShareWhoseFolderIsGoneOrReplaced) {
  fs::rename(share_dir_, Path("moved"));
  auto gone = Authorize("writer", share_.id, "");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "share_missing");

  // The registered path exists again, but as a link to a real folder. The share's own folder may
  // not be a link, so the code is the same as for a missing one.
  ASSERT_EQ(::symlink(outside_.c_str(), share_dir_.c_str()), 0);
  auto linked = Authorize("writer", share_.id, "");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code(), "share_missing");
}

TEST_F(ShareWritesTest, ShareJobPlacesTheHiddenPartFile) {
  struct Case {
    std::string name, dir, part;
  };
  // The part name takes a leading dot and the first eight characters of the job's id. The dot is
  // added even to a name that has one, so ".profile" becomes "..profile".
  const Case cases[] = {
      {"a.jpg", "Photos", "/Photos/.a.jpg.1a2b3c4d.vumopart"},
      {"a.jpg", "", "/.a.jpg.1a2b3c4d.vumopart"},
      {"trip/day 1/a.jpg", "Photos/2024", "/Photos/2024/trip/day 1/.a.jpg.1a2b3c4d.vumopart"},
      {".profile", "", "/..profile.1a2b3c4d.vumopart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = ShareJob(c.name, c.dir);
    EXPECT_EQ(j.part_path, share_dir_ + c.part);
    EXPECT_EQ(j.share_id, share_.id);
    EXPECT_EQ(j.share_dir, c.dir);
    EXPECT_TRUE(j.group_dir.empty());
  }
  // An id of just eight characters gives the same name as the full one that starts with them.
  EXPECT_EQ(SharePartName("a.jpg", "1a2b3c4d"), ".a.jpg.1a2b3c4d.vumopart");
}

TEST_F(ShareWritesTest, CreateAndRemoveThroughTheRoot) {
  // SetUp makes no "trip", so opening the part file has to create that folder first, which lets
  // its mode be checked too.
  Job j = ShareJob("trip/a.jpg");
  auto fd = createSharePart(*reg_, O_RDWR | O_CREAT, j);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  ASSERT_EQ(::write(fd->get(), "data", 4), 4);
  fd->reset();
  EXPECT_EQ(ReadAll(j.part_path), "data");
  EXPECT_EQ(Mode(share_dir_ + "/Photos/trip") & 0777, 0755u & ~CurrentUmask());
  EXPECT_EQ(Mode(j.part_path) & 0777, 0644u & ~CurrentUmask());
  removeSharePart(*reg_, j);
  EXPECT_FALSE(Exists(j.part_path));
  removeSharePart(*reg_, j);  // nothing there: nothing happens
}

TEST_F(ShareWritesTest, PartFilesNeverGoThroughLinks) {
  // A link planted where the part file goes, and a link as one of the
  // folders the offered name carries.
  Job planted = ShareJob("a.jpg");
  // The link dangles on purpose: an open with O_CREAT that followed it would create "victim"
  // outside the share, which the check below would find.
  ASSERT_EQ(::symlink((outside_ + "/victim").c_str(), planted.part_path.c_str()), 0);
  EXPECT_FALSE(createSharePart(*reg_, O_RDWR | O_CREAT, planted).ok());
  EXPECT_FALSE(Exists(outside_ + "/victim"));

  // Here the link is a folder on the way, so the refusal must come before anything is made behind
  // it; the outside folder has to stay empty.
  Job via = ShareJob("outlink/a.jpg", "");
  EXPECT_FALSE(createSharePart(*reg_, O_RDWR | O_CREAT, via).ok());
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(ShareWritesTest, ShareRootFailsWhenThePartFileCannotBeReached) {
  struct Case {
    const char* what;
    std::string share_id, part_path;
  };
  // Each path breaks one rule. "climbing out" starts with the share's folder as text and leaves it
  // only once ".." is resolved, and the sibling, the same path with a "2" added, would pass a bare
  // prefix comparison.
  const Case cases[] = {
      {"unknown share", "0123", share_dir_ + "/Photos/.a.1a2b3c4d.vumopart"},
      {"outside the folder", share_.id, outside_ + "/.a.1a2b3c4d.vumopart"},
      {"climbing out", share_.id, share_dir_ + "/../outside/.a.1a2b3c4d.vumopart"},
      {"the folder itself", share_.id, share_dir_},
      {"a sibling with a longer name", share_.id, share_dir_ + "2/.a.1a2b3c4d.vumopart"},
      {"relative", share_.id, "share/.a.1a2b3c4d.vumopart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job j;
    j.id = "1a2b3c4d";
    j.share_id = c.share_id;
    j.part_path = c.part_path;
    auto got = shareRoot(*reg_, j);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), "share_target_failed");
  }
  Job ok = ShareJob("a.jpg");
  auto ref = shareRoot(*reg_, ok);
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->rel, "Photos/.a.jpg.1a2b3c4d.vumopart");

  // The share removed while the file arrives.
  ASSERT_TRUE(reg_->Remove(share_.id).ok());
  // The job is unchanged and its path was good a moment ago; it fails because the share is looked
  // up again on each call.
  auto removed = createSharePart(*reg_, O_RDWR | O_CREAT, ok);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code(), "share_target_failed");
}

// Carries the result out of a spawned task. The slot is held by reference, so it must outlive the
// task.
boost::asio::awaitable<void> RequireInto(App& a, std::string device, Job job,
                                         runtime::testing::Slot<std::optional<ShareWriteRefusal>>& out) {
  out.Set(co_await requireShareWrite(a, std::move(device), std::move(job)));
}

class RequireShareWriteTest : public peertest::PeerAppTest {};

TEST_F(RequireShareWriteTest, TheOwnerMustTakeWrites) {
  StartApp();
  peertest::Peer writes = Linked("W");
  peertest::Peer without = Linked("N");
  peertest::Peer silent = Linked("S");
  // The third peer is linked but gets neither presence nor a hello, so no features are known for
  // it.
  app_->dispatch(peertest::PresenceOf({{writes.id(), true}, {without.id(), true}}));
  app_->dispatch(writes.SealedHello(me_, {"batch", "share_write"}, false));
  app_->dispatch(without.SealedHello(me_, {"batch"}, false));
  auto ex = io_.executor();
  Job to_share;
  to_share.share_id = "0123";
  const Job plain;

  // A job without a share passes even for the silent peer, as it returns before any feature is
  // asked for.
  EXPECT_FALSE(runtime::testing::BlockOn(ex, requireShareWrite(*app_, silent.id(), plain)));
  EXPECT_FALSE(runtime::testing::BlockOn(ex, requireShareWrite(*app_, writes.id(), to_share)));

  auto no_answer = runtime::testing::BlockOn(ex, requireShareWrite(*app_, silent.id(), to_share));
  ASSERT_TRUE(no_answer);
  EXPECT_EQ(no_answer->code, "vumo_no_answer");
  EXPECT_EQ(no_answer->kind, 0);

  // Features known without the word: asked again, and refused for good once
  // the wait is over.
  runtime::testing::Slot<std::optional<ShareWriteRefusal>> got;
  // Spawned, not blocked on, because this thread has to move the clock while the task waits.
  runtime::Spawn(ex, "require", RequireInto(*app_, without.id(), to_share, got));
  // Small steps reach a timer that starts late. The wait of 1.5 s takes about 15 of them; 400
  // steps, or 40 s on the fake clock, are the limit.
  for (int i = 0; i < 400 && !got.WaitFor(5ms); ++i) clock_.Advance(100ms);
  auto refused = got.Get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "vumo_share_write_unsupported");
  EXPECT_EQ(refused->kind, 1);
}

}  // namespace
}  // namespace vumo::app::shares
