/*
 * Lets an InviteStore run in tests against a fake clock and a scripted relay. The fixture prepares
 * a settings file marked as registered, then builds the store from pointers to its own members, so
 * those members must outlive the store. The relay stamps its answers from the same clock, so
 * SetNow moves both sides together. Tests set the relay's public fields, run a store coroutine
 * through Block, then read back what was recorded. The scripted fields are written without the
 * relay's lock, so set them while no call is running.
 */
#pragma once
// A relay for the invitation tests that answers from memory, records every
// call, and can be told to fail each kind of call; and a fixture holding a
// store with its neighbours on a fake clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/bus.hpp"
#include "app/common/test_tempdir.hpp"
#include "app/invites/store.hpp"
#include "app/store/settings.hpp"
#include "applog/memory_sink.hpp"
#include "protocol/identity.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::invites::testing {

using namespace std::chrono_literals;

// A call is recorded before its scripted error is looked at, so failed attempts show up in the
// records too. The coroutines hold the lock throughout their bodies, which works because none of
// them awaits anything.
class FakeInviteRelay final : public InviteRelay {
 public:
  struct CreateCall {
    std::string token_hash;
    std::int64_t ttl_seconds = 0;
    bool reusable = false;
  };
  struct RegisterCall {
    std::string server_url;
    std::string device_name;
    seal::InviteSecret secret{};
  };

  explicit FakeInviteRelay(runtime::Clock& clock) : clock_(clock) {}

  // Scripted failures (none: the call works) and answers.
  std::optional<Error> create_error, list_error, revoke_error, register_error;
  // When false, an invitation asked for as reusable comes back as not reusable.
  bool honour_reusable = true;
  // Used when a call asks for 0 seconds; 604800 seconds is seven days.
  std::int64_t default_ttl = 604800;
  // A relay that gives no invitation more than this lifetime (0: as asked).
  std::int64_t max_ttl = 0;
  std::vector<protocol::InviteInfo> listing;
  net::InviteRegistration registration;

  // The records are handed out as copies made under the lock, so a test can look at them while
  // further calls come in.
  std::vector<CreateCall> creates() {
    std::lock_guard lk(mu_);
    return creates_;
  }
  std::vector<std::string> revokes() {
    std::lock_guard lk(mu_);
    return revokes_;
  }
  int lists() {
    std::lock_guard lk(mu_);
    return lists_;
  }
  std::vector<RegisterCall> registers() {
    std::lock_guard lk(mu_);
    return registers_;
  }

  boost::asio::awaitable<Result<protocol::InviteInfo>> CreateInvite(const runtime::Context&,
                                                                    std::string token_hash,
                                                                    std::int64_t ttl_seconds,
                                                                    bool reusable) override {
    std::lock_guard lk(mu_);
    creates_.push_back({token_hash, ttl_seconds, reusable});
    if (create_error) co_return *create_error;
    protocol::InviteInfo info;
    // Failed calls count as well: if the first create fails and the second works, the second gets
    // "inv2".
    info.id = "inv" + std::to_string(creates_.size());
    info.state = "open";
    info.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
    // Asked for 0 with max_ttl at 3600, the lifetime is first 604800 and then cut to 3600; asked
    // for 60, it stays 60.
    std::int64_t ttl = ttl_seconds ? ttl_seconds : default_ttl;
    if (max_ttl && ttl > max_ttl) ttl = max_ttl;
    info.expires_at = info.created_at + ttl;
    info.reusable = reusable && honour_reusable;
    co_return info;
  }
  boost::asio::awaitable<Result<std::vector<protocol::InviteInfo>>> ListInvites(
      const runtime::Context&) override {
    std::lock_guard lk(mu_);
    ++lists_;
    if (list_error) co_return *list_error;
    // The answer is just what the test put in listing; creates and revokes do not change it.
    co_return listing;
  }
  boost::asio::awaitable<Status> RevokeInvite(const runtime::Context&, std::string id) override {
    std::lock_guard lk(mu_);
    revokes_.push_back(id);
    if (revoke_error) co_return *revoke_error;
    co_return Ok();
  }
  boost::asio::awaitable<Result<net::InviteRegistration>> RegisterWithInvite(
      const runtime::Context&, std::string server_url, std::string device_name,
      seal::InviteSecret secret) override {
    std::lock_guard lk(mu_);
    registers_.push_back({server_url, device_name, secret});
    if (register_error) co_return *register_error;
    co_return registration;
  }

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::vector<CreateCall> creates_;
  std::vector<std::string> revokes_;
  int lists_ = 0;
  std::vector<RegisterCall> registers_;
};

