#pragma once
// Cancellation contexts: a tree in which cancelling a node ends every wait
// and every I/O operation started under it or under its descendants. A
// cancel carries a cause, an Error such as "shutdown" or "paused_by_user";
// the first cancel wins, and a child of a cancelled parent reports the
// parent's cause. A deadline is a cancel made by the clock, with a cause of
// its own. The context also carries the clock that its waits and deadlines
// use, so that tests can run a whole tree on a FakeClock.

#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "runtime/clock.hpp"

namespace vumo::runtime {

// The cause of a deadline that was given none, and of a Cancel() without a
// cause.
inline Error DeadlineExceeded() { return Error("deadline_exceeded"); }
inline Error Canceled() { return Error("canceled"); }

// Keeps a cancellation callback registered; destroying or resetting it
// unregisters the callback. If the callback is running on another thread at
// that moment, unregistering waits for it to return, so state it uses may
// be destroyed right after.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;
  void Reset() { impl_.reset(); }

 private:
  friend class Context;
  struct Impl;
  struct Deleter {
    void operator()(Impl* p) const;
  };
  std::unique_ptr<Impl, Deleter> impl_;
};

class Context {
 public:
  // The root that is never cancelled (Cancel on it does nothing), on the
  // system clock. Shared by everyone.
  static Context Background();
  // A fresh cancellable root on the given clock (which must outlive it).
  static Context Root(Clock& clock = Clock::System());

  // A child: cancelled with the parent's cause when the parent is, and
  // cancellable on its own without touching the parent.
  Context Child() const;
  // A child that is also cancelled with `cause` at `at`.
  Context WithDeadline(SteadyTime at, Error cause = DeadlineExceeded()) const;
  Context WithTimeout(Duration d, Error cause = DeadlineExceeded()) const;

  // Cancels this context and its descendants. Only the first cancel counts;
  // returns whether this call was it. Callbacks registered with OnCancel run
  // on the calling thread before Cancel returns.
  bool Cancel(Error cause) const;
  bool Cancel() const { return Cancel(Canceled()); }

  bool Cancelled() const;
  // The cause once cancelled.
  std::optional<Error> Cause() const;
  // Ok while not cancelled, else the cause.
  Status Check() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;
  Clock& clock() const;

  // Calls fn(cause) once when the context is cancelled, or at once (on this
  // thread) when it already is. fn must be short and must not block or take
  // locks that a canceller may hold; it typically completes a wait or posts
  // work to an executor.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void(const Error&)> fn) const;

  friend bool operator==(const Context& a, const Context& b) { return a.state_ == b.state_; }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vumo::runtime
