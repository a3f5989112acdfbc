/*
 * Tests the updater against a scripted HTTP server on loopback, with manifests signed by a test
 * key and an `apply` that records what it was handed. A typical test publishes a release, makes an
 * updater, runs a check to get an offer, calls Start and polls the status until the installation
 * settles. The fixture's fields decide what the server answers, and mu_ guards those that change
 * while requests or `apply` may be running. The last two tests drive the Run loop on a fake clock,
 * so its schedule of minutes passes without real waiting.
 */
#include "app/update/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "app/common/test_tempdir.hpp"
#include "app/net/test_http_server.hpp"
#include "app/update/test_release.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::update {
namespace {

using net::testing::CannedAnswer;
using net::testing::ScriptedHttpServer;
using net::testing::SeenRequest;
using testing::Release;
using testing::TestKey;

// SHA-256 in the hex form a manifest carries: 32 bytes become 64 characters, the length that the
// short digest case misses by one.
std::string Sha(const std::string& data) {
  auto d = crypto::Sha256Digest(data);
  return crypto::HexEncode(ByteView(d.data(), d.size()));
}

// Polls every 5 ms on the real clock, also in the tests that give the updater a fake one.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// A release server on loopback: the manifest and the archive are what the
// test sets, each request recorded.
class UpdaterTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // 300,000 bytes plus 3 make 300,003, the size AFailedInstallationLeavesNothing spells out as a
    // literal. Change both together.
    archive_ = std::string(300000, 'z') + "end";
    Publish("1.0.1", {"vumo-1.0.1.zip", Sha(archive_), static_cast<std::int64_t>(archive_.size())});
    // The handler reads the fixture at each request, so a test changes the answers by changing
    // fields while the server keeps running.
    server_ = std::make_unique<ScriptedHttpServer>([this](const SeenRequest& r) { return Answer(r); });
    log_ = std::make_shared<applog::Logger>(sink_, applog::Level::kInfo);
  }
  void TearDown() override {
    // An installation's task holds the updater too, so dropping this reference need not destroy
    // it. The pool is stopped and joined before the fixture goes, because the callbacks given to
    // the updater capture `this`.
    updater_.reset();
    io_.Stop();
    io_.Join();
    server_.reset();
    TempDirTest::TearDown();
  }

  CannedAnswer Answer(const SeenRequest& r) {
    std::lock_guard lk(mu_);
    if (r.target == "/version.json") return {manifest_status_, manifest_};
    if (r.target == "/" + archive_name_) {
      // A held answer keeps the download from finishing, which lets OneInstallationAtATime observe
      // "downloading" for as long as the server lives.
      if (hold_archive_) return {200, "", "application/zip", true};
      return {archive_status_, archive_, "application/zip"};
    }
    // This also answers a request for an archive published earlier, since only the latest
    // archive_name_ is served.
    return {404, ""};
  }
  // Changes the archive name and the manifest under one lock, so no request sees one without the
  // other. The name is copied before f is moved from. Without `by` the signature is by key_, the
  // key Make gives the updater.
  void Publish(const std::string& version, UpdateFile f, const TestKey* by = nullptr) {
    std::lock_guard lk(mu_);
    archive_name_ = f.name;
    manifest_ = (by ? *by : key_).SignedText(Release(version, kPlatform, std::move(f)));
  }
  // Leaves archive_name_ as it was, unlike Publish, so the archive served stays the one published
  // before.
  void SetManifest(std::string text) {
    std::lock_guard lk(mu_);
    manifest_ = std::move(text);
  }

  // Fills in what the test left open, but the folder and the public key are set whatever c holds.
  // The tls and workers dependencies stay null, so only plain http can work here. A second call
  // replaces updater_.
  std::shared_ptr<Updater> Make(UpdaterConfig c = {}, runtime::Clock* clock = nullptr) {
    if (c.current.empty()) c.current = "1.0.0";
    c.dir = Path("updates");
    c.public_key = key_.public_key;
    if (!c.apply) {
      c.apply = [this](const std::string& path, const std::string& version) -> Status {
        std::lock_guard lk(mu_);
        // The content is read during the call, because a failed installation removes the archive
        // from the updates folder afterwards.
        applied_.push_back({path, version, ReadAll(path)});
        return apply_result_;
      };
    }
    UpdaterDeps d;
    // The default URL ends in a slash while Answer compares whole targets, so joining it to
    // "/version.json" with a doubled slash would get a 404.
    d.server_url = [this] { return server_url_.empty() ? server_->url() + "/" : server_url_; };
    d.changed = [this] { ++changes_; };
    d.log = log_;
    d.executor = io_.executor();
    if (clock) d.clock = clock;
    updater_ = Updater::New(std::move(c), std::move(d));
    return updater_;
  }
  // Runs the updater's loop until ctx ends, then sets `ended`.
  void StartRun(runtime::Context ctx, runtime::testing::Slot<bool>& ended) {
    // The coroutine takes its state as parameters, not captures: parameters live in its frame,
    // while captures would go with the lambda object. `ended` is passed by reference, so it must
    // outlive the loop; the tests wait on it before they return.
    runtime::Spawn(io_.executor(), "updater",
                   [](std::shared_ptr<Updater> u, runtime::Context c,
                      runtime::testing::Slot<bool>& done) -> boost::asio::awaitable<void> {
                     co_await u->Run(c);
                     done.Set(true);
                   }(updater_, std::move(ctx), ended));
  }
  // Runs the check on the pool and blocks the test's thread until it is done, so the status can be
  // read right after.
  Status CheckNow() {
    return runtime::testing::BlockOn(io_.executor(), updater_->Check(runtime::Context::Root()));
  }
  // Waits until the installation has ended: "failed", or "restarting" once
  // an apply that succeeds has been called (one that fails is followed by
  // "failed").
  UpdateStatus Settled() {
    // A timeout is recorded as a failure but the status is still returned, so the caller's own
    // expectations show where the installation stuck.
    EXPECT_TRUE(WaitUntil([&] {
      auto s = updater_->status().state;
      return s == "failed" || (s == "restarting" && applied());
    }));
    return updater_->status();
  }
  // Takes mu_ itself, so neither this nor Settled may be called with the lock held. The result
  // must be ok too, since the default `apply` records failing calls as well.
  bool applied() {
    std::lock_guard lk(mu_);
    return !applied_.empty() && apply_result_.ok();
  }
  std::set<std::string> UpdatesFiles() {
    std::set<std::string> out;
    std::error_code ec;
    // With an error code a missing folder yields an empty set instead of an exception, so "no
    // folder" and "an empty folder" look the same to the tests.
    for (const auto& e : std::filesystem::directory_iterator(Path("updates"), ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  std::size_t Requests(const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.target == target;
    return n;
  }

  struct Applied {
    std::string path, version, content;
  };

  // Signs the manifests, and its public half goes into each updater's configuration. A manifest
  // signed by any other TestKey must be refused.
  TestKey key_;
  std::mutex mu_;
  std::string manifest_;
  unsigned manifest_status_ = 200;
  std::string archive_, archive_name_;
  unsigned archive_status_ = 200;
  bool hold_archive_ = false;
  // What the default `apply` returns. applied() reads it as well, so set it before Start.
  Status apply_result_ = Ok();
  std::vector<Applied> applied_;
  // Empty selects the scripted server's own URL.
  std::string server_url_;
  // Atomic because the updater may signal a change from a pool thread while the test reads the
  // count.
  std::atomic<int> changes_{0};
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<applog::Logger> log_;
  std::unique_ptr<ScriptedHttpServer> server_;
  runtime::IoPool io_{2};
  std::shared_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, CheckOffersANewerSignedRelease) {
  Make();
  EXPECT_EQ(updater_->status(), UpdateStatus{});
  ASSERT_TRUE(CheckNow().ok());
  UpdateStatus s = updater_->status();
  EXPECT_EQ(s.state, "available");
  EXPECT_EQ(s.version, "1.0.1");
  EXPECT_FALSE(s.manual);
  EXPECT_EQ(changes_.load(), 1);
  // The empty manual_reason and error are left out of the JSON, while `manual` is written even
  // when false.
  EXPECT_EQ(json::EncodeCompact(s), R"({"state":"available","version":"1.0.1","manual":false})");
  // Logged once per version, and a check that changes nothing signals nothing.
  ASSERT_TRUE(CheckNow().ok());
  EXPECT_EQ(changes_.load(), 1);
  std::size_t logged = 0;
  for (const auto& l : sink_->Lines()) logged += l.find("update available") != std::string::npos;
  EXPECT_EQ(logged, 1u);
  // A manifest that names this version again takes the offer back.
  Publish("1.0.0", {"vumo-1.0.0.zip", Sha(archive_), 10});
  // 1.0.0 is the version Make gives the updater by default, so nothing newer is left to offer. The
  // size of 10 does not match the archive, which doesn't matter because a check downloads nothing.
  ASSERT_TRUE(CheckNow().ok());
  EXPECT_EQ(updater_->status().state, "none");
  EXPECT_EQ(updater_->status().version, "");
}

TEST_F(UpdaterTest, ABadManifestChangesNothing) {
  const TestKey other;
  struct Case {
    const char* what;
    std::function<void()> publish;
    const char* code;
  } cases[] = {
      {"no entry for this platform",
       [&] {
         // The signature is valid here, so the refusal comes from the missing platform entry.
         // Manual mode accepts this same manifest.
         SetManifest(key_.SignedText(Release("1.0.2", "darwin-amd64", {"x.zip", std::string(64, 'a'), 10})));
       },
       "update_manifest_invalid"},
      {"a name that climbs",
       [&] {
         // The archive's name becomes a file name in the updates folder, so "../x.zip" would lead
         // out of it.
         Publish("1.0.2", {"../x.zip", std::string(64, 'a'), 10});
       },
       "update_manifest_invalid"},
      {"a short digest",
       [&] {
         Publish("1.0.2", {"x.zip", std::string(63, 'a'), 10});
       },
       "update_manifest_invalid"},
      {"no size",
       [&] {
         Publish("1.0.2", {"x.zip", std::string(64, 'a'), 0});
       },
       "update_manifest_invalid"},
      {"unsigned",
       [&] {
         // The release is well formed and lacks only its signature.
         SetManifest(json::EncodeCompact(Release("1.0.2", kPlatform, {"x.zip", std::string(64, 'a'), 10})));
       },
       "update_manifest_invalid"},
      {"signed by another key",
       [&] {
         Publish("1.0.2", {"x.zip", std::string(64, 'a'), 10}, &other);
       },
       "update_manifest_invalid"},
      {"over 64 KiB", [&] { SetManifest("{" + std::string(70000, ' ') + "}"); }, "update_manifest_invalid"},
      {"an answer other than 200",
       [&] {
         // This status stays in force, so a case added after this one would get a 404 as well.
         std::lock_guard lk(mu_);
         manifest_status_ = 404;
       },
       "update_manifest_invalid"},
  };
  Make();
  ASSERT_TRUE(CheckNow().ok());
  // The cases run one after another on this updater, and after each failed check the good offer
  // must still stand, unchanged in every field.
  const UpdateStatus offered = updater_->status();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.publish();
    Status st = CheckNow();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), c.code) << st.error().text();
    EXPECT_EQ(updater_->status(), offered);
  }
}