inline seal::InviteSecret FilledSecret(std::uint8_t b) {
  seal::InviteSecret s;
  s.fill(b);
  return s;
}

// EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
inline protocol::Identity MustIdentity() {
  auto id = protocol::NewIdentity();
  EXPECT_TRUE(id.ok());
  return std::move(*id);
}

// A registered device's store on a fake clock, with a fake relay.
class StoreTest : public app::testing::TempDirTest {
 protected:
  // 2030-01-01T00:00:00Z.
  static constexpr std::int64_t kStart = 1893456000;

  // The settings must be registered before NewStore, which passes them to the store as a plain
  // pointer.
  void SetUp() override {
    TempDirTest::SetUp();
    settings_ = NewSettingsStore(Path("settings.json"));
    ASSERT_TRUE(settings_->Init().ok());
    SettingsUpdate u;
    u.server_url = "http://127.0.0.1:47300/";
    u.device_name = "Atelier";
    ASSERT_TRUE(settings_->Update(u).ok());
    ASSERT_TRUE(settings_->SetRegistered(true).ok());
    relay_ = std::make_shared<FakeInviteRelay>(clock_);
    store_ = NewStore();
  }
  // The fixture's store reference goes first, while the pool still runs; the pool's threads are
  // joined before the base class tears down.
  void TearDown() override {
    store_.reset();
    io_.Stop();
    io_.Join();
    TempDirTest::TearDown();
  }

  // Each call builds another store over the same file, settings and relay, so a test can open the
  // file a second time. Extend runs last and may replace any of the neighbours set here.
  std::shared_ptr<InviteStore> NewStore() {
    InvitesDeps d;
    d.identity = &identity_;
    d.settings = settings_.get();
    d.bus = &bus_;
    d.log = &log_;
    d.clock = &clock_;
    d.workers = &workers_;
    d.relay = relay_;
    d.path = FilePath();
    Extend(d);
    return std::make_shared<InviteStore>(std::move(d));
  }
  // What a fixture adds to the store's neighbours.
  virtual void Extend(InvitesDeps&) {}

  std::string FilePath() const { return Path("invites.json"); }
  std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  }
  void SetNow(std::int64_t t) { clock_.SetWall(runtime::WallTime(std::chrono::seconds(t))); }

  template <class T>
  T Block(boost::asio::awaitable<T> task) {
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }
  Result<InviteView> Create(runtime::Duration validity, bool reusable = false, bool family = false) {
    return Block(store_->createMarked(ctx_, validity, reusable, family));
  }

  // Makes the next writes of the file fail, as on a full disk, until
  // MendWrites.
  void BreakWrites() { write_failure_.emplace(); }
  void MendWrites() { write_failure_.reset(); }

  // Members are destroyed in reverse order, so what the store points to is declared before store_.
  // Likewise sink_ comes before log_, whose initialiser reads it.
  runtime::FakeClock clock_{runtime::WallTime(std::chrono::seconds(kStart))};
  runtime::IoPool io_{2};
  runtime::WorkerPool workers_{1};
  protocol::Identity identity_ = MustIdentity();
  std::shared_ptr<SettingsStore> settings_;
  Bus bus_;
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  applog::Logger log_{sink_, applog::Level::kDebug};
  std::shared_ptr<FakeInviteRelay> relay_;
  std::shared_ptr<InviteStore> store_;
  runtime::Context ctx_ = runtime::Context::Root();
  std::optional<app::testing::ScopedWriteFailure> write_failure_;
};

}  // namespace vumo::app::invites::testing
