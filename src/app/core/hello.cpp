// The hello exchange: linked devices tell each other their feature words
// and, in a sealed part only the addressee can open, how they can be reached
// directly and what their family shares with it. The rest of the program
// asks vumoHas or awaitFeature before using a feature with a device.
//
// Hellos between linked devices are always sealed: this device seals every
// hello it sends to a device of its book (the plain form is never chosen),
// and refuses every hello from a device of its book that has no sealed part,
// so the relay can neither read nor forge what a hello carries.

#include <algorithm>
#include <utility>
#include <vector>

#include "app/core/app.hpp"
#include "seal/hello.hpp"

namespace vumo::app {

namespace asio = boost::asio;

namespace {

const std::vector<std::string>& AlwaysBefore() {
  static const std::vector<std::string> words = {
      "batch", "share", "search", "share_write", "share_range", "share_range_any", "share_stream"};
  return words;
}

const std::vector<std::string>& DirectWords() {
  static const std::vector<std::string> words = {"direct", "p2p", "directmux", "directready", "directsync"};
  return words;
}

struct Observation {
  std::optional<Result<std::string>> result;
  runtime::Event done;
};

bool IsV6(const std::string& addr) { return addr.find(':') != std::string::npos; }

// Some address of `old_list` (of the family, when one is asked for) is still
// in `new_list`, or `old_list` had none to lose.
bool Kept(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list,
          std::optional<bool> v6 = std::nullopt) {
  bool had = false;
  for (const std::string& a : old_list) {
    if (v6 && IsV6(a) != *v6) continue;
    had = true;
    if (std::find(new_list.begin(), new_list.end(), a) != new_list.end()) return true;
  }
  return !had;
}

asio::awaitable<void> Observe(std::shared_ptr<RelayClient> relay, runtime::Context ctx, bool ipv6,
                              std::shared_ptr<Observation> out) {
  out->result.emplace(co_await relay->Observed(ctx, ipv6));
  out->done.Set();
}

}  // namespace

bool linkLeftBehind(const protocol::DirectInfo& old, const protocol::DirectInfo& now, std::string_view path) {
  if (path.empty()) return false;
  auto missing = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    return std::any_of(from.begin(), from.end(),
                       [&](const std::string& a) { return std::find(in.begin(), in.end(), a) == in.end(); });
  };
  // The device's own network watch ends every link when it loses an
  // address, and those not on "lan" when it gains a LAN one.
  if (missing(old.addrs, now.addrs)) return true;
  if (missing(now.addrs, old.addrs) && path != "lan") return true;
  // Behind another translator: none of the public addresses of the link's
  // family is left.
  if (path == "nat") return !Kept(old.public_addrs, now.public_addrs, false);
  if (path == "direct6") return !Kept(old.public_addrs, now.public_addrs, true);
  return false;
}

std::vector<std::string> App::ownFeatures() const {
  std::vector<std::string> words = AlwaysBefore();
  if (direct_->listenPort() != 0) words.insert(words.end(), DirectWords().begin(), DirectWords().end());
  if (server_) words.emplace_back("server");
  words.emplace_back("clipboard");
  words.emplace_back("sealed_ctrl");
  return words;
}

protocol::Hello App::helloFor(const std::string& id, bool ask_reply, bool plain) {
  protocol::Hello h;
  h.features = ownFeatures();
  h.ask_reply = ask_reply;
  std::optional<protocol::DirectInfo> info = direct_->info();
  if (plain) {
    h.direct = std::move(info);
    return h;
  }
  seal::HelloLookups lookups;
  lookups.known = [this](std::string_view device) -> std::optional<protocol::Card> {
    auto v = vumos_->Known(device);
    if (!v) return std::nullopt;
    return v->card;
  };
  lookups.family = [this](std::string_view device) { return family_->helloFor(device); };
  auto sealed = seal::SealHello(identity_, lookups, id, info);
  if (!sealed) {
    // Without its sealed part the hello still tells the features.
    log_->Info("failed to seal hello", {{"vumo", id}, {"error", sealed.error()}});
    return h;
  }
  h.salt.assign(sealed->salt.begin(), sealed->salt.end());
  h.sealed = std::move(sealed->sealed);
  return h;
}

