#include "runtime/context.hpp"

#include <mutex>
#include <stop_token>

namespace vumo::runtime {

struct CancelRegistration::Impl {
  template <class F>
  Impl(std::stop_token t, F&& f) : cb(std::move(t), std::forward<F>(f)) {}
  std::stop_callback<std::function<void()>> cb;
};

void CancelRegistration::Deleter::operator()(Impl* p) const { delete p; }

struct Context::State {
  State(Clock& c, bool cancellable) : clock(&c), cancellable(cancellable) {}
  ~State() {
    // The parent link goes first, so that a parent's cancel running on
    // another thread is waited for while everything it touches still lives.
    parent_link.reset();
    timer.reset();
  }

  bool DoCancel(Error e) {
    if (!cancellable) return false;
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      if (cause) return false;
      cause.emplace(std::move(e));
      t = std::move(timer);
    }
    // The cause is stored before any callback can observe the stop.
    source.request_stop();
    if (t) t->Cancel();
    return true;
  }

  Clock* clock;
  const bool cancellable;
  std::optional<SteadyTime> deadline;  // fixed at creation
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> cause;    // guarded by mu
  std::unique_ptr<Timer> timer;  // guarded by mu
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

Context Context::Background() {
  static const Context bg(std::make_shared<State>(Clock::System(), false));
  return bg;
}

Context Context::Root(Clock& clock) { return Context(std::make_shared<State>(clock, true)); }

Context Context::Child() const {
  auto child = std::make_shared<State>(*state_->clock, true);
  child->deadline = state_->deadline;
  if (state_->cancellable) {
    State* raw = child.get();
    // Runs at once when the parent is already cancelled. The link holds the
    // parent, whose cause it reads.
    child->parent_link.emplace(state_->source.get_token(), [raw, parent = state_] {
      std::optional<Error> c;
      {
        std::lock_guard lk(parent->mu);
        c = parent->cause;
      }
      raw->DoCancel(c ? *c : Canceled());
    });
  }
  return Context(std::move(child));
}

Context Context::WithDeadline(SteadyTime at, Error cause) const {
  Context c = Child();
  if (!c.state_->deadline || at < *c.state_->deadline) c.state_->deadline = at;
  if (c.Cancelled()) return c;
  if (at <= state_->clock->Now()) {
    c.state_->DoCancel(std::move(cause));
    return c;
  }
  std::weak_ptr<State> weak = c.state_;
  auto timer = state_->clock->CallAt(at, [weak, cause] {
    if (auto s = weak.lock()) s->DoCancel(cause);
  });
  {
    std::lock_guard lk(c.state_->mu);
    // A deadline already past has cancelled the context inside CallAt.
    if (!c.state_->cause) c.state_->timer = std::move(timer);
  }
  return c;
}

Context Context::WithTimeout(Duration d, Error cause) const {
  return WithDeadline(state_->clock->Now() + d, std::move(cause));
}

bool Context::Cancel(Error cause) const { return state_->DoCancel(std::move(cause)); }

bool Context::Cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cause.has_value();
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

Status Context::Check() const {
  std::lock_guard lk(state_->mu);
  if (state_->cause) return *state_->cause;
  return Ok();
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

Clock& Context::clock() const { return *state_->clock; }

CancelRegistration Context::OnCancel(std::function<void(const Error&)> fn) const {
  CancelRegistration r;
  if (!state_->cancellable) return r;
  // The registration keeps the state alive, so the callback may read it.
  auto keep = state_;
  r.impl_.reset(new CancelRegistration::Impl(state_->source.get_token(), [keep, fn = std::move(fn)] {
    std::optional<Error> c;
    {
      std::lock_guard lk(keep->mu);
      c = keep->cause;
    }
    fn(c ? *c : Canceled());
  }));
  return r;
}

}  // namespace vumo::runtime
