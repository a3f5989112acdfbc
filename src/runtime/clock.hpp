#pragma once
// Injected time. Every timer of the program (sleeps, tickers, context
// deadlines) goes through a Clock, so tests can drive time by hand with a
// FakeClock instead of sleeping.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vumo::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A pending call made by Clock::CallAt. Cancel (or destruction) stops it if
// it has not run yet; it never waits for a call that is already running.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime Now() = 0;
  // Calendar time, for what is stored or sent.
  virtual WallTime WallNow() = 0;
  // Runs fn once, no earlier than `at`, on a thread of the clock's choosing.
  // fn must be short and must not block: it typically completes a wait,
  // which resumes the waiting task elsewhere.
  virtual std::unique_ptr<Timer> CallAt(SteadyTime at, std::function<void()> fn) = 0;

  // The real clocks; timers run on one internal thread.
  static Clock& System();
};

// A clock that moves only when told to. Timers fire, in deadline order, on
// the thread that advances the clock.
class FakeClock final : public Clock {
 public:
  FakeClock();
  explicit FakeClock(WallTime wall_start);
  ~FakeClock() override;

  SteadyTime Now() override;
  WallTime WallNow() override;
  std::unique_ptr<Timer> CallAt(SteadyTime at, std::function<void()> fn) override;

  // Moves both clocks forward by d and fires every timer that is due.
  void Advance(Duration d);
  // Sets the wall clock alone (a jump of the calendar, as after a sync).
  void SetWall(WallTime t);
  // Number of timers armed and not yet fired or cancelled.
  std::size_t PendingTimers();
  // Blocks the calling thread until at least n timers are pending, or until
  // `real_timeout` of real time has passed; returns whether they are. Lets a
  // test wait until a task has reached its sleep before advancing.
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(20));

 private:
  struct State;
  class FakeTimer;
  std::shared_ptr<State> state_;
};

}  // namespace vumo::runtime
