#include "runtime/clock.hpp"

#include "runtime/clock_sync.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace vumo::runtime {

namespace {

// The real clocks. Every timer lives on one private thread, so arming,
// firing and cancelling never race on a timer object; callbacks only hand
// work to other executors.
class SystemClock final : public Clock {
 public:
  SystemClock() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  void Sync() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::mutex mu;
    std::condition_variable cv;
    bool passed = false;
    asio::post(io_, [&] {
      std::lock_guard lk(mu);
      passed = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return passed; });
  }

  std::unique_ptr<Timer> CallAt(SteadyTime at, std::function<void()> fn) override {
    auto t = std::make_shared<Entry>();
    t->fn = std::move(fn);
    asio::post(io_, [this, t, at] {
      if (t->cancelled) return;
      t->timer.emplace(io_, at);
      t->timer->async_wait([t](const boost::system::error_code& ec) {
        if (ec || t->cancelled) return;
        t->cancelled = true;
        auto call = std::move(t->fn);
        call();
      });
    });
    return std::make_unique<Handle>(this, t);
  }

 private:
  struct Entry {
    // Touched only on the clock's thread.
    bool cancelled = false;
    std::optional<asio::steady_timer> timer;
    std::function<void()> fn;
  };
  class Handle final : public Timer {
   public:
    Handle(SystemClock* c, std::shared_ptr<Entry> e) : clock_(c), entry_(std::move(e)) {}
    ~Handle() override { Cancel(); }
    void Cancel() override {
      if (!entry_) return;
      asio::post(clock_->io_, [e = std::move(entry_)] {
        if (e->cancelled) return;
        e->cancelled = true;
        e->fn = nullptr;
        if (e->timer) e->timer->cancel();
      });
    }

   private:
    SystemClock* clock_;
    std::shared_ptr<Entry> entry_;
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

namespace {
std::atomic<SystemClock*> g_system_clock{nullptr};
}

Clock& Clock::System() {
  // Never destroyed: timers may still be cancelled by objects that outlive
  // static destruction order.
  static SystemClock* clock = [] {
    auto* c = new SystemClock();
    g_system_clock.store(c, std::memory_order_release);
    return c;
  }();
  return *clock;
}

void detail::SyncSystemClock() {
  if (SystemClock* c = g_system_clock.load(std::memory_order_acquire)) c->Sync();
}

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable changed;
  SteadyTime now;
  WallTime wall;
  std::uint64_t next_id = 1;
  // Ordered by (deadline, arming order), so equal deadlines fire in the
  // order they were armed.
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> timers;
};

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(std::weak_ptr<State> s, std::pair<SteadyTime, std::uint64_t> key)
      : state_(std::move(s)), key_(key) {}
  ~FakeTimer() override { Cancel(); }
  void Cancel() override {
    auto s = state_.lock();
    if (!s) return;
    std::function<void()> dropped;
    {
      std::lock_guard lk(s->mu);
      auto it = s->timers.find(key_);
      if (it != s->timers.end()) {
        dropped = std::move(it->second);
        s->timers.erase(it);
      }
    }
    state_.reset();
    s->changed.notify_all();
  }

 private:
  std::weak_ptr<State> state_;
  std::pair<SteadyTime, std::uint64_t> key_;
};

// A fixed, recognisable start: steady time far from zero so that code
// subtracting durations never underflows, and a wall time in 2024.
FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1717200000))) {}

FakeClock::FakeClock(WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->now = SteadyTime(std::chrono::hours(24 * 365));
  state_->wall = wall_start;
}

FakeClock::~FakeClock() = default;

SteadyTime FakeClock::Now() {
  std::lock_guard lk(state_->mu);
  return state_->now;
}

WallTime FakeClock::WallNow() {
  std::lock_guard lk(state_->mu);
  return state_->wall;
}

std::unique_ptr<Timer> FakeClock::CallAt(SteadyTime at, std::function<void()> fn) {
  std::pair<SteadyTime, std::uint64_t> key;
  bool due;
  {
    std::lock_guard lk(state_->mu);
    key = {at, state_->next_id++};
    due = at <= state_->now;
    if (!due) state_->timers.emplace(key, std::move(fn));
  }
  if (due) {
    // Already due: fire now, as a real timer would at once.
    fn();
    return std::make_unique<FakeTimer>(std::weak_ptr<State>(), key);
  }
  state_->changed.notify_all();
  return std::make_unique<FakeTimer>(state_, key);
}

void FakeClock::Advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard lk(state_->mu);
    target = state_->now + d;
  }
  // Fire due timers one at a time with the lock released, each at its own
  // deadline, so that a callback arming a new timer inside the interval
  // sees it fire in the same Advance.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(state_->mu);
      auto it = state_->timers.begin();
      if (it == state_->timers.end() || it->first.first > target) {
        state_->wall += target - state_->now;
        state_->now = target;
        break;
      }
      if (it->first.first > state_->now) {
        state_->wall += it->first.first - state_->now;
        state_->now = it->first.first;
      }
      fn = std::move(it->second);
      state_->timers.erase(it);
    }
    state_->changed.notify_all();
    fn();
  }
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lk(state_->mu);
  state_->wall = t;
}

std::size_t FakeClock::PendingTimers() {
  std::lock_guard lk(state_->mu);
  return state_->timers.size();
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lk(state_->mu);
  return state_->changed.wait_for(lk, real_timeout, [&] { return state_->timers.size() >= n; });
}

}  // namespace vumo::runtime
