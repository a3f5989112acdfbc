/*
 * Builds a PhotoBackupStore whose links are lambdas over plain maps, sets and lists held by the
 * fixture. A test edits those members and the store meets the change at its next call; what the
 * store asked for is left in queued_, discarded_ and share_asks_. The helpers run the store's
 * coroutines to their end before returning, so tests read as straight-line code. Make can be
 * called again to replace the store while the file and these members stay.
 */
#pragma once
// A photo backup on a fake clock with its links played by the test: linked
// devices, presence, the shares each target exposes, a job queue that
// copies the body into memory the way the real one copies it to the spool,
// and the jobs removed.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/backup/backup.hpp"
#include "app/common/test_tempdir.hpp"
#include "applog/memory_sink.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::backup::testing {

// A body handed over in pieces, optionally cut after some bytes.
class BytesBody final : public BodyReader {
 public:
  explicit BytesBody(std::string bytes, std::size_t cut_after = std::string::npos)
      : bytes_(std::move(bytes)), cut_(cut_after) {}
  // A result of 0 means the end of the body. With a buffer of 5, a 10-byte body gives 5, 5, 0; cut
  // after 6 it gives 5, 1 and then the error.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    // A cut exactly at the body's length gives the error in place of the closing 0; the default
    // npos is never reached.
    if (at_ >= cut_) co_return Error("body_cut");
    std::size_t n = std::min({buf.size(), bytes_.size() - at_, std::size_t{7}, cut_ - at_});
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::size_t cut_;
};

inline std::string HexSum(const std::string& bytes) {
  const auto d = crypto::Sha256Digest(bytes);
  return crypto::HexEncode(ByteView(d.data(), d.size()));
}

inline constexpr std::int64_t kStart = 1750000000;

class BackupTest : public app::testing::TempDirTest {
 protected:
  struct Queued {
    std::string device, name, key, body;
    std::optional<ShareDest> dest;
    Job job;
  };

  void SetUp() override {
    TempDirTest::SetUp();
    Link("bbbbbbbbbbbbbbbb", "Bureau");
    Link("cccccccccccccccc", "Salon");
    online_ = {"bbbbbbbbbbbbbbbb", "cccccccccccccccc"};
    Make();
  }

  void Make() {
    BackupLinks l;
    l.vumo = [this](std::string_view id) -> std::optional<Vumo> {
      auto it = book_.find(std::string(id));
      if (it == book_.end()) return std::nullopt;
      return it->second;
    };
    l.online = [this](std::string_view id) { return online_.count(std::string(id)) > 0; };
    l.fresh_path = [this](std::string_view id, runtime::Duration window) {
      EXPECT_EQ(window, kRouteWindow);
      auto it = paths_.find(std::string(id));
      return it == paths_.end() ? std::string() : it->second;
    };
    l.enqueue = [this](std::string device, std::string name, std::optional<ShareDest> dest, std::string key,
                       BodyReader& body) -> boost::asio::awaitable<Result<Job>> {
      std::string copy;
      std::vector<std::uint8_t> buf(5);
      for (;;) {
        auto n = co_await body.Read(buf);
        if (!n) co_return n.error();  // the spool copy is dropped
        if (*n == 0) break;
        copy.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // Looked at only after the whole body was read, so a set error stands for a queue that fails
      // late. It repeats for later uploads until the test clears it.
      if (enqueue_error_) co_return *enqueue_error_;
      Job j;
      // next_job_ lives in the fixture, so ids go on counting after Make and do not repeat within
      // a test.
      j.id = "job" + std::to_string(++next_job_);
      j.vumo_id = device;
      j.name = name;
      j.size = static_cast<std::int64_t>(copy.size());
      j.state = std::string(kJobQueued);
      j.backup_key = key;
      jobs_.insert(j.id);
      queued_.push_back({device, name, key, copy, dest, j});
      co_return j;
    };
    // Records the request only: the id stays in jobs_, so job_exists still says true for a
    // discarded job.
    l.discard = [this](const std::string& id) { discarded_.push_back(id); };
    l.job_exists = [this](const std::string& id) { return jobs_.count(id) > 0; };
    l.shares =
        [this](std::string device) -> boost::asio::awaitable<Result<std::vector<protocol::RemoteShare>>> {
      // Counted before the answer is decided, so asks that fail count too.
      ++share_asks_;
      if (!answers_.count(device)) co_return Error("vumo_no_answer");
      co_return shares_[device];
    };
    l.list_dir = [this](std::string device, std::string share,
                        std::string dir) -> boost::asio::awaitable<vumo::Status> {
      if (folders_.count(device + "/" + share + "/" + dir)) co_return Ok();
      co_return Error("folder_missing");
    };
    l.device_name = [] { return std::string("Pixel"); };
    l.clock = &clock_;
    // Runs deferred work in place, so its effects are there as soon as the store has handed it
    // over.
    l.later = [](std::function<void()> fn) { fn(); };
    backup_ = std::make_shared<PhotoBackupStore>(Path("photobackup.json"), log_, std::move(l));
  }

  void Link(const std::string& id, const std::string& name) {
    Vumo v;
    v.card.id = id;
    v.name = name;
    book_[id] = v;
  }

  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }

