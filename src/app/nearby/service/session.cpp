// The one nearby session: how it becomes current, changes and ends, the
// view the interface shows, the user's three steps, and the counters the
// exchange consults (failure lock, outbound limit, link allowance).

#include <algorithm>

#include "app/nearby/service/nearby.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::nearby {

namespace asio = boost::asio;
using runtime::SteadyTime;

namespace {

struct FileView {
  std::string name;
  std::int64_t size = 0;
};
VUMO_JSON_FIELDS(FileView, json::F("name", &R::name), json::F("size", &R::size))

// The session as the interface sees it.
struct SessionView {
  std::string state;
  std::string role;
  std::string purpose;
  std::string vumo_name;
  std::string vumo_id;
  std::string code;
  bool confirmed = false;
  std::string error;
  std::vector<FileView> files;
  std::int64_t total = 0;
  std::int64_t done = 0;
  bool can_link = false;
  std::vector<std::string> received;
};
VUMO_JSON_FIELDS(SessionView, json::F("state", &R::state), json::F("role", &R::role),
                 json::F("purpose", &R::purpose, json::kOmitEmpty),
                 json::F("vumo_name", &R::vumo_name, json::kOmitEmpty),
                 json::F("vumo_id", &R::vumo_id, json::kOmitEmpty),
                 json::F("code", &R::code, json::kOmitEmpty),
                 json::F("confirmed", &R::confirmed, json::kOmitEmpty),
                 json::F("error", &R::error, json::kOmitEmpty), json::F("files", &R::files, json::kOmitEmpty),
                 json::F("total", &R::total, json::kOmitEmpty), json::F("done", &R::done, json::kOmitEmpty),
                 json::F("can_link", &R::can_link, json::kOmitEmpty),
                 json::F("received", &R::received, json::kOmitEmpty))

}  // namespace

// Relies on stamps being oldest first, so it can stop at the first one still inside the window. A
// stamp exactly kCountWindow old is dropped.
void prune(std::deque<SteadyTime>& stamps, SteadyTime now) {
  while (!stamps.empty() && now - stamps.front() >= kCountWindow) stamps.pop_front();
}

// Maps a decline reason to an error code through a fixed list: "busy" becomes "nearby_busy", while
// an unknown or empty reason becomes "nearby_refused". Text outside the list therefore never
// becomes part of a code.
std::string declineCode(std::string_view reason) {
  static constexpr std::string_view kKnown[] = {"busy",  "closed", "relay",    "linked",
                                                "limit", "space",  "declined", "code_mismatch"};
  for (std::string_view k : kKnown) {
    if (reason == k) return "nearby_" + std::string(reason);
  }
  return "nearby_refused";
}

std::string normalizeRelay(std::string_view url) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!url.empty() && blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && blank(url.back())) url.remove_suffix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string out(url);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool NearbyService::sameRelay(std::string_view url) const {
  return normalizeRelay(url) == normalizeRelay(d_.settings->Get().server_url);
}

// Builds a session without making it current; that takes installLocked. Its context is a root of
// its own, so cancelling one session leaves others running.
SessPtr NearbyService::newSess(std::string role, std::string state, protocol::Card card) const {
  auto s = std::make_shared<nearbySess>();
  s->role = std::move(role);
  s->state = std::move(state);
  s->vumo = std::move(card);
  s->ctx = runtime::Context::Root(*d_.clock);
  return s;
}

// A finished session stays in sess_ for a while so that it can be shown, but it does not count as
// live and may be replaced. The caller holds mu_.
bool NearbyService::liveLocked() const {
  return sess_ && sess_->state != "failed" && sess_->state != "succeeded";
}

// Refuses while a live session exists. Once a finished one is replaced, its pending clear finds
// another pointer in sess_ and does nothing. The caller holds mu_.
bool NearbyService::installLocked(const SessPtr& s) {
  if (liveLocked()) return false;
  if (sess_) sess_->ctx.Cancel(Error("nearby_replaced"));
  sess_ = s;
  return true;
}

// Checks and records in one step under the caller's lock. A refused attempt leaves no stamp, so
// repeated tries do not lengthen the wait.
bool NearbyService::outboundLocked(SteadyTime now) {
  prune(outbound_, now);
  if (outbound_.size() >= kOutboundMax) return false;
  outbound_.push_back(now);
  return true;
}

// The pointer comparison keeps a late step of a replaced or cancelled session from being applied.
// The change runs under mu_, the notification after it is released.
void NearbyService::update(const SessPtr& s, const std::function<void(nearbySess&)>& change) {
  {
    std::lock_guard lk(mu_);
    if (sess_ == s) change(*s);
  }
  d_.bus->Changed();
}

