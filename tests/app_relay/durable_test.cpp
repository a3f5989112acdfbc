// What a receiving device would find in its "jobs.json" if it were killed at
// the moments that matter, between two application objects in this process
// through a vumo-relay process: the receiver's pipes look at the file on
// disk (loading it as a restart would) each time they are used, so the test
// sees the state a crash at that instant leaves. An acknowledgement settles
// the sender's job for good, so it goes out only once the receiver's job is
// saved "done"; a group folder is made only once a saved job names it, so
// that the rest of the group finds it again after a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/pipe/opener.hpp"
#include "app/store/jobstore.hpp"
#include "pipe_wrap.hpp"
#include "transfer_fixture.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace app::testing;
using runtime::Context;

// Each use of a pipe first calls look: with true for a text message being
// written (from a receiver: an acknowledgement), else false.
using Look = std::function<void(bool ack)>;

class LookingConn final : public ForwardingConn {
 public:
  LookingConn(runtime::WsConnPtr inner, Look look)
      : ForwardingConn(std::move(inner)), look_(std::move(look)) {}

  asio::awaitable<Result<runtime::WsMessage>> Read(const Context& ctx, MutByteView buffer) override {
    look_(false);
    return inner_->Read(ctx, buffer);
  }
  asio::awaitable<Result<runtime::WsType>> ReadWhole(const Context& ctx, Bytes& out) override {
    look_(false);
    return inner_->ReadWhole(ctx, out);
  }
  asio::awaitable<Status> Write(const Context& ctx, runtime::WsType type, ByteView data) override {
    look_(type == runtime::WsType::kText);
    return inner_->Write(ctx, type, data);
  }

 private:
  Look look_;
};

class AppDurableTest : public TransferFixture {
 protected:
  // Two linked devices; the receiver's pipes call look first.
  std::pair<Device*, Device*> PairLooking(Look look) {
    Device& a = MakeDevice("Alpha");
    Device& b = MakeDevice("Beta", {}, {}, [look](app::Wiring& w) {
      w.pipes = [look](app::App& app) -> Result<std::shared_ptr<app::Pipes>> {
        auto pipes = app::pipe::NewAppPipes(app);
        if (!pipes) return pipes.error();
        auto wrap = [look](runtime::WsConnPtr c) -> runtime::WsConnPtr {
          return std::make_shared<LookingConn>(std::move(c), look);
        };
        return std::shared_ptr<app::Pipes>(std::make_shared<WrappedPipes>(*pipes, wrap, wrap));
      };
    });
    Link(a, b);
    Start(a);
    Start(b);
    Acquaint(a, b);
    return {&a, &b};
  }

  // The incoming jobs a restart would load from the device's data root now.
  static std::vector<app::Job> SavedIncoming(const std::string& root) {
    const std::string saved = root + "/" + app::kJobsFile;
    const std::string copy = root + "/jobs-seen.json";
    std::error_code ec;
    if (!fs::copy_file(saved, copy, fs::copy_options::overwrite_existing, ec)) return {};
    app::JobStore store(copy, nullptr);
    if (!store.Init().ok()) return {};
    return store.Select([](const app::Job& j) { return j.direction == app::kDirectionIn; });
  }
};

TEST_F(AppDurableTest, AnAcknowledgementLeavesOnlyOnceItsJobIsSavedDone) {
  struct Seen {
    int acks = 0;                // acknowledgements written, this one included
    std::size_t saved_done = 0;  // incoming jobs "done" in the file then
  };
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<Seen>>();
  auto root = std::make_shared<std::string>();
  auto [pa, pb] = PairLooking([mu, seen, root](bool ack) {
    if (!ack) return;
    std::lock_guard lk(*mu);
    Seen s;
    s.acks = static_cast<int>(seen->size()) + 1;
    for (const app::Job& j : SavedIncoming(*root)) s.saved_done += j.state == app::kJobDone ? 1 : 0;
    seen->push_back(s);
  });
  Device& a = *pa;
  Device& b = *pb;
  *root = b.root;

  // One file alone, then three together in a batch.
  const std::string single = Source("single.bin", Content(300000, 61, "M"), 1700000000000);
  const std::string id = Queue(a, b, single);
  ExpectDelivered(a, b, id, single);
  std::vector<std::string> paths;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("many-" + std::to_string(i) + ".bin");
    paths.push_back(Source(names.back(), Content(2000, 62 + i, "M"), 1700000000000));
  }
  std::vector<std::string> ids = AddJobs(a, b, paths, names);
  for (std::size_t i = 0; i < ids.size(); ++i) ExpectDelivered(a, b, ids[i], paths[i]);

  std::lock_guard lk(*mu);
  ASSERT_EQ(seen->size(), 4u);
  for (const Seen& s : *seen) {
    SCOPED_TRACE("acknowledgement " + std::to_string(s.acks));
    EXPECT_GE(s.saved_done, static_cast<std::size_t>(s.acks)) << "a kill here leaves the job unfinished";
  }
}

TEST_F(AppDurableTest, AGroupFolderIsMadeOnlyOnceASavedJobNamesIt) {
  // Folders of the download folder seen while no saved job named them.
  auto mu = std::make_shared<std::mutex>();
  auto unnamed = std::make_shared<std::set<std::string>>();
  auto downloads = std::make_shared<std::string>();
  auto root = std::make_shared<std::string>();
  auto [pa, pb] = PairLooking([mu, unnamed, downloads, root](bool) {
    std::lock_guard lk(*mu);
    std::error_code ec;
    std::vector<std::string> folders;
    for (auto& e : fs::directory_iterator(*downloads, ec)) {
      if (e.is_directory()) folders.push_back(e.path().string());
    }
    if (folders.empty()) return;
    std::vector<app::Job> saved = SavedIncoming(*root);
    for (const std::string& f : folders) {
      bool named = false;
      for (const app::Job& j : saved) named = named || j.group_dir == f;
      if (!named) unnamed->insert(f);
    }
  });
  Device& a = *pa;
  Device& b = *pb;
  *downloads = b.downloads;
  *root = b.root;

  // A folder of three small files goes as a batch; one of a single file
  // goes alone.
  for (int i = 0; i < 3; ++i) {
    Source("Album/photo-" + std::to_string(i) + ".jpg", Content(3000, 70 + i, "M"), 1700000000000 + i);
  }
  Source("Trip/map.png", Content(400000, 80, "M"), 1700000000000);
  for (const char* folder : {"Album", "Trip"}) {
    Result<int> n = Block(a.app->engine().EnqueuePaths(b.id(), {SourceDir() + "/" + folder}));
    ASSERT_TRUE(n.ok());
  }
  std::vector<app::Job> sent = a.app->jobs().Select([](const app::Job&) { return true; });
  ASSERT_EQ(sent.size(), 4u);
  for (const app::Job& j : sent) ExpectDelivered(a, b, j.id, j.source_path);

  std::lock_guard lk(*mu);
  for (const std::string& f : *unnamed) ADD_FAILURE() << f << " existed while no saved job named it";
  EXPECT_TRUE(fs::exists(b.downloads + "/Album/photo-0.jpg"));
  EXPECT_TRUE(fs::exists(b.downloads + "/Trip/map.png"));
}

}  // namespace
}  // namespace vumo