asio::awaitable<void> App::sendHello(std::string id, bool ask_reply) {
  // The other device keeps the last hello it gets, and each send waits for a
  // slot of its own, so two hellos sent at once could overtake each other: a
  // hello built before this device's direct information changed (its public
  // address learnt, say) would then undo a newer one. Hellos to one device
  // therefore go one at a time; a hello asked for while one is on its way is
  // built and sent once that one is out, with every reply asked for meanwhile.
  {
    std::lock_guard lk(mu_);
    auto [it, first] = hello_out_.try_emplace(id);
    if (!first) {
      it->second.again = true;
      it->second.ask_reply = it->second.ask_reply || ask_reply;
      co_return;
    }
  }
  // Gives the device's turn back on every way out, also when the task ends
  // without resuming.
  struct Turn {
    App* app;
    const std::string& id;
    bool held = true;
    ~Turn() {
      if (!held) return;
      std::lock_guard lk(app->mu_);
      app->hello_out_.erase(id);
    }
  } turn{this, id};
  // Always sealed: a device that cannot open it learns our features but not
  // our addresses, and no plain hello ever goes to a device of the book.
  const bool plain = false;
  // A change of the direct information while a hello is out, with nobody
  // asking for another, is followed up too (a few times at most).
  constexpr int kFollowUps = 3;
  int follow_ups = 0;
  for (;;) {
    std::uint64_t session;
    {
      std::lock_guard lk(mu_);
      session = relay_session_;
    }
    const std::optional<protocol::DirectInfo> built_with = direct_->info();
    protocol::Hello hello = helloFor(id, ask_reply, plain);
    Status sent = co_await relay_->Send(taskContext(), protocol::NewEnvelope("hello", id, hello));
    if (!sent.ok()) log_->Info("failed to send hello", {{"vumo", id}, {"error", sent.error()}});
    const bool stale = sent.ok() && direct_->info() != built_with;
    bool same_session = false;
    bool told_new = false;
    {
      std::lock_guard lk(mu_);
      // A hello sent in an earlier relay session leaves no marks in this one.
      same_session = relay_session_ == session;
      if (sent.ok() && same_session) {
        hello_sent_[id] = true;
        hello_plain_[id] = plain;
        std::vector<std::string> told = built_with ? built_with->public_addrs : std::vector<std::string>{};
        std::vector<std::string>& before = hello_public_[id];
        told_new = before != told;
        before = std::move(told);
      }
    }
    // Readiness waits until both devices know each other's public
    // addresses before it punches: this may have been the last half.
    if (told_new) direct_->wakeReady();
    std::lock_guard lk(mu_);
    helloOut& out = hello_out_[id];
    const bool follow = stale && same_session && follow_ups < kFollowUps;
    if (!out.again && !follow) {
      hello_out_.erase(id);
      turn.held = false;
      co_return;
    }
    if (!out.again) ++follow_ups;
    ask_reply = out.ask_reply;
    out = helloOut{};
  }
}

void App::startHello(std::string id, bool ask_reply) { spawn("hello", sendHello(std::move(id), ask_reply)); }

void App::handleHello(const protocol::Envelope& env) {
  const std::string& from = env.from;
  auto entry = vumos_->Known(from);
  if (!entry) return;
  auto hello = protocol::DecodeBody<protocol::Hello>(env);
  if (!hello) return;
  if (hello->sealed.empty()) {
    if (entry->sealed_ctrl) {
      log_->Warn("plain hello refused from a vumo that sealed before", {{"vumo", from}});
    } else {
      log_->Warn("plain hello refused", {{"vumo", from}});
    }
    return;
  }
  auto opened = seal::OpenHello(identity_, entry->card, *hello);
  if (!opened) {
    log_->Warn("sealed hello rejected", {{"vumo", from}});
    return;
  }
  if (!entry->sealed_ctrl) spawn("remember sealed", rememberSealed(from));
  family_->heard(from, opened->family);
  // Only the sealed part counts: a plain "direct" beside it is ignored.
  std::optional<protocol::DirectInfo> direct = std::move(opened->direct);
  if (direct) direct->public_addrs = direct_->normalizePublic(std::move(direct->public_addrs));
  std::set<std::string> words(hello->features.begin(), hello->features.end());

  bool changed = false;
  bool kill_mux = false;
  std::optional<protocol::DirectInfo> before;
  bool reply = false;
  std::shared_ptr<runtime::Event> signal;
  {
    std::lock_guard lk(mu_);
    const bool sealing = words.count("sealed_ctrl") > 0;
    features_[from] = std::move(words);
    heard_at_.try_emplace(from, clock_->Now());
    std::optional<protocol::DirectInfo> old;
    if (auto it = direct_info_.find(from); it != direct_info_.end()) old = it->second;
    if (direct) {
      direct_info_[from] = *direct;
    } else {
      direct_info_.erase(from);
    }
    changed = old.has_value() != direct.has_value() || (old && *old != *direct);
    kill_mux = old && direct && (old->port != direct->port || old->port2 != direct->port2);
    if (changed && old && direct) before = std::move(old);
    const bool sent = hello_sent_.count(from) && hello_sent_[from];
    const bool sent_plain = hello_plain_.count(from) && hello_plain_[from];
    reply = hello->ask_reply || !sent || (!sealing && sent && !sent_plain);
    signal = std::exchange(hello_signal_, std::make_shared<runtime::Event>());
  }
  signal->Set();
  direct_->touch(from);
  if (changed) {
    direct_->clearFailure(from);
    direct_->readyReset(from);
    // A device whose addresses show that it has ended its link (it moved to
    // another network, and its network watch ended the link there): ours
    // ends too, instead of holding on until its pings go unanswered while
    // the device's attempts at a new one find this side busy with the old.
    if (!kill_mux && before && linkLeftBehind(*before, *direct, direct_->VumoPath(from))) {
      // Nothing answers at its other end any more: reset, not closed in order.
      direct_->dropMuxSessions(from);
    }
    if (kill_mux) direct_->killMuxSessions(from);
  }
  if (reply) startHello(from, false);
  bus_->Changed();
  Kick();
}