  Result<BackupSettings> Update(BackupSettingsUpdate u) { return Run(backup_->Update(std::move(u))); }

  // Backup switched on towards B.
  void EnableTo(const std::string& target = "bbbbbbbbbbbbbbbb") {
    BackupSettingsUpdate u;
    u.vumo_id = target;
    u.enabled = true;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(Update(u).ok());
  }

  // The target exposes a share "s1" this device may write into, chosen as
  // the destination.
  void ChooseShare(const std::string& target = "bbbbbbbbbbbbbbbb") {
    answers_.insert(target);
    shares_[target] = {{"s1", "Photos", true}};
    // Names no target, so the share is checked on the stored one: call EnableTo with the same
    // target first.
    BackupSettingsUpdate u;
    u.dest = BackupDest{"s1", ""};
    ASSERT_TRUE(Update(u).ok());
  }

  BackupPlan Plan(std::vector<BackupItem> items, bool counted = false, std::int64_t total = 0,
                  std::int64_t todo = 0, BackupDevice dev = {"all", true, true}) {
    return Run(backup_->PlanCounted(ctx_, dev, std::move(items), counted, total, todo));
  }

  Result<Job> Upload(const std::string& key, const std::string& bytes,
                     const std::string& name = "DCIM/a.jpg") {
    // The store gets this local by reference, which holds because Run returns only after the
    // coroutine has ended.
    BytesBody body(bytes);
    return Run(backup_->Upload(ctx_, key, name, body));
  }

  // The job as its outcome leaves it.
  static Job Ended(Job j, std::string_view state, std::string error = "") {
    // j is a copy, so the entry in queued_ keeps its queued state.
    j.state = std::string(state);
    j.error = std::move(error);
    return j;
  }

  std::vector<BackupItem> Items(int n, const std::string& prefix = "p", std::int64_t added = kStart + 10) {
    std::vector<BackupItem> out;
    // The default added time is 10 seconds after kStart, later than the since of a backup switched
    // on at kStart.
    for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), 100, added});
    return out;
  }

  runtime::FakeClock clock_{runtime::WallTime(std::chrono::seconds(kStart))};
  // One thread, because the links change the plain containers below without a lock: coroutines run
  // there one at a time while the test waits in BlockOn.
  runtime::IoPool io_{1};
  std::shared_ptr<applog::MemorySink> sink_ = std::make_shared<applog::MemorySink>();
  std::shared_ptr<applog::Logger> log_ = std::make_shared<applog::Logger>(sink_, applog::Level::kDebug);
  runtime::Context ctx_ = runtime::Context::Background();

  std::map<std::string, Vumo> book_;
  std::set<std::string> online_;
  std::map<std::string, std::string> paths_;
  std::set<std::string> answers_;  // targets that answer the share list
  std::map<std::string, std::vector<protocol::RemoteShare>> shares_;
  std::set<std::string> folders_;  // "device/share/dir" that can be listed
  int share_asks_ = 0;
  std::optional<Error> enqueue_error_;
  int next_job_ = 0;
  std::set<std::string> jobs_;
  std::vector<Queued> queued_;
  std::vector<std::string> discarded_;
  // Declared last so that it is destroyed first, while the members its links reach through this
  // still exist.
  std::shared_ptr<PhotoBackupStore> backup_;
};

}  // namespace vumo::app::backup::testing
