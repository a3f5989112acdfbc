// Share sessions between two application objects in this process through a
// vumo-relay process, each with the program's sessions, transfer engine and
// scheduler: one device fetches a folder and a file from the other's share
// and receives them intact as ordinary transfers; bad fetches queue nothing;
// a link swapped in after the fetch is not followed and a device taken off
// the share gets nothing more; callers at once share one opening; a silent
// owner, an undeliverable "share_open" and a request without reply each give
// "share_unreachable" as they should; the slots of a session hold; and an
// owner that restarts is reached again on a new session.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "app/pipe/opener.hpp"
#include "app/shares/index_keeper.hpp"
#include "app/shares/index_registry.hpp"
#include "app/shares/owner_search.hpp"
#include "app/shares/registry.hpp"
#include "app/shares/remote.hpp"
#include "app/shares/server.hpp"
#include "app/shares/sessions.hpp"
#include "app/transfer/receive.hpp"
#include "app/transfer/service.hpp"
#include "protocol/envelope.hpp"
#include "protocol/share.hpp"
#include "protocol/transfer.hpp"
#include "seal/hello.hpp"
#include "transfer_fixture.hpp"

namespace vumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app::testing;
using app::Job;
using runtime::Context;
using runtime::testing::Slot;
namespace shares = app::shares;

// What the owner's stand-in operations saw, and the gates they wait at.
struct OwnerOps {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  runtime::Event release;  // "slow" and gated requests go on once set
  runtime::Event never;    // "hang" waits for it (set at the end)
  std::atomic<bool> gated{false};
  std::atomic<int> searches{0};
};

class AppShareTest : public TransferFixture {
 protected:
  void TearDown() override {
    ops_->release.Set();
    ops_->never.Set();
    TransferFixture::TearDown();
  }

  // A device with the program's share sessions (and what the test changes
  // in them) beside the transfer engine.
  Device& MakeSharing(const std::string& name, shares::SessionTimes times = {},
                      std::function<void(app::Wiring&)> more = {}) {
    auto ops = ops_;
    return MakeDevice(name, {}, {}, [ops, times, more](app::Wiring& w) {
      w.shares = [](app::App& a) { return shares::NewShareStore(a.root() + "/" + app::kSharesFile); };
      shares::WireShareSessions(w, Ops(ops), times);
      if (more) more(w);
    });
  }

  // "list" and "image" stand in for the parts that will serve them: each
  // counts how many run at once; "list" of "hang" never answers, "slow"
  // and every request while gated waits for the release.
  static shares::ShareOps Ops(std::shared_ptr<OwnerOps> ops) {
    shares::ShareOps o;
    auto track = [ops](const std::string& path) -> boost::asio::awaitable<void> {
      ++ops->calls;
      const int now = ++ops->in_flight;
      for (int m = ops->most.load(); now > m && !ops->most.compare_exchange_weak(m, now);) {
      }
      if (path == "hang") (void)co_await ops->never.Wait(Context::Background());
      if (path == "slow" || ops->gated.load()) (void)co_await ops->release.Wait(Context::Background());
      --ops->in_flight;
    };
    o.list = [track](
                 app::App&, const app::Share&,
                 const protocol::shareRequest& r) -> boost::asio::awaitable<Result<protocol::RemoteListing>> {
      co_await track(r.path);
      co_return protocol::RemoteListing{{{r.path, false, 1, 1, false, false, std::nullopt}}, 1, 0};
    };
    o.image = [track](app::App&, const app::Share&,
                      const protocol::shareRequest& r) -> boost::asio::awaitable<Result<Bytes>> {
      co_await track(r.path);
      co_return Bytes{0xff, 0xd8, 0xff};
    };
    // The program's own search, counted.
    o.search = [ops](app::App& a, const app::Share& s, const protocol::shareRequest& r) {
      ++ops->searches;
      return shares::answerSearch(a, s, r);
    };
    return o;
  }