TEST_F(UpdaterTest, UpdatesComeOverHttpsOnlyExceptFromLoopback) {
  Make();
  struct Case {
    std::string url;
    const char* code;
  } cases[] = {
      {"http://192.168.1.10:8080", "server_url_invalid"},
      {"http://relay.example.com", "server_url_invalid"},
      {"http://127.0.0.1:1", "relay_unreachable"},
      {"http://[::1]:1", "relay_unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The updater asks for the URL at each check, so one updater serves all the cases. The field
    // is set without mu_, which holds only because no check runs between two calls of CheckNow.
    server_url_ = c.url;
    Status st = CheckNow();
    ASSERT_FALSE(st.ok());
    // The code tells how far the check got: a loopback address passes the address rule and fails
    // only at connecting to port 1, while the other hosts are refused by the rule itself.
    EXPECT_EQ(st.error().code(), c.code) << st.error().text();
  }
  EXPECT_EQ(server_->count(), 0u);
}

TEST_F(UpdaterTest, ManualModeShowsTheReleaseAndRefusesToStart) {
  UpdaterConfig c;
  c.manual = true;
  c.manual_reason = "update_mac_read_only";
  Make(c);
  // The flag comes from the configuration, so it shows before any check has run.
  EXPECT_TRUE(updater_->status().manual);
  // The manifest names no archive for this platform. An updater that can install refuses it, but
  // in manual mode the version is all that is shown, so the check succeeds.
  SetManifest(key_.SignedText(Release("1.0.2", "darwin-amd64", {"x.zip", std::string(64, 'a'), 10})));
  ASSERT_TRUE(CheckNow().ok());
  UpdateStatus s = updater_->status();
  EXPECT_EQ(s.state, "available");
  EXPECT_EQ(s.version, "1.0.2");
  EXPECT_TRUE(s.manual);
  EXPECT_EQ(s.manual_reason, "update_mac_read_only");
  Status st = updater_->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "update_manual");
}