asio::awaitable<void> App::rememberSealed(std::string id) {
  auto mark = [this, &id] { return vumos_->MarkSealedCtrl(id); };
  Status st = Ok();
  if (workers_) {
    st = co_await runtime::RunOnWorker(*workers_, mark);
  } else {
    st = mark();
  }
  if (!st.ok()) log_->Warn("failed to remember sealed vumo", {{"vumo", id}, {"error", st.error()}});
}

bool App::vumoHas(std::string_view id, std::string_view word) const {
  std::lock_guard lk(mu_);
  auto it = features_.find(id);
  return it != features_.end() && it->second.count(std::string(word)) > 0;
}

bool App::hasFeatures(std::string_view id) const {
  std::lock_guard lk(mu_);
  return features_.find(id) != features_.end();
}

std::set<std::string> App::VumoFeatures(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = features_.find(id);
  if (it == features_.end()) return {};
  return it->second;
}

std::optional<protocol::DirectInfo> App::directInfoOf(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = direct_info_.find(id);
  if (it == direct_info_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> App::publicToldTo(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = hello_public_.find(id);
  if (it == hello_public_.end()) return {};
  return it->second;
}

std::optional<runtime::SteadyTime> App::heardSince(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = heard_at_.find(id);
  if (it == heard_at_.end()) return std::nullopt;
  return it->second;
}

std::optional<runtime::SteadyTime> App::publicUnknownSince() const {
  std::lock_guard lk(mu_);
  if (public_known_) return std::nullopt;
  return public_unknown_at_;
}

void App::forgetPublic() {
  std::lock_guard lk(mu_);
  public_known_ = false;
  public_unknown_at_ = clock_->Now();
  ++public_gen_;
}

asio::awaitable<bool> App::awaitFeature(std::string id, std::string word) {
  if (vumoHas(id, word)) co_return true;
  if (!isOnline(id)) co_return false;
  startHello(id, true);
  const runtime::Context ctx = taskContext();
  const runtime::SteadyTime until = clock_->Now() + kAwaitFeatureWait;
  for (;;) {
    std::shared_ptr<runtime::Event> signal;
    {
      std::lock_guard lk(mu_);
      auto it = features_.find(id);
      if (it != features_.end() && it->second.count(word)) co_return true;
      signal = hello_signal_;
    }
    // Any accepted hello wakes the wait; the word is looked for again.
    auto woke = co_await signal->WaitUntil(ctx, until);
    if (!woke.ok() || !*woke) co_return false;
  }
}

asio::awaitable<bool> App::refreshPublic() {
  std::optional<runtime::Context> ctx;
  std::uint64_t session;
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
    session = relay_session_;
    gen = public_gen_;
  }
  if (!ctx) co_return false;
  if (direct_->listenPort() == 0) co_return false;
  std::vector<std::string> addrs = co_await observedAddrs(*ctx);
  for (std::string& g : direct_->globals()) addrs.push_back(std::move(g));
  addrs = direct_->normalizePublic(std::move(addrs));
  const std::size_t count = addrs.size();
  const bool changed = direct_->setPublic(std::move(addrs));
  {
    std::lock_guard lk(mu_);
    if (public_gen_ == gen) public_known_ = true;
  }
  if (!changed) co_return false;
  log_->Info("public direct addresses changed", {{"count", static_cast<std::int64_t>(count)}});
  std::vector<std::string> online;
  {
    std::lock_guard lk(mu_);
    if (relay_session_ == session) {
      for (const auto& [id, on] : online_) {
        if (on) online.push_back(id);
      }
    }
  }
  for (std::string& id : online) {
    // An attempt under way was made without these addresses: its failure
    // is no reason to wait before the next one.
    direct_->readyReset(id);
    startHello(std::move(id), false);
  }
  co_return true;
}

asio::awaitable<std::vector<std::string>> App::observedAddrs(runtime::Context ctx) {
  // Both families are asked at once; IPv6 on a task of its own.
  auto v6 = std::make_shared<Observation>();
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "observe ipv6", Observe(relay_, ctx, true, v6));
  Result<std::string> v4 = co_await relay_->Observed(ctx, false);
  std::vector<std::string> out;
  if (v4) out.push_back(std::move(*v4));
  Status waited = co_await v6->done.Wait(ctx);
  if (waited.ok() && v6->result && *v6->result) out.push_back(std::move(**v6->result));
  co_return out;
}

}  // namespace vumo::app