  // A and B linked and acquainted; A shares a folder with B.
  void Setup(shares::SessionTimes b_times = {}, std::function<void(app::Wiring&)> a_more = {},
             std::function<void(app::Wiring&)> b_more = {}) {
    a_ = &MakeSharing("Alpha", {}, std::move(a_more));
    b_ = &MakeSharing("Beta", b_times, std::move(b_more));
    Link(*a_, *b_);
    Start(*a_);
    Start(*b_);
    Acquaint(*a_, *b_);
    ASSERT_TRUE(Patiently([&] { return b_->app->vumoHas(a_->id(), "share"); }));
    share_dir_ = SourceDir() + "/Shared";
    fs::create_directories(share_dir_);
    auto s = a_->app->shares().Add(share_dir_, {b_->id()});
    ASSERT_TRUE(s.ok()) << s.error().text();
    share_ = *s;
  }
  // A file of the share with content of its own.
  std::string Put(const std::string& rel, std::size_t size, std::uint32_t seed) {
    return Source("Shared/" + rel, Content(size, seed, "SHARE-" + rel), 1700000000000 + seed * 1000);
  }

  Result<std::int64_t> Fetch(std::vector<std::string> paths) {
    return Block(shares::RemoteFetch(*b_->app, a_->id(), share_.id, std::move(paths)));
  }
  std::vector<Job> JobsOf(Device& d, std::string_view direction) {
    return d.app->jobs().Select([&](const Job& j) { return j.direction == direction; });
  }
  // Counts the "share_open" envelopes the owner serves.
  std::function<void(app::Wiring&)> CountOpens() {
    return [this](app::Wiring& w) {
      auto serve = w.serve_share_open;
      w.serve_share_open = [this, serve](app::App& a, protocol::Envelope env) {
        ++opens_;
        return serve(a, std::move(env));
      };
    };
  }

  // A stops and comes back on the same data root, with the program's share
  // sessions and this test's operations.
  void RestartOwner() {
    Stop(*a_);
    app::App::Options o;
    o.workers = &workers_;
    o.wiring = [&] {
      app::Wiring w;
      w.relay = [](app::App& a) { return app::net::NewAppRelay(a); };
      w.pipes = [](app::App& a) { return app::pipe::NewAppPipes(a); };
      w.schedule = [](app::App& a, Context ctx) { return a.engine().scheduleLoop(std::move(ctx)); };
      w.clean_spool = [](app::App& a) { a.engine().CleanSpool(); };
      app::transfer::WireTransfers(w);
      w.shares = [](app::App& a) { return shares::NewShareStore(a.root() + "/" + app::kSharesFile); };
      shares::WireShareSessions(w, Ops(ops_));
      return w;
    }();
    auto again = app::App::New(a_->root, std::make_shared<applog::Logger>(a_->sink, applog::Level::kDebug),
                               std::move(o));
    ASSERT_TRUE(again.ok()) << again.error().text();
    a_->app = *again;
    Start(*a_);
    Acquaint(*a_, *b_);
  }

  std::shared_ptr<OwnerOps> ops_ = std::make_shared<OwnerOps>();
  std::atomic<int> opens_{0};
  Device* a_ = nullptr;
  Device* b_ = nullptr;
  std::string share_dir_;
  app::Share share_;
};