TEST_F(UpdaterTest, StartDownloadsVerifiesAndApplies) {
  Make();
  // Nothing has been offered yet, so there is no release to start.
  Status early = updater_->Start();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().code(), "update_unavailable");
  ASSERT_TRUE(CheckNow().ok());
  ASSERT_TRUE(updater_->Start().ok());
  UpdateStatus s = Settled();
  EXPECT_EQ(s.state, "restarting");
  EXPECT_EQ(s.version, "1.0.1");
  // Locked only after Settled, which takes mu_ through applied(). The default `apply` needs the
  // lock too, so holding it earlier would deadlock.
  std::lock_guard lk(mu_);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].path, Path("updates/vumo-1.0.1.zip"));
  EXPECT_EQ(applied_[0].version, "1.0.1");
  EXPECT_EQ(applied_[0].content, archive_);
  EXPECT_EQ(Mode(Path("updates")), 0700u);
  EXPECT_TRUE(sink_->Has({"update downloaded, restarting", "version=1.0.1"}));
}

TEST_F(UpdaterTest, AnUpperCaseDigestIsAccepted) {
  std::string upper = Sha(archive_);
  // The cast keeps the argument within the range toupper accepts, whatever the sign of char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Publish("1.0.1", {"vumo-1.0.1.zip", upper, static_cast<std::int64_t>(archive_.size())});
  Make();
  ASSERT_TRUE(CheckNow().ok());
  ASSERT_TRUE(updater_->Start().ok());
  EXPECT_EQ(Settled().state, "restarting");
}