// An empty code means success. The ended session stays current until clear removes it after
// kShowFinished, unless it is cancelled or replaced before that.
void NearbyService::finish(const SessPtr& s, const std::string& code) {
  {
    std::lock_guard lk(mu_);
    if (sess_ != s) return;
    s->state = code.empty() ? "succeeded" : "failed";
    s->failure = code;
    s->code.clear();
  }
  s->ctx.Cancel(Error(code.empty() ? "nearby_finished" : code));
  settle(s);
  d_.bus->Changed();
  std::weak_ptr<NearbyService> weak = weak_from_this();
  // The session's own context was cancelled just above, so the timer waits on tasks_ instead.
  runtime::Context timers = tasks_;
  // The lambda captures nothing and takes its values as parameters, because those are copied into
  // the coroutine frame while the lambda object itself is gone after this statement. The weak
  // pointer keeps the timer from prolonging the service's life.
  spawn("nearby clear",
        [](std::weak_ptr<NearbyService> w, SessPtr sess, runtime::Context ctx) -> asio::awaitable<void> {
          if (!(co_await runtime::Sleep(ctx, kShowFinished)).ok()) co_return;
          if (auto self = w.lock()) self->clear(sess);
        }(weak, s, timers));
}

void NearbyService::clear(const SessPtr& s) {
  {
    std::lock_guard lk(mu_);
    if (sess_ != s) return;
    sess_.reset();
  }
  settle(s);
  d_.bus->Changed();
}

// Swapping the callback out under the lock makes it run at most once, even when finish, clear and
// Cancel reach the same session. It is called after the lock is released.
void NearbyService::settle(const SessPtr& s) {
  std::function<void()> cleanup;
  {
    std::lock_guard lk(mu_);
    cleanup.swap(s->cleanup);
  }
  if (cleanup) cleanup();
}

// Emptying sess_ before cancelling means that a later finish or update for this session no longer
// matches, so a user's cancel is not shown as a failure.
void NearbyService::Cancel() {
  SessPtr s;
  {
    std::lock_guard lk(mu_);
    s.swap(sess_);
  }
  if (!s) return;
  s->ctx.Cancel(Error("nearby_canceled"));
  settle(s);
  d_.bus->Changed();
}

// Only the first answer to an incoming request counts. It is recorded and signalled through poke;
// the state does not change here.
void NearbyService::Answer(bool accept) {
  SessPtr s;
  {
    std::lock_guard lk(mu_);
    if (!sess_ || sess_->role != "responder" || sess_->state != "incoming") return;
    if (sess_->answer) return;
    sess_->answer = accept;
    s = sess_;
  }
  s->poke->Notify();
}

void NearbyService::Confirm(bool same) {
  SessPtr s;
  {
    std::lock_guard lk(mu_);
    if (!sess_ || sess_->state != "verify" || sess_->confirmed) return;
    if (same) sess_->confirmed = true;
    // The first choice stands: a yes after a no does not overturn it.
    if (!sess_->confirm) sess_->confirm = same;
    s = sess_;
  }
  s->poke->Notify();
  d_.bus->Changed();
}

// The failure that brings the count within the window to kFailuresToLock starts the lock. The list
// is then emptied, so the next lock needs a full new set of failures.
void NearbyService::noteFailure() {
  const SteadyTime now = d_.clock->Now();
  std::lock_guard lk(mu_);
  prune(failures_, now);
  failures_.push_back(now);
  if (failures_.size() >= kFailuresToLock) {
    locked_till_ = now + kLockFor;
    failures_.clear();
  }
}

bool NearbyService::lockedOut() const {
  std::lock_guard lk(mu_);
  return d_.clock->Now() < locked_till_;
}

// A live screen lease allows every device. Without one, the device needs an entry in link_ok_
// whose time is still ahead; an entry ending exactly now no longer counts.
bool NearbyService::linkAllowed(const std::string& device_id) const {
  const SteadyTime now = d_.clock->Now();
  std::lock_guard lk(mu_);
  if (leaseLiveLocked(kScreenLease, now)) return true;
  auto it = link_ok_.find(device_id);
  return it != link_ok_.end() && it->second > now;
}

json::Value NearbyService::viewLocked(const nearbySess& s) const {
  SessionView v;
  v.state = s.state;
  v.role = s.role;
  v.purpose = s.purpose;
  v.vumo_name = s.vumo.name;
  v.code = s.code;
  v.confirmed = s.confirmed;
  v.error = s.failure;
  // For other purposes these fields keep their defaults, which the kOmitEmpty marks leave out of
  // the JSON.
  if (s.purpose == "send") {
    v.vumo_id = s.vumo_beacon;
    v.total = s.total;
    v.done = s.done;
    v.can_link = s.can_link;
    for (const auto& f : s.files) v.files.push_back({f.name, f.size});
    v.received = s.received;
  }
  return json::ToJson(v);
}

}  // namespace vumo::app::nearby