TEST_F(AppShareTest, AFolderAndAFileFetchedArriveAsTheSourcesAre) {
  Setup({}, CountOpens());
  std::map<std::string, std::string> sources = {
      {"Album/x.jpg", Put("Album/x.jpg", 300000, 1)},
      {"Album/trip/y.bin", Put("Album/trip/y.bin", (1u << 20) + 17, 2)},
      {"Album/trip/empty", Put("Album/trip/empty", 0, 3)},
      {"notes.txt", Put("notes.txt", 5000, 4)},
  };
  Put("Album/.DS_Store", 10, 5);
  ASSERT_EQ(::symlink("/etc/passwd", (share_dir_ + "/Album/passwd").c_str()), 0);

  auto listed = Block(shares::RemoteShares(*b_->app, a_->id()));
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<protocol::RemoteShare>{{share_.id, "Shared", false}}));
  Result<std::int64_t> n = Fetch({"Album", "notes.txt", "Album/x.jpg"});
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(opens_.load(), 1);  // both asks on one session

  ASSERT_TRUE(Patiently([&] {
    auto in = JobsOf(*b_, app::kDirectionIn);
    return in.size() == 4 &&
           std::all_of(in.begin(), in.end(), [](const Job& j) { return j.state == app::kJobDone; });
  })) << b_->Log();
  std::string group_dir;
  for (const Job& j : JobsOf(*b_, app::kDirectionIn)) {
    SCOPED_TRACE(j.name);
    ASSERT_TRUE(sources.count(j.name));
    const std::string bytes = ReadAll(sources[j.name]);
    EXPECT_EQ(Sha256Hex(ReadAll(j.saved_as)), Sha256Hex(bytes));
    EXPECT_EQ(j.sha256, Sha256Hex(bytes));
    EXPECT_TRUE(j.saved_as.starts_with(b_->downloads + "/")) << j.saved_as;
    if (j.name == "notes.txt") {
      EXPECT_EQ(j.saved_as, b_->downloads + "/notes.txt");
      EXPECT_EQ(j.group_id, "");
    } else {
      // The folder's files come as one group, in a folder of their own.
      EXPECT_EQ(j.group_name, "Album");
      const std::string dir = j.group_dir;
      if (group_dir.empty()) group_dir = dir;
      EXPECT_EQ(dir, group_dir);
      EXPECT_EQ(j.saved_as, dir + "/" + j.name.substr(j.name.find('/') + 1));
    }
  }
  EXPECT_EQ(group_dir, b_->downloads + "/Album");
  // The receiver's jobs are done (and saved so) before their acknowledgements
  // leave: the sender's settle a moment later.
  ASSERT_TRUE(Patiently([&] {
    auto out = JobsOf(*a_, app::kDirectionOut);
    return std::all_of(out.begin(), out.end(), [](const Job& j) { return j.state == app::kJobDone; });
  })) << a_->Log();
  for (const Job& j : JobsOf(*a_, app::kDirectionOut)) {
    EXPECT_EQ(j.state, app::kJobDone) << j.name << " " << j.error;
    EXPECT_EQ(j.source_share, share_.id);
  }
}