// Every failed installation ends "failed" with its code and leaves no
// file in the updates folder.
TEST_F(UpdaterTest, AFailedInstallationLeavesNothing) {
  // Equal to archive_.size(). The cases with size - 1 and size + 1 keep the true digest, so it is
  // the announced size alone that must fail them.
  const std::int64_t size = static_cast<std::int64_t>(300003);
  struct Case {
    const char* what;
    UpdateFile file;
    unsigned archive_status;
    Status apply;
    const char* code;
  } cases[] = {
      {"a wrong digest", {"vumo-1.0.1.zip", std::string(64, 'b'), size}, 200, Ok(), "update_checksum"},
      {"more bytes than announced",
       {"vumo-1.0.1.zip", Sha(archive_), size - 1},
       200,
       Ok(),
       "update_checksum"},
      {"fewer bytes than announced",
       {"vumo-1.0.1.zip", Sha(archive_), size + 1},
       200,
       Ok(),
       "update_checksum"},
      {"no archive", {"vumo-1.0.1.zip", Sha(archive_), size}, 404, Ok(), "update_unavailable"},
      {"an archive that does not install",
       {"vumo-1.0.1.zip", Sha(archive_), size},
       200,
       Error("update_bundle_invalid"),
       "update_bundle_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Publish("1.0.1", c.file);
    {
      // The block frees mu_ before the check, since the server's handler locks it to answer.
      std::lock_guard lk(mu_);
      archive_status_ = c.archive_status;
      apply_result_ = c.apply;
      applied_.clear();
    }
    // A new updater for each case, so no status or chosen release carries over from the one
    // before.
    Make();
    ASSERT_TRUE(CheckNow().ok());
    ASSERT_TRUE(updater_->Start().ok());
    UpdateStatus s = Settled();
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.version, "1.0.1");
    EXPECT_EQ(s.error, c.code);
    EXPECT_EQ(UpdatesFiles(), std::set<std::string>{});
    EXPECT_TRUE(sink_->Has({"failed to update", c.code}));
    // A later check offers it again.
    ASSERT_TRUE(CheckNow().ok());
    EXPECT_EQ(updater_->status().state, "available");
  }
}

