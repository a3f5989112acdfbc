/*
 * Gathers paths that arrive close together into one stage under a single id. Each join adds its
 * paths to the pending stage and restarts a kStageWindow timer; when the latest timer fires, the
 * stage moves to the map of closed stages and its event is set. One mutex guards the pending stage
 * and the map, and timers are armed and destroyed outside it.
 */
#include "ui/stages.hpp"

#include <algorithm>

#include "app/store/job.hpp"

namespace vumo::ui {

struct Stages::State {
  struct Pending {
    std::string id;
    std::vector<std::string> paths;
    std::shared_ptr<runtime::Event> done = std::make_shared<runtime::Event>();
    std::uint64_t generation = 0;  // of the latest join; only its timer closes
    std::unique_ptr<runtime::Timer> timer;
  };
  struct Closed {
    std::vector<std::string> paths;
    runtime::SteadyTime created;
  };

  explicit State(runtime::Clock& c) : clock(c) {}

  // Closes the pending stage once: a timer of an earlier join, or one that
  // fires as a new join re-arms, finds a later generation and does nothing.
  void closePending(const std::shared_ptr<Pending>& p, std::uint64_t generation) {
    const runtime::SteadyTime now = clock.Now();
    std::unique_ptr<runtime::Timer> timer;
    {
      std::lock_guard lk(mu);
      if (pending != p || p->generation != generation) return;
      // Expiry is checked only when a stage closes, so an old stage stays readable until the next
      // close.
      for (auto it = stages.begin(); it != stages.end();) {
        it = now - it->second.created > kStageLife ? stages.erase(it) : std::next(it);
      }
      stages[p->id] = Closed{p->paths, now};
      pending.reset();
      timer = std::move(p->timer);
    }
    // Set after the stage is in the map and the lock is released, so a woken waiter can look up
    // the id at once.
    p->done->Set();
  }

  runtime::Clock& clock;
  mutable std::mutex mu;
  std::map<std::string, Closed> stages;
  std::shared_ptr<Pending> pending;
};

// Returns the last path component, ignoring trailing slashes: "/a/b//" gives "b", "//" gives "/",
// and an empty path stays empty.
std::string StagedName(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
  path = path.substr(0, end + 1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Stages::Stages(runtime::Clock& clock) : state_(std::make_shared<State>(clock)) {}

Stages::~Stages() {
  std::unique_ptr<runtime::Timer> timer;
  {
    std::lock_guard lk(state_->mu);
    if (state_->pending) timer = std::move(state_->pending->timer);
  }
}

Stages::Joined Stages::joinPending(const std::vector<std::string>& paths) {
  std::shared_ptr<State::Pending> p;
  std::uint64_t generation;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->pending) {
      state_->pending = std::make_shared<State::Pending>();
      state_->pending->id = app::NewJobID();
    }
    p = state_->pending;
    // Repeats are dropped and first-arrival order is kept: joining {a, b} and then {b, c} leaves
    // a, b, c.
    for (const auto& path : paths) {
      if (std::find(p->paths.begin(), p->paths.end(), path) == p->paths.end()) p->paths.push_back(path);
    }
    generation = ++p->generation;
  }
  // Armed outside the lock: a clock may run an already-due call at once.
  std::weak_ptr<State> weak = state_;
  // Weak, because the stage owns the timer and a strong capture would form a cycle.
  std::weak_ptr<State::Pending> weak_p = p;
  auto timer = state_->clock.CallAt(state_->clock.Now() + kStageWindow, [weak, weak_p, generation] {
    auto s = weak.lock();
    auto pp = weak_p.lock();
    if (s && pp) s->closePending(pp, generation);
  });
  std::unique_ptr<runtime::Timer> old;
  {
    std::lock_guard lk(state_->mu);
    // Only the latest join's timer matters; an older one is cancelled.
    if (state_->pending == p && p->generation == generation) {
      old = std::exchange(p->timer, std::move(timer));
    } else {
      // A later join or a close got in first, so this timer is dropped.
      old = std::move(timer);
    }
  }
  return {p->id, p->done};
}

bool Stages::collecting() const {
  std::lock_guard lk(state_->mu);
  return state_->pending != nullptr;
}

bool Stages::Remove(const std::string& id) {
  std::lock_guard lk(state_->mu);
  return state_->stages.erase(id) > 0;
}

// A stage that is still pending yields nullopt, since it enters the map only on closing.
std::optional<std::vector<std::string>> Stages::Get(const std::string& id) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->stages.find(id);
  if (it == state_->stages.end()) return std::nullopt;
  return it->second.paths;
}

}  // namespace vumo::ui
