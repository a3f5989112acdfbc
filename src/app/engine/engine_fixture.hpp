#pragma once
// A running application object on a fake clock for the engine's tests, with
// a relay whose status the test sets and a recording transfer engine whose
// runs stay in flight until the test ends them.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "applog/memory_sink.hpp"
#include "runtime/eventually.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class FakeRelay final : public RelayClient {
 public:
  asio::awaitable<void> Run(runtime::Context ctx) override {
    runtime::Event never;
    (void)co_await never.Wait(ctx);
  }
  RelayStatus Status() const override {
    std::lock_guard lk(mu_);
    return {word_, "", {}};
  }
  void Set(std::string word) {
    std::lock_guard lk(mu_);
    word_ = std::move(word);
  }

 private:
  mutable std::mutex mu_;
  std::string word_ = "online";
};

// Records every start; runs stay registered until Finish (or a stop).
class FakeTransfers final : public TransferService {
 public:
  struct Start {
    bool batch = false;
    std::vector<std::string> ids;
  };

  void Attach(App* app) { app_ = app; }

  bool startBatch(const asio::any_io_executor&, std::vector<Job> jobs) override {
    const std::string batch = NewJobID();
    std::vector<std::string> ids;
    for (const Job& j : jobs) {
      auto r = app_->beginRunInSlot(j.id, batch);
      if (!r) continue;
      (void)app_->jobs().Update(j.id, false, [](Job& x) {
        x.state = "connecting";
        x.error.clear();
      });
      std::lock_guard lk(mu_);
      runs_[j.id] = Held{r->run, nullptr};
      ids.push_back(j.id);
    }
    if (ids.empty()) return false;
    std::lock_guard lk(mu_);
    starts_.push_back({true, ids});
    cv_.notify_all();
    return true;
  }

  asio::awaitable<void> runOutgoing(runtime::Context ctx, std::string id,
                                    std::shared_ptr<activeRun> run) override {
    auto release = std::make_shared<runtime::Event>();
    {
      std::lock_guard lk(mu_);
      runs_[id] = Held{run, release};
      starts_.push_back({false, {id}});
      cv_.notify_all();
    }
    // Ends on Finish or when the run is stopped; a stopped run leaves the
    // job to whoever stopped it.
    (void)co_await release->Wait(ctx);
    {
      std::lock_guard lk(mu_);
      if (ctx.Cancelled()) causes_[id] = ctx.Cause()->code();
      auto it = runs_.find(id);
      if (it != runs_.end() && it->second.run == run) runs_.erase(it);
    }
    app_->endRun(id, run);
  }

  void removePart(const Job& job) override {
    std::lock_guard lk(mu_);
    parts_.push_back(job.id);
  }

  // Records the outcome on the job and ends its run, as a transfer would.
  void Finish(const std::string& id, std::string state = "done") {
    Held h;
    {
      std::lock_guard lk(mu_);
      auto it = runs_.find(id);
      ASSERT_NE(it, runs_.end()) << id;
      h = it->second;
      runs_.erase(it);
    }
    (void)app_->jobs().Update(id, true, [&](Job& j) { j.state = state; });
    if (h.release) {
      h.release->Set();  // the run's own task ends it
    } else {
      app_->endRun(id, h.run);
    }
  }
  // Marks a batch member as having sent all its data.
  void Drain(const std::string& id) {
    std::lock_guard lk(mu_);
    runs_.at(id).run->drained = true;
  }

  std::vector<Start> Starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }
  // Waits (bounded) until at least n starts were recorded.
  bool WaitStarts(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return starts_.size() >= n; });
  }
  std::size_t HeldRuns() {
    std::lock_guard lk(mu_);
    return runs_.size();
  }
  std::string Cause(const std::string& id) {
    std::lock_guard lk(mu_);
    return causes_.count(id) ? causes_[id] : "";
  }
  std::vector<std::string> Parts() {
    std::lock_guard lk(mu_);
    return parts_;
  }

 private:
  struct Held {
    std::shared_ptr<activeRun> run;
    std::shared_ptr<runtime::Event> release;
  };
  App* app_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Start> starts_;
  std::map<std::string, Held> runs_;
  std::map<std::string, std::string> causes_;
  std::vector<std::string> parts_;
};