TEST_F(UpdaterTest, AFailedUpdateMayBeStartedAgain) {
  {
    std::lock_guard lk(mu_);
    archive_status_ = 500;
  }
  Make();
  ASSERT_TRUE(CheckNow().ok());
  ASSERT_TRUE(updater_->Start().ok());
  EXPECT_EQ(Settled().state, "failed");
  {
    std::lock_guard lk(mu_);
    archive_status_ = 200;
  }
  // No check comes between the two calls: the failed release stays chosen and can be started
  // directly.
  ASSERT_TRUE(updater_->Start().ok());
  EXPECT_EQ(Settled().state, "restarting");
}

TEST_F(UpdaterTest, OneInstallationAtATime) {
  {
    std::lock_guard lk(mu_);
    hold_archive_ = true;
  }
  Make();
  ASSERT_TRUE(CheckNow().ok());
  std::atomic<int> started{0}, busy{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&] {
      Status st = updater_->Start();
      if (st.ok()) ++started;
      if (!st.ok() && st.error().is("update_busy")) ++busy;
    });
  }
  for (auto& t : racers) t.join();
  // Of four concurrent calls exactly one may start, and the other three must get "update_busy" and
  // not some other error.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(busy, 3);
  EXPECT_EQ(updater_->status().state, "downloading");
  // Waits for the archive request to arrive before publishing again. Publish changes
  // archive_name_, so a request arriving later would get a 404 instead of being held.
  ASSERT_TRUE(WaitUntil([&] { return Requests("/vumo-1.0.1.zip") == 1; }));
  // Checks change nothing while it downloads.
  Publish("1.0.0", {"vumo-1.0.0.zip", Sha(archive_), 10});
  ASSERT_TRUE(CheckNow().ok());
  EXPECT_EQ(updater_->status().state, "downloading");
  // The server goes: the download breaks off.
  server_.reset();
  UpdateStatus s = Settled();
  EXPECT_EQ(s.state, "failed");
  // A broken connection keeps its own code, distinct from the "update_unavailable" that a 404 for
  // the archive gives.
  EXPECT_EQ(s.error, "relay_unreachable");
  EXPECT_EQ(UpdatesFiles(), std::set<std::string>{});
}

TEST_F(UpdaterTest, ANewerReleasePublishedSinceTheCheckIsTaken) {
  Make();
  ASSERT_TRUE(CheckNow().ok());
  // From here the server answers 404 for the 1.0.1 archive, so the installation can succeed only
  // by reading the manifest again and taking 1.0.2.
  Publish("1.0.2", {"vumo-1.0.2.zip", Sha(archive_), static_cast<std::int64_t>(archive_.size())});
  ASSERT_TRUE(updater_->Start().ok());
  UpdateStatus s = Settled();
  EXPECT_EQ(s.state, "restarting");
  EXPECT_EQ(s.version, "1.0.2");
  EXPECT_TRUE(sink_->Has({"newer release published since check", "checked=1.0.1", "version=1.0.2"}));
  std::lock_guard lk(mu_);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].path, Path("updates/vumo-1.0.2.zip"));
}