TEST_F(AppShareTest, BadFetchesQueueNothing) {
  Setup();
  Put("ok.txt", 10, 1);
  const std::string outside = Source("secret.txt", "secret", 1700000000000);
  ASSERT_EQ(::symlink(outside.c_str(), (share_dir_ + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(SourceDir().c_str(), (share_dir_ + "/up").c_str()), 0);
  ASSERT_EQ(::mkfifo((share_dir_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> paths;
    std::string code;
  } cases[] = {
      {{"../secret.txt"}, "share_request_invalid"},
      {{"ok.txt", "a/../../x"}, "share_request_invalid"},
      {{"link.txt"}, "share_entry_missing"},
      {{"up/secret.txt"}, "share_entry_missing"},
      {{"fifo"}, "share_entry_missing"},
      {{"/secret.txt"}, "share_entry_missing"},  // an absolute path is inside the share
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.back());
    Result<std::int64_t> n = Fetch(c.paths);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().code(), c.code);
  }
  // Refused by the other device: a share not admitting it, or none at all.
  auto other = Block(shares::RemoteFetch(*b_->app, a_->id(), "0123456789abcdef0123456789abcdef", {"ok.txt"}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code(), "share_denied");
  EXPECT_TRUE(JobsOf(*a_, app::kDirectionOut).empty());
}

// Whether any file below the folder holds the marker.
bool AnyFileHolds(const std::string& dir, const std::string& marker) {
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && ReadAll(e.path().string()).find(marker) != std::string::npos) return true;
  }
  return false;
}

// The receiver turns offers away ("busy", which the sender retries) while
// `busy` is set, so that a fetched job waits between attempts.
struct Busy {
  std::atomic<bool> on{true};
};

class AppShareAttemptTest : public AppShareTest {
 protected:
  void SetUp() override {
    AppShareTest::SetUp();
    auto busy = busy_;
    Setup({}, {}, [busy](app::Wiring& w) {
      w.receive_offer = [busy](app::App& a, protocol::Envelope env) -> boost::asio::awaitable<void> {
        if (!busy->on.load()) {
          co_await app::transfer::receiveOffer(a, std::move(env));
          co_return;
        }
        auto offer = protocol::DecodeBody<protocol::Offer>(env);
        if (!offer) co_return;
        protocol::Reject reject{offer->transfer_id, "busy", "", ""};
        protocol::Envelope out = protocol::NewEnvelope("reject", env.from, reject);
        (void)co_await a.relay().Send(Context::Background(), std::move(out));
      };
    });
  }
  // Fetches one file and holds its job, paused, after a refused attempt.
  std::string FetchAndHold(const std::string& rel) {
    Result<std::int64_t> n = Fetch({rel});
    EXPECT_TRUE(n.ok() && *n == 1) << (n.ok() ? "" : n.error().text());
    auto out = JobsOf(*a_, app::kDirectionOut);
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return "";
    const std::string id = out.front().id;
    EXPECT_TRUE(EndsIn(*a_, id, app::kJobRetrying)) << a_->job(id)->state;
    Status paused = Block(a_->app->engine().Pause(id));
    EXPECT_TRUE(paused.ok());
    return id;
  }
  // Lets offers through and resumes the job.
  void Release(const std::string& id) {
    busy_->on.store(false);
    Status resumed = Block(a_->app->engine().Resume(id));
    ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  }

  std::shared_ptr<Busy> busy_ = std::make_shared<Busy>();
};

TEST_F(AppShareAttemptTest, ALinkSwappedInAfterTheFetchIsNotFollowed) {
  struct Case {
    std::string what;
    std::string rel;
    std::function<void(const std::string& outside)> swap;
  };
  const Case cases[] = {
      {"the file", "x.bin",
       [this](const std::string& outside) {
         fs::remove(share_dir_ + "/x.bin");
         ASSERT_EQ(::symlink((outside + "/x.bin").c_str(), (share_dir_ + "/x.bin").c_str()), 0);
       }},
      {"its folder", "Album/y.bin",
       [this](const std::string& outside) {
         fs::rename(share_dir_ + "/Album", SourceDir() + "/parked");
         ASSERT_EQ(::symlink(outside.c_str(), (share_dir_ + "/Album").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Put(c.rel, 4096, 7);
    // Outside, a file of the same name, size and time.
    const std::string outside = SourceDir() + "/outside-" + std::to_string(&c - cases);
    fs::create_directories(outside);
    const std::string secret = outside + "/" + fs::path(c.rel).filename().string();
    fs::copy_file(path, secret);
    std::string bytes = ReadAll(secret);
    bytes.replace(0, 6, "SECRET");
    std::ofstream(secret, std::ios::binary | std::ios::trunc) << bytes;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const timespec t[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, secret.c_str(), t, 0), 0);

    busy_->on.store(true);
    const std::string id = FetchAndHold(c.rel);
    c.swap(outside);
    Release(id);
    ASSERT_TRUE(EndsIn(*a_, id, app::kJobFailed)) << a_->job(id)->state;
    EXPECT_EQ(a_->job(id)->error, "source_missing");
    EXPECT_FALSE(AnyFileHolds(b_->downloads, "SECRET"));
    ASSERT_TRUE(a_->app->jobs().RemoveWhere([](const Job&) { return true; }).ok());
  }
}

TEST_F(AppShareAttemptTest, ADeviceTakenOffTheShareGetsNothingMore) {
  const std::string path = Put("x.bin", 4096, 9);
  const std::string id = FetchAndHold("x.bin");
  ASSERT_TRUE(a_->app->shares().Update(share_.id, {.vumos = std::vector<std::string>{}}).ok());
  Release(id);
  ASSERT_TRUE(EndsIn(*a_, id, app::kJobFailed)) << a_->job(id)->state;
  EXPECT_EQ(a_->job(id)->error, "share_denied");
  // Shared again: the job goes on to the end.
  ASSERT_TRUE(a_->app->shares().Update(share_.id, {.vumos = std::vector<std::string>{b_->id()}}).ok());
  ASSERT_TRUE(Block(a_->app->engine().Retry(id)).ok());
  ASSERT_TRUE(EndsIn(*a_, id, app::kJobDone)) << a_->job(id)->error;
  ASSERT_TRUE(EndsIn(*b_, id, app::kJobDone));
  EXPECT_EQ(ReadAll(b_->job(id)->saved_as), ReadAll(path));
}

// B searches A's share: the decomposed accents of a name stored as macOS
// stores it are folded away on A, and a query too short never leaves B.
TEST_F(AppShareTest, ASearchFindsNamesWhateverTheirAccents) {
  Setup({}, CountOpens());
  const std::string nfd = "Cafe\xCC\x81 E\xCC\x81te\xCC\x81.jpg";  // "Café Été.jpg"
  Put("Photos/2019/" + nfd, 1234, 1);
  Put("Photos/2019/cafe.txt", 10, 2);
  Put("notes.txt", 10, 3);

  auto short_query = Block(shares::RemoteSearchPage(*b_->app, a_->id(), share_.id, "", "e\xCC\x81", 0, 50));
  ASSERT_FALSE(short_query.ok());
  EXPECT_EQ(short_query.error().code(), "share_request_invalid");
  EXPECT_EQ(opens_.load(), 0);  // refused before any session was opened

  auto found = Block(shares::RemoteSearchPage(*b_->app, a_->id(), share_.id, "", "cafe ete", 0, 50));
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_EQ(found->entries.size(), 1u);
  const protocol::RemoteEntry& hit = found->entries[0];
  EXPECT_EQ(hit.name, nfd);
  EXPECT_EQ(hit.parent, "Photos/2019");
  EXPECT_EQ(hit.size, 1234);
  EXPECT_EQ(hit.mtime, 1700000000000 + 1000);
  EXPECT_TRUE(hit.image);
  EXPECT_EQ(found->total, 1);
  EXPECT_FALSE(found->partial);

  // Below a folder, and a folder that is not there.
  auto below = Block(shares::RemoteSearchPage(*b_->app, a_->id(), share_.id, "Photos", "cafe", 0, 50));
  ASSERT_TRUE(below.ok()) << below.error().text();
  EXPECT_EQ(below->total, 2);
  auto missing = Block(shares::RemoteSearchPage(*b_->app, a_->id(), share_.id, "Nothing", "cafe", 0, 50));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "share_entry_missing");
  EXPECT_EQ(ops_->searches.load(), 3);
}

TEST_F(AppShareTest, CallersAtOnceShareOneOpening) {
  Setup({}, CountOpens());
  std::vector<std::unique_ptr<Slot<Result<std::vector<protocol::RemoteShare>>>>> got;
  for (int i = 0; i < 4; ++i) {
    got.push_back(std::make_unique<Slot<Result<std::vector<protocol::RemoteShare>>>>());
    Go(*got.back(), shares::RemoteShares(*b_->app, a_->id()));
  }
  for (auto& g : got) {
    auto r = g->Get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->size(), 1u);
  }
  EXPECT_EQ(opens_.load(), 1);
}

TEST_F(AppShareTest, AnOwnerThatNeverAnswersIsUnreachable) {
  shares::SessionTimes quick;
  quick.opening = 2s;
  Setup(quick, [this](app::Wiring& w) {
    w.serve_share_open = [this](app::App&, protocol::Envelope) -> boost::asio::awaitable<void> {
      ++opens_;
      co_return;
    };
  });
  auto r = Block(shares::RemoteShares(*b_->app, a_->id()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "share_unreachable");
  EXPECT_EQ(opens_.load(), 1);
}

TEST_F(AppShareTest, AShareOpenThatCannotBeDeliveredIsUnreachableAtOnce) {
  // Only the relay's notice can end this opening.
  shares::SessionTimes patient;
  patient.opening = std::chrono::hours(1);
  patient.ask = std::chrono::hours(2);
  Setup(patient);
  Stop(*a_);
  ASSERT_TRUE(Patiently([&] { return !b_->app->isOnline(a_->id()); }));
  // B still believes A is there, with its features. The relay's own word
  // on A's presence may still come after ours and make B see A offline
  // again before it opens: then B is told again.
  auto believe = [&] {
    b_->app->dispatch([&] {
      protocol::Envelope e;
      e.type = "presence";
      e.body = json::ToJson(protocol::Presence{{{a_->id(), true}}});
      return e;
    }());
    auto sealed = seal::SealHelloWith(a_->app->identity(), b_->app->identity().Card("Beta"), std::nullopt,
                                      std::nullopt);
    ASSERT_TRUE(sealed.ok());
    protocol::Hello h;
    h.features = {"share", "sealed_ctrl"};
    h.salt.assign(sealed->salt.begin(), sealed->salt.end());
    h.sealed = sealed->sealed;
    protocol::Envelope hello = protocol::NewEnvelope("hello", b_->id(), h);
    hello.from = a_->id();
    b_->app->dispatch(hello);
  };
  Result<std::vector<protocol::RemoteShare>> r = Error("not asked");
  for (int attempt = 0; attempt < 5; ++attempt) {
    believe();
    ASSERT_TRUE(b_->app->vumoHas(a_->id(), "share"));
    r = Block(shares::RemoteShares(*b_->app, a_->id()));
    if (r.ok() || r.error().code() != "vumo_offline") break;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "share_unreachable");
}

TEST_F(AppShareTest, TheRelayRefusingShareOpenIsOutdated) {
  RestartRelay({"--refuse-type", "share_open"});
  Setup();
  auto r = Block(shares::RemoteShares(*b_->app, a_->id()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "relay_outdated");
}

TEST_F(AppShareTest, ARequestWithoutReplyClosesTheSessionAndTheOtherTriesOnceMore) {
  shares::SessionTimes quick;
  quick.request = 3s;
  Setup(quick, CountOpens());
  Slot<Result<protocol::RemoteListing>> hang, slow;
  Go(hang, shares::RemoteList(*b_->app, a_->id(), share_.id, "hang", 0, ""));
  ASSERT_TRUE(Patiently([&] { return ops_->calls.load() == 1; }));
  Go(slow, shares::RemoteList(*b_->app, a_->id(), share_.id, "slow", 0, ""));
  ASSERT_TRUE(Patiently([&] { return ops_->calls.load() == 2; }));
  Result<protocol::RemoteListing> h = hang.Get();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().code(), "share_unreachable");
  // "slow" was on the closed session too: it goes again on a new one.
  ops_->release.Set();
  Result<protocol::RemoteListing> s = slow.Get();
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_EQ(s->entries.size(), 1u);
  EXPECT_EQ(s->entries[0].name, "slow");
  EXPECT_EQ(opens_.load(), 2);
  EXPECT_EQ(ops_->calls.load(), 3);
}

TEST_F(AppShareTest, TheSlotsOfASessionHold) {
  Setup();
  ops_->gated.store(true);
  std::vector<std::unique_ptr<Slot<Result<protocol::RemoteListing>>>> lists;
  for (int i = 0; i < 6; ++i) {
    lists.push_back(std::make_unique<Slot<Result<protocol::RemoteListing>>>());
    Go(*lists.back(), shares::RemoteList(*b_->app, a_->id(), share_.id, "l" + std::to_string(i), 0, ""));
  }
  // The owner serves four at once; the others wait to be read.
  ASSERT_TRUE(Patiently([&] { return ops_->in_flight.load() == 4; }));
  ops_->release.Set();
  for (auto& l : lists) ASSERT_TRUE(l->Get().ok());
  EXPECT_EQ(ops_->most.load(), 4);
  EXPECT_EQ(ops_->calls.load(), 6);
}

TEST_F(AppShareTest, AnOwnerThatRestartsIsReachedAgain) {
  Setup({}, CountOpens());
  ASSERT_TRUE(Block(shares::RemoteShares(*b_->app, a_->id())).ok());
  RestartOwner();
  auto r = Block(shares::RemoteShares(*b_->app, a_->id()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), 1u);
}

// B's searches are answered from A's name index: a file made in A's share
// is found once the index is checked again (more than 3 s after its last
// check), and after A restarts the index comes back from its snapshot.
TEST_F(AppShareTest, SearchesAreAnsweredFromTheIndexAndItsSnapshotAfterARestart) {
  Setup();
  Put("Photos/old cafe.txt", 10, 1);
  auto search = [&](const char* query) {
    auto r = Block(shares::RemoteSearchPage(*b_->app, a_->id(), share_.id, "", query, 0, 50));
    EXPECT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> names;
    if (r.ok())
      for (const auto& e : r->entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(search("cafe"), std::vector<std::string>{"old cafe.txt"});
  std::shared_ptr<shares::shareIndexes> indexes = shares::IndexesOf(*a_->app);
  ASSERT_TRUE(indexes);
  std::shared_ptr<shares::shareIndex> index = indexes->held(share_.id);
  ASSERT_TRUE(index) << "the first search made the share's index";
  ASSERT_TRUE(Patiently([&] { return index->ready.IsSet(); }));
  std::int64_t checked = 0;
  {
    std::lock_guard lock(index->mu);
    checked = index->checkedAt;
  }

  const std::int64_t made = shares::SystemNanos();
  Put("Photos/new cafe.txt", 10, 2);
  ASSERT_TRUE(Patiently([&] { return search("cafe").size() == 2; }));
  EXPECT_EQ(indexes->held(share_.id), index);
  {
    std::lock_guard lock(index->mu);
    EXPECT_FALSE(index->err);
    EXPECT_GE(index->checkedAt, made) << "found by a check made after the file";
    EXPECT_GT(index->checkedAt - checked, shares::kIndexRecheckNs) << "more than 3 s after the last one";
  }

  // The keeper saves it; A restarts. Browsing the share after the restart
  // starts its index before any search.
  Block(shares::keepIndex(*a_->app, Context::Root(), share_));
  const std::string snapshot = *indexes->file(share_.id);
  ASSERT_TRUE(fs::exists(snapshot));
  index.reset();
  indexes.reset();
  RestartOwner();
  indexes = shares::IndexesOf(*a_->app);
  ASSERT_TRUE(indexes);
  EXPECT_FALSE(indexes->held(share_.id));
  ASSERT_TRUE(Block(shares::RemoteList(*b_->app, a_->id(), share_.id, "Photos", 0, "")).ok());
  index = indexes->held(share_.id);
  ASSERT_TRUE(index) << "listed, so made";
  EXPECT_EQ(search("cafe"), (std::vector<std::string>{"new cafe.txt", "old cafe.txt"}));
  EXPECT_EQ(indexes->held(share_.id), index);
  std::lock_guard lock(index->mu);
  EXPECT_FALSE(index->err);
  // Loaded (never checked), then checked by the first search at once.
  EXPECT_GT(index->checkedAt, index->builtAt) << "built, not loaded";
  EXPECT_TRUE(fs::exists(snapshot)) << "a snapshot that loads stays";
}

}  // namespace
}  // namespace vumo