// A body that hands out its text in small pieces, or fails after it.
class TextBody final : public BodyReader {
 public:
  explicit TextBody(std::string text, std::optional<Error> fail = std::nullopt)
      : text_(std::move(text)), fail_(std::move(fail)) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (pos_ == text_.size()) {
      if (fail_) co_return *fail_;
      co_return std::size_t{0};
    }
    std::size_t n = std::min({buf.size(), text_.size() - pos_, std::size_t{7}});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  int reads() const { return reads_; }

 private:
  std::string text_;
  std::optional<Error> fail_;
  std::size_t pos_ = 0;
  std::atomic<int> reads_{0};
};

class EngineTest : public TempDirTest {
 protected:
  // Fixed wall time, so that job times are known.
  static constexpr std::int64_t kStartMs = 1767000000000;

  void SetUp() override {
    TempDirTest::SetUp();
    root_ = Path("root");
    sink_ = std::make_shared<applog::MemorySink>();
    log_ = std::make_shared<applog::Logger>(sink_, applog::Level::kDebug);
    transfers_ = std::make_shared<FakeTransfers>();
  }
  void TearDown() override {
    if (running_) Stop();
    TempDirTest::TearDown();
  }

  EngineLinks Links() {
    EngineLinks l;
    l.transfers = transfers_;
    l.vumoHas = [this](std::string_view id, std::string_view word) {
      std::lock_guard lk(mu_);
      return features_.count({std::string(id), std::string(word)}) > 0;
    };
    l.hasFeatures = [this](std::string_view id) {
      std::lock_guard lk(mu_);
      for (const auto& [dev, word] : features_) {
        if (dev == id) return true;
      }
      return false;
    };
    l.onlineMap = [this] {
      std::lock_guard lk(mu_);
      return online_;
    };
    l.touch = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      touched_.push_back(id);
    };
    l.wakeVumo = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      woken_.push_back(id);
    };
    l.send = [this](protocol::Envelope e) -> asio::awaitable<Status> {
      std::lock_guard lk(mu_);
      if (send_fails_) co_return Error("relay_offline");
      sent_.push_back(std::move(e));
      co_return Ok();
    };
    // Stands in for the shares' folder rule: refuses "..", and gives the
    // folder back without its trailing "/" so a test sees its answer used.
    l.cleanDestDir = [](const std::string& dir) -> Result<std::string> {
      if (dir.find("..") != std::string::npos) return Error("dest_invalid");
      if (!dir.empty() && dir.back() == '/') return dir.substr(0, dir.size() - 1);
      return dir;
    };
    l.jobCanceledByUser = [this](const Job& j) {
      std::lock_guard lk(mu_);
      backup_told_.push_back(j.id);
    };
    l.askMaxPipes = ask_max_pipes_;
    return l;
  }

  // Builds and runs the application. With `loop` the engine's scheduler
  // loop runs; otherwise the test calls schedule() itself and kicks stay
  // pending.
  void Start(bool loop = false, bool clean_spool = true) {
    Wiring w;
    w.relay = [this](App&) -> Result<std::shared_ptr<RelayClient>> { return relay_; };
    w.schedule = [this, loop](App&, runtime::Context ctx) -> asio::awaitable<void> {
      return loop ? engine_->scheduleLoop(std::move(ctx)) : Idle(std::move(ctx));
    };
    w.engine = [this](App& a) -> Result<std::shared_ptr<Engine>> {
      return std::make_shared<Engine>(a, Links());
    };
    if (clean_spool) w.clean_spool = [this](App&) { engine_->CleanSpool(); };
    if (tune_) w.tune = [](App& a, runtime::Context ctx) { return tuneLoop(a, std::move(ctx)); };
    App::Options o;
    o.clock = &clock_;
    o.workers = nullptr;  // no saver: its timers would mix with the test's
    o.wiring = std::move(w);
    auto made = App::New(root_, log_, std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().text();
    app_ = *made;
    transfers_->Attach(app_.get());
    engine_ = &app_->engine();
    for (const char* name : {"Laptop", "Phone"}) {
      auto id = protocol::NewIdentity();
      ASSERT_TRUE(id.ok());
      ASSERT_TRUE(app_->vumos().Add(id->Card(name)).ok());
      devices_.push_back(id->ID());
    }
    dev_a_ = devices_[0];
    dev_b_ = devices_[1];
    SetOnline(dev_a_, true);
    SetOnline(dev_b_, true);
    running_ = true;
    asio::co_spawn(
        asio::make_strand(io_.executor()),
        [app = app_, ctx = ctx_, this]() -> asio::awaitable<void> {
          co_await app->Run(ctx);
          run_done_.Set(true);
        },
        asio::detached);
    // Run has set its context once runs can register.
    ASSERT_TRUE(Eventually([&] { return app_->baseContext().has_value(); }));
    if (loop) {
      ASSERT_TRUE(WaitPasses(1));
    }
  }
  asio::awaitable<void> Idle(runtime::Context ctx) {
    runtime::Event never;
    (void)co_await never.Wait(ctx);
  }
  void Stop() {
    ctx_.Cancel(Error("test_over"));
    for (int i = 0; i < 200 && !run_done_.WaitFor(10ms); ++i) clock_.Advance(1s);
    run_done_.Get();
    running_ = false;
  }

  template <class Pred>
  static bool Eventually(Pred&& pred) {
    return runtime::testing::Eventually(std::forward<Pred>(pred));
  }
  // Waits (bounded) until the loop has made at least n passes.
  bool WaitPasses(std::uint64_t n) {
    return Eventually([&] { return engine_->SchedulePasses() >= n; });
  }
  void Schedule() { engine_->schedule(io_.executor()); }

  void SetOnline(const std::string& id, bool on) {
    std::lock_guard lk(mu_);
    online_[id] = on;
  }
  void Feature(const std::string& id, const std::string& word) {
    std::lock_guard lk(mu_);
    features_.insert({id, word});
  }
  std::vector<std::string> Woken() {
    std::lock_guard lk(mu_);
    return woken_;
  }
  std::vector<protocol::Envelope> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

  // An outgoing job stored directly, as the queue would make it.
  Job Queue(const std::string& device, std::int64_t size = 1024, std::string state = "queued") {
    Job j;
    j.id = NewJobID();
    j.direction = "out";
    j.vumo_id = device;
    j.name = "f-" + j.id.substr(0, 6);
    j.size = size;
    j.state = std::move(state);
    j.source_path = Path("src-" + j.id);
    app_->jobs().Add({j});
    return *app_->jobs().Get(j.id);
  }
  std::vector<Job> QueueMany(const std::string& device, int n, std::int64_t size = 1024) {
    std::vector<Job> jobs;
    for (int i = 0; i < n; ++i) {
      Job j;
      j.id = NewJobID();
      j.direction = "out";
      j.vumo_id = device;
      j.name = "f" + std::to_string(i);
      j.size = size;
      j.state = "queued";
      jobs.push_back(j);
    }
    app_->jobs().Add(jobs);
    return app_->jobs().Select([](const Job&) { return true; });
  }
  std::string State(const std::string& id) {
    auto j = app_->jobs().Get(id);
    return j ? j->state : "gone";
  }
  std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch()).count();
  }
  template <class T>
  T Block(asio::awaitable<T> task) {
    return runtime::testing::BlockOn(io_.executor(), std::move(task));
  }

  static constexpr const char* kShare = "0123456789abcdef0123456789abcdef";

  runtime::FakeClock clock_{runtime::WallTime(std::chrono::milliseconds(kStartMs))};
  runtime::IoPool io_{4};
  runtime::Context ctx_ = runtime::Context::Root(clock_);
  std::string root_;
  std::shared_ptr<applog::MemorySink> sink_;
  std::shared_ptr<applog::Logger> log_;
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  std::shared_ptr<FakeTransfers> transfers_;
  std::shared_ptr<App> app_;
  Engine* engine_ = nullptr;
  std::vector<std::string> devices_;
  std::string dev_a_, dev_b_;
  bool running_ = false;
  bool tune_ = false;  // run the tuner loop too
  runtime::testing::Slot<bool> run_done_;

  std::mutex mu_;
  std::map<std::string, bool> online_;
  std::set<std::pair<std::string, std::string>> features_;
  // The relay's pipe limit as the engine asks for it; set before Start.
  // None: the engine's built-in limit.
  std::function<void(std::function<void(std::int64_t)>)> ask_max_pipes_;
  std::vector<std::string> touched_;
  std::vector<std::string> woken_;
  std::vector<protocol::Envelope> sent_;
  bool send_fails_ = false;
  std::vector<std::string> backup_told_;
};

}  // namespace vumo::app::testing