TEST_F(UpdaterTest, AnUnsignedNewerReleaseSinceTheCheckIsIgnored) {
  Make();
  ASSERT_TRUE(CheckNow().ok());
  // The archive the check chose is still served; the manifest now names
  // another one without a valid signature.
  const std::string chosen = archive_name_;
  SetManifest(json::EncodeCompact(Release("1.0.2", kPlatform, {"evil.zip", std::string(64, 'a'), 10})));
  {
    std::lock_guard lk(mu_);
    archive_name_ = chosen;
  }
  ASSERT_TRUE(updater_->Start().ok());
  UpdateStatus s = Settled();
  // A bad manifest at this point does not fail the installation; it goes on with the release the
  // check had verified.
  EXPECT_EQ(s.state, "restarting");
  EXPECT_EQ(s.version, "1.0.1");
  EXPECT_EQ(Requests("/evil.zip"), 0u);
}

// The loop on a clock of the test's: it empties the updates folder, checks
// a minute after start and every 15 minutes, and counts a request to check
// only a minute after the last check. Its checks fail here (an unsigned
// manifest), which it logs.
TEST_F(UpdaterTest, RunChecksOnItsScheduleAndWhenPokedLateEnough) {
  runtime::FakeClock clock;
  std::filesystem::create_directories(Path("updates"));
  WriteAll(Path("updates/old.zip.part"), "left over");
  SetManifest(R"({"version":"1.0.1"})");
  Make({}, &clock);
  runtime::Context ctx = runtime::Context::Root(clock);
  runtime::testing::Slot<bool> ended;
  StartRun(ctx, ended);
  auto checks = [&] {
    std::size_t n = 0;
    // Each failed check logs one such line, so counting lines counts finished checks.
    for (const auto& l : sink_->Lines()) n += l.find("update check failed") != std::string::npos;
    return n;
  };
  // After each check the loop sleeps again on one timer.
  auto wait_checks = [&](std::size_t n) {
    // The comparison is exact, so one check too many fails as well, after the full wait. An ASSERT
    // inside a lambda leaves only the lambda, and the test goes on.
    ASSERT_TRUE(WaitUntil([&] { return checks() == n; })) << checks();
    // Without this the next Advance could come before the loop has gone to sleep, and the sleep
    // would then be measured from the later time.
    ASSERT_TRUE(clock.WaitForTimers(1));
  };
  wait_checks(0);
  // The folder itself is gone, not just its content.
  EXPECT_FALSE(Exists(Path("updates")));
  // The first check is at 60 s.
  clock.Advance(std::chrono::seconds(59));
  wait_checks(0);
  EXPECT_EQ(Requests("/version.json"), 0u);
  clock.Advance(std::chrono::seconds(1));
  wait_checks(1);
  // 30 s after a check a poke does nothing...
  clock.Advance(std::chrono::seconds(30));
  updater_->Poke();
  // ...60 s after one it checks, and the next scheduled check moves to
  // 15 minutes after it.
  clock.Advance(std::chrono::seconds(30));
  updater_->Poke();
  wait_checks(2);
  // On the test's clock the checks fall at 60 s and 120 s, so the third is due at 120 + 900 = 1020
  // s. This step reaches 1019 s; a schedule still counted from the first check would have fired at
  // 960 s.
  clock.Advance(std::chrono::seconds(899));
  wait_checks(2);
  clock.Advance(std::chrono::seconds(1));
  wait_checks(3);
  // One manifest request for each check, and none for the poke that was ignored.
  EXPECT_EQ(Requests("/version.json"), 3u);
  ctx.Cancel();
  // Blocks until Run has returned, which also keeps `ended` alive for as long as the task refers
  // to it.
  EXPECT_TRUE(ended.Get());
}

TEST_F(UpdaterTest, APokeBeforeAnyCheckChecksAtOnce) {
  runtime::FakeClock clock;
  SetManifest(R"({"version":"1.0.1"})");
  Make({}, &clock);
  runtime::Context ctx = runtime::Context::Root(clock);
  runtime::testing::Slot<bool> ended;
  StartRun(ctx, ended);
  // The loop must be asleep on its first timer before it is poked. The clock never advances here,
  // so only the poke can cause the check.
  ASSERT_TRUE(clock.WaitForTimers(1));
  updater_->Poke();
  ASSERT_TRUE(sink_->WaitFor("update check failed", std::chrono::seconds(30)));
  ctx.Cancel();
  EXPECT_TRUE(ended.Get());
}

}  // namespace
}  // namespace vumo::app::update
