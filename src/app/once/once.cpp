/*
 * Runs one-time file transfers between two devices that find each other by a typed code. beginSend
 * and Receive make a session, begin installs it as current_ and start spawns run, which awaits the
 * code phase (offerCode or useCode) and then exchange. While that task waits in onceWait, the
 * relay's reading task calls Handle and its siblings, which check the session's state and post
 * into its slots. Failures travel as code strings, empty for success, up to run, which writes the
 * final view. The view, code id and peer card are shared under mu_; the state must change before
 * the envelope that provokes a reply is sent.
 */
#include "app/once/once.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/core/app.hpp"
#include "app/net/app_relay.hpp"
#include "seal/once.hpp"
#include "seal/pair_code.hpp"

namespace vumo::app::once {

namespace asio = boost::asio;
using protocol::Card;
using protocol::Envelope;
namespace envtype = protocol::envtype;

namespace {

// Only a session in one of these two states may be replaced by begin.
bool Finished(std::string_view state) { return state == kSucceeded || state == kFailed; }

}  // namespace

// open is a child of ctx, so the wait for link offers can be ended by itself while ctx, which
// carries the transfer, stays live.
Session::Session(std::string_view r, std::string_view state, runtime::Context parent)
    : role(r), ctx(parent.Child()), open(ctx.Child()) {
  view.state = std::string(state);
  view.role = role;
}

// Closes a part file still open when the last reference goes; a negative fd means there is none to
// close.
Session::~Session() {
  if (part && part->fd >= 0) ::close(part->fd);
}

// Each function looks its service up through the application when called, so changes such as a new
// download folder are seen without rebuilding the dependencies.
Result<std::shared_ptr<Once>> NewAppOnce(App& app, OnceDeps::LinkUse serve, OnceDeps::LinkUse fetch) {
  // The application object owns the one-time transfers and outlives them.
  App* a = &app;
  OnceDeps d;
  d.clock = &app.clock();
  d.log = &app.log();
  d.bus = &app.bus();
  d.workers = app.workers();
  d.registered = [a] { return a->settings().Get().registered; };
  d.pairing_busy = [a] { return a->pairing().busy(); };
  d.my_card = [a] { return a->pairing().myCard(); };
  d.request_code = [a](runtime::Context ctx, PairCodeCallback cb) {
    return a->pairing().requestPairCode(std::move(ctx), std::move(cb));
  };
  d.send = [a](const runtime::Context& ctx, Envelope env) { return a->relay().Send(ctx, std::move(env)); };
  // A coroutine lambda reads its capture from the closure, not from its own frame, so the closure
  // stored in d_ must outlive a dial in progress. The parameters are taken by value and do live in
  // the frame.
  d.dial = [a](runtime::Context ctx, std::string pipe, std::string device,
               std::string role) -> asio::awaitable<Result<runtime::WsConnPtr>> {
    net::RelayClient* relay = net::RelayOf(*a);
    // The relay client can be absent; the dial then fails with a code like any other.
    if (!relay) co_return Error("relay_offline");
    Result<runtime::WsConnPtr> r =
        co_await relay->DialPipeKind(ctx, std::move(pipe), std::move(device), std::move(role), false);
    co_return r;
  };
  d.known = [a](const std::string& id) { return a->vumos().Known(id).has_value(); };
  d.add = [a](const Card& card) { return a->vumos().Add(card); };
  d.watch_vumos = [a] { a->watchVumos(); };
  d.spawn = [a](std::string name, asio::awaitable<void> task) { a->spawn(std::move(name), std::move(task)); };
  d.base = [a] { return a->baseContext(); };
  d.download_dir = [a] { return a->settings().Get().download_dir; };
  d.take_spooled = [a](const std::vector<std::string>& tokens) {
    return a->nearbySpool().takeSpooled(tokens);
  };
  d.drop_spooled = [a](const std::vector<std::string>& tokens) { a->nearbySpool().dropSpooled(tokens); };
  d.drop_mu = &app.dropMu();
  d.serve = std::move(serve);
  d.fetch = std::move(fetch);
  return std::shared_ptr<Once>(OnceManager::New(std::move(d)));
}

// The constructor is private, which rules out std::make_shared; the manager has to be held by a
// shared_ptr for shared_from_this to work.
std::shared_ptr<OnceManager> OnceManager::New(OnceDeps deps) {
  return std::shared_ptr<OnceManager>(new OnceManager(std::move(deps)));
}

OnceManager::OnceManager(OnceDeps deps) : d_(std::move(deps)) {}

OnceManager::~OnceManager() {
  std::lock_guard lk(mu_);
  if (current_) current_->ctx.Cancel(Error("once_canceled"));
}

runtime::Context OnceManager::baseContext() const {
  if (d_.base) {
    if (auto ctx = d_.base()) return *ctx;
  }
  return runtime::Context::Root(*d_.clock);
}

// The new session is not yet visible to the relay's or the user's calls: that starts when begin
// puts it into current_.
std::shared_ptr<Session> OnceManager::newSession(std::string_view role, std::string_view state) {
  return std::make_shared<Session>(role, state, baseContext());
}

// ---- starting ----

vumo::Status OnceManager::begin(const std::shared_ptr<Session>& s) {
  // A refusal from here on leaves current_ untouched, so the view of an earlier finished session
  // stays.
  if (!d_.registered()) return Error("not_registered");
  if (d_.pairing_busy()) return Error("pair_busy");
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu_);
    // The test and the exchange share one lock, so of two starts at the same moment only one gets
    // through and the other sees "once_busy".
    if (current_ && !Finished(current_->view.state)) return Error("once_busy");
    // The old session is moved to a variable outside the locked block, so if this was its last
    // reference its destructor runs without mu_ held.
    old = std::exchange(current_, s);
  }
  // A delivered session still waiting for link offers stops waiting.
  if (old) old->open.Cancel();
  d_.bus->Changed();
  return Ok();
}

// The phase is an awaitable that has not begun: its body first runs when run awaits it on the
// spawned task. Its arguments must therefore be held by value, as offerCode and useCode do.
void OnceManager::start(std::shared_ptr<Session> s, asio::awaitable<std::string> phase) {
  d_.spawn("one-time session", run(std::move(s), std::move(phase)));
}

vumo::Status OnceManager::beginSend(std::vector<protocol::NearbyFile> files, std::int64_t total,
                                    std::vector<OnceFile> sources, std::function<void()> cleanup) {
  // The session is filled before begin publishes it, so Status never shows a sender without its
  // files and total.
  auto s = newSession(kSender, kOpening);
  s->files = std::move(files);
  s->total = total;
  s->sources = std::move(sources);
  s->view.files = s->files;
  s->view.total = total;
  vumo::Status st = begin(s);
  if (!st.ok()) {
    // The session does not hold the cleanup yet, so a refused start runs it here and an accepted
    // one leaves it to run; it is never run by both.
    if (cleanup) cleanup();
    return st;
  }
  // Set before start, so the task finds it however early the session ends.
  s->cleanup = std::move(cleanup);
  start(s, offerCode(s));
  return Ok();
}

vumo::Status OnceManager::Receive(const std::string& code) {
  // A mistyped code is refused here, before a session exists or the relay is asked.
  auto parts = seal::ParseOnceCode(code);
  if (!parts.ok()) return parts.error();
  auto pake = std::make_shared<const seal::Pake>(
      seal::Pake::New(seal::kOncePakeLabel, parts->code_id, parts->secret));
  auto s = newSession(kReceiver, kJoining);
  // The folder is fixed for this session; a later change of the setting applies to the next one.
  s->dir = d_.download_dir ? d_.download_dir() : "";
  VUMO_TRY_STATUS(begin(s));
  start(s, useCode(s, parts->code_id, std::move(pake)));
  return Ok();
}

// ---- the session task ----

asio::awaitable<void> OnceManager::run(std::shared_ptr<Session> s, asio::awaitable<std::string> phase) {
  std::string failure = co_await std::move(phase);
  // The exchange needs the key and pipe set by meet, so it runs only when the code phase returned
  // an empty code.
  if (failure.empty()) failure = co_await exchange(s);
  dropPart(*s);
  // The function is taken out of the session before it is called, so it cannot run twice, and what
  // it captured is released right after.
  if (s->cleanup) std::exchange(s->cleanup, nullptr)();
  std::string other;
  {
    std::lock_guard lk(mu_);
    other = s->vumo.id;
  }
  d_.log->Info("one-time transfer ended", {{"role", s->role},
                                           {"vumo", other},
                                           {"files", static_cast<std::int64_t>(s->files.size())},
                                           {"bytes", s->total},
                                           {"failure", failure}});
  // A delivered transfer stays "succeeded" whatever came later: a link that breaks while waiting
  // for link offers is logged as a failure but does not turn the view into "failed".
  const bool delivered = s->delivered;
  update(s, [&](OnceView& v) {
    v.code.clear();
    v.expires_at = 0;
    v.interrupted = false;
    v.can_link = false;
    // "offered" and "asked" mean nothing once the task has stopped listening; only the finished
    // "linked" is kept.
    if (v.link != "linked") v.link.clear();
    if (!delivered && !failure.empty()) {
      v.state = std::string(kFailed);
      v.error = failure;
    }
  });
  // Comes after the final view is written, and ends whatever still waits on this session's
  // context.
  s->ctx.Cancel(Error("once_canceled"));
}

// The change runs with mu_ held, so it must not call a method of this class that locks: the mutex
// is not recursive. A session that is no longer current still gets its change, without a signal on
// the bus.
void OnceManager::update(const std::shared_ptr<Session>& s, const std::function<void(OnceView&)>& change) {
  bool current;
  {
    std::lock_guard lk(mu_);
    change(s->view);
    current = current_ == s;
  }
  if (current) d_.bus->Changed();
}

// Waits for a value in one slot, an error from the relay, cancellation or the time-out, on the
// session task. The deadline is fixed at entry, so wake-ups do not extend it: in a 45 s step, one
// after 30 s leaves 15 s.
template <class T>
asio::awaitable<Result<T>> OnceManager::onceWait(Session& s, OneSlot<T>& q, runtime::Duration timeout,
                                                 std::string_view timeout_code) {
  const runtime::SteadyTime until = s.ctx.clock().Now() + timeout;
  for (;;) {
    // The order decides ties: cancellation beats a value, a value beats an error, and both beat
    // the time-out. A value already posted is thus taken even when the timeout is zero.
    if (s.ctx.Cancelled()) co_return Error("once_canceled");
    if (auto v = q.take()) co_return std::move(*v);
    if (auto e = s.errs.take()) co_return Error(*e);
    if (s.ctx.clock().Now() >= until) co_return Error(std::string(timeout_code));
    // The session has one wake signal for its slots, so a wake-up may concern another slot and the
    // loop looks again. A wait that ran out is caught by the clock test on the next pass.
    Result<bool> woke = co_await s.wake->WaitUntil(s.ctx, until);
    if (!woke.ok()) co_return Error("once_canceled");
  }
}

// Called with the relay's answer to the code request; any type other than "pair_opened" is read as
// an error. An answer that fails to decode is dropped, and offerCode runs into "pair_timeout".
void OnceManager::codeReply(Session& s, const Envelope& env) {
  if (env.type == envtype::kPairOpened) {
    auto opened = protocol::DecodeBody<protocol::PairOpened>(env);
    if (opened.ok()) s.opened.put(std::move(*opened));
    return;
  }
  // A refusal without a code says nothing the wait could report: the wait
  // runs on to its time-out.
  auto err = protocol::DecodeBody<protocol::ErrorBody>(env);
  if (err.ok() && !err->code.empty()) s.errs.put(err->code);
}

// The sender's code phase: get a code id from the relay, show the code, wait for a joiner, prove
// knowledge of the secret and check the joiner's proof. The secret goes only into the shown code
// and the key agreement; no envelope built here carries it.
asio::awaitable<std::string> OnceManager::offerCode(std::shared_ptr<Session> s) {
  const std::string secret = seal::RandomDigits(8);
  if (secret.size() != 8) co_return "once_failed";
  // The request queue may keep the callback after the session has ended; a weak reference lets a
  // late answer fall away instead of keeping the session alive.
  std::weak_ptr<Session> weak = s;
  // Named, not a temporary inside the co_await (g++ 12 would destroy it
  // twice).
  PairCodeCallback reply = [weak](const Envelope& env) {
    if (auto held = weak.lock()) codeReply(*held, env);
  };
  vumo::Status asked = co_await d_.request_code(s->ctx, std::move(reply));
  // A cancelled session reports its cancellation, not whatever error the interrupted call came
  // back with.
  if (!asked.ok()) co_return s->ctx.Cancelled() ? "once_canceled" : asked.error().code();
  Result<protocol::PairOpened> opened = co_await onceWait(*s, s->opened, kStepWait, "pair_timeout");
  if (!opened.ok()) co_return opened.error().code();

  auto code = seal::FormatOnceCode(opened->code_id, secret);
  if (!code.ok()) co_return "once_failed";
  // Label, code id and secret must equal those Receive takes from the typed code, or the two keys
  // differ.
  const seal::Pake pake = seal::Pake::New(seal::kOncePakeLabel, opened->code_id, secret);
  {
    std::lock_guard lk(mu_);
    // Set before the state becomes "showing", as Handle takes a join only when the state and the
    // code id both fit.
    s->code_id = opened->code_id;
  }
  update(s, [&](OnceView& v) {
    v.state = std::string(kShowing);
    v.code = *code;
    v.expires_at = opened->expires_at;
  });

  const auto expires = runtime::WallTime(std::chrono::seconds(opened->expires_at));
  // Turns the relay's wall-clock expiry into a length of time. With expires_at 1000 and a clock at
  // 970 the wait is 30 s; at 1005 it is cut to zero, and only a join already posted is taken.
  const auto left = std::max<runtime::Duration>(
      std::chrono::duration_cast<runtime::Duration>(expires - d_.clock->WallNow()),
      runtime::Duration::zero());
  Result<protocol::PairJoin> join = co_await onceWait(*s, s->joins, left, "pair_code_expired");
  if (!join.ok()) co_return join.error().code();

  const Card me = d_.my_card();
  const auto& own = pake.Share();
  // The arguments are the peer's share, the code owner's share, the joiner's share. useCode passes
  // the last two in the same order, so both sides compute over the same sequence.
  auto key = pake.SessionKey(join->share, own, join->share);
  if (!key.ok()) co_return "once_code_wrong";
  {
    std::lock_guard lk(mu_);
    s->vumo = join->card;
    // Makes the code good for one join: Handle refuses further ones as soon as this is empty, even
    // before the state leaves "showing". Cancel then has no code to retire either.
    s->code_id.clear();
  }
  // Must precede the sending of the confirmation: Handle and HandleUndeliverable accept the answer
  // to it only in "checking".
  update(s, [&](OnceView& v) {
    v.state = std::string(kChecking);
    v.code.clear();
    v.expires_at = 0;
    v.vumo_name = join->card.name;
  });

  // Both sides feed the cards in the order owner, joiner, and the role tells the two tags apart,
  // so one side's tag cannot be sent back as the other's.
  const Bytes own_card = me.Canonical();
  const Bytes joiner_card = join->card.Canonical();
  auto tag = seal::PairTag(*key, seal::kRoleInitiator, own_card, joiner_card);
  protocol::PairConfirm confirm;
  confirm.card = me;
  confirm.share.assign(own.begin(), own.end());
  confirm.tag.assign(tag.begin(), tag.end());
  Envelope confirm_env = protocol::NewEnvelope(std::string(envtype::kPairConfirm), join->card.id, confirm);
  vumo::Status sent = co_await d_.send(s->ctx, std::move(confirm_env));
  if (!sent.ok()) co_return s->ctx.Cancelled() ? "once_canceled" : sent.error().code();

  Result<protocol::PairDone> done = co_await onceWait(*s, s->completed, kStepWait, "pair_timeout");
  if (!done.ok()) co_return done.error().code();
  // The empty tag useCode sends after a failed check ends up here too, so the owner learns at once
  // that the code is spent.
  if (!seal::CheckPairTag(*key, seal::kRoleResponder, done->tag, own_card, joiner_card).ok()) {
    d_.log->Warn("one-time code mismatch", {{"vumo", join->card.id}});
    co_return "once_code_used";
  }
  co_return meet(s, *key);
}

asio::awaitable<std::string> OnceManager::useCode(std::shared_ptr<Session> s, std::string code_id,
                                                  std::shared_ptr<const seal::Pake> pake) {
  const Card me = d_.my_card();
  // A reference into pake, which the coroutine's own shared_ptr parameter keeps alive across the
  // waits.
  const auto& own = pake->Share();
  protocol::PairJoin join;
  join.code_id = code_id;
  join.card = me;
  join.share.assign(own.begin(), own.end());
  // Has no recipient: the joiner knows the code id but not yet whose code it is.
  Envelope join_env = protocol::NewEnvelope(std::string(envtype::kPairJoin), "", join);
  vumo::Status sent = co_await d_.send(s->ctx, std::move(join_env));
  if (!sent.ok()) co_return s->ctx.Cancelled() ? "once_canceled" : sent.error().code();

  Result<protocol::PairConfirm> confirm = co_await onceWait(*s, s->confirms, kStepWait, "pair_timeout");
  if (!confirm.ok()) co_return confirm.error().code();
  const Bytes owner_card = confirm->card.Canonical();
  const Bytes joiner_card = me.Canonical();
  auto key = pake->SessionKey(confirm->share, confirm->share, own);
  // The key is tested first, as it may be dereferenced only when it was derived. The joiner's own
  // tag is sent only after the owner's has passed.
  if (!key.ok() ||
      !seal::CheckPairTag(*key, seal::kRoleInitiator, confirm->tag, owner_card, joiner_card).ok()) {
    d_.log->Warn("one-time code mismatch", {{"vumo", confirm->card.id}});
    // An empty answer tells the code's owner that the code is spent.
    Envelope refusal =
        protocol::NewEnvelope(std::string(envtype::kPairDone), confirm->card.id, protocol::PairDone{});
    (void)co_await d_.send(s->ctx, std::move(refusal));
    co_return "once_code_wrong";
  }
  {
    std::lock_guard lk(mu_);
    // Stored only after the tag check. The sender stores its peer earlier, because Handle needs
    // the id to match the answer.
    s->vumo = confirm->card;
  }
  update(s, [&](OnceView& v) { v.vumo_name = confirm->card.name; });

  auto tag = seal::PairTag(*key, seal::kRoleResponder, owner_card, joiner_card);
  protocol::PairDone done;
  done.tag.assign(tag.begin(), tag.end());
  Envelope done_env = protocol::NewEnvelope(std::string(envtype::kPairDone), confirm->card.id, done);
  sent = co_await d_.send(s->ctx, std::move(done_env));
  if (!sent.ok()) co_return s->ctx.Cancelled() ? "once_canceled" : sent.error().code();
  co_return meet(s, *key);
}

// Ends the code phase on both sides. Each derives the same pipe id from the shared key, so it
// never has to be sent; an id of any length but 32 fails the session. The empty return lets run go
// on to the exchange.
std::string OnceManager::meet(const std::shared_ptr<Session>& s, const seal::SessionKey32& key) {
  s->key = key;
  s->pipe = seal::OncePipeID(key);
  if (s->pipe.size() != 32) return "once_failed";
  update(s, [](OnceView& v) { v.state = std::string(kConnecting); });
  return "";
}

// ---- the relay's envelopes ----

bool OnceManager::Handle(const Envelope& env) {
  // True means the envelope was for this session, even if its content was unusable and dropped;
  // the wait then runs to its time-out. False leaves it to code pairing.
  std::lock_guard lk(mu_);
  if (!current_) return false;
  Session& s = *current_;
  const std::string& state = s.view.state;
  if (env.type == envtype::kPairDone) {
    // Only the device that was sent the confirmation may complete it.
    if (state != kChecking || env.from != s.vumo.id) return false;
    auto done = protocol::DecodeBody<protocol::PairDone>(env);
    if (done.ok()) s.completed.put(std::move(*done));
    return true;
  }
  if (env.type == envtype::kPairConfirm) {
    if (state != kJoining) return false;
    auto confirm = protocol::DecodeBody<protocol::PairConfirm>(env);
    // Taken either way: a confirmation in someone else's name is dropped.
    if (confirm.ok() && confirm->card.Valid() && confirm->card.id == env.from)
      s.confirms.put(std::move(*confirm));
    return true;
  }
  if (env.type == envtype::kPairRequest) {
    auto join = protocol::DecodeBody<protocol::PairJoin>(env);
    // A join that names another code id is not ours, and is left for code pairing to judge.
    if (!join.ok() || state != kShowing || s.code_id.empty() || join->code_id != s.code_id) return false;
    if (join->card.Valid() && join->card.id == env.from) s.joins.put(std::move(*join));
    return true;
  }
  return false;
}

bool OnceManager::HandleJoinError(const std::string& code) {
  std::lock_guard lk(mu_);
  // Only a receiver is ever in "joining", and it stays there until meet, so the error can only
  // concern its join.
  if (!current_ || current_->view.state != kJoining) return false;
  // An empty code would read as success: the join wait times out instead.
  if (!code.empty()) current_->errs.put(code);
  return true;
}

bool OnceManager::HandleUndeliverable(const std::string& to) {
  std::lock_guard lk(mu_);
  // Concerns the sender's confirmation: the joiner it was addressed to has gone. Posting an error
  // ends the wait at once instead of after kStepWait.
  if (!current_ || current_->view.state != kChecking || to != current_->vumo.id) return false;
  current_->errs.put("pair_vumo_offline");
  return true;
}

bool OnceManager::holdsCode() const {
  std::lock_guard lk(mu_);
  if (!current_) return false;
  const std::string& st = current_->view.state;
  // The states before meet, for sender and receiver; from "connecting" on, the relay's pairing
  // envelopes no longer concern the session.
  return st == kOpening || st == kShowing || st == kJoining || st == kChecking;
}

// ---- the user's side ----

void OnceManager::Answer(bool accept) {
  std::lock_guard lk(mu_);
  // An answer outside "review" is dropped, so it cannot wait in the slot and decide a later
  // review.
  if (current_ && current_->view.state == kReview) current_->answers.put(accept);
}

void OnceManager::Link() {
  std::lock_guard lk(mu_);
  // can_link is false for a device already in the book and once run has ended, when nothing would
  // read the slot.
  if (current_ && current_->view.state == kSucceeded && current_->view.can_link) current_->links.put(true);
}

std::optional<OnceView> OnceManager::Status() const {
  std::lock_guard lk(mu_);
  if (!current_) return std::nullopt;
  return current_->view;
}

json::Value OnceManager::View() const {
  auto v = Status();
  if (!v) return nullptr;
  return json::ToJson(*v);
}

// Retires a shown code, takes the session out of current_, then stops its task. The state is read
// again after the wait at the relay, because the session may have moved on meanwhile.
asio::awaitable<void> OnceManager::Cancel() {
  std::shared_ptr<Session> s;
  bool retire = false;
  {
    std::lock_guard lk(mu_);
    s = current_;
    if (!s) co_return;
    // Only a code on display that no joiner has used needs replacing at the relay.
    retire = s->view.state == kShowing && !s->code_id.empty();
    // Cleared under the same lock, so no join can be accepted while the relay is being asked.
    s->code_id.clear();
  }
  if (retire) co_await retireCode();
  bool succeeded;
  {
    std::lock_guard lk(mu_);
    // During the wait the session may have expired and a new one begun; that one must stay.
    if (current_ == s) current_.reset();
    succeeded = s->view.state == kSucceeded;
  }
  if (succeeded) {
    // The files have arrived, so only the wait for link offers ends; settle then returns normally
    // and run finishes without a failure.
    s->open.Cancel();
  } else {
    s->ctx.Cancel(Error("once_canceled"));
  }
  d_.bus->Changed();
}

asio::awaitable<void> OnceManager::retireCode() {
  // The relay replaces this device's code on a new request, so the shown
  // one stops being usable; the new code itself is not used.
  auto answered = std::make_shared<runtime::WakeSignal>();
  PairCodeCallback cb = [answered](const Envelope&) { answered->Notify(); };
  // One time-out covers both the request and the wait for its answer: a request that takes 1.5 s
  // leaves 0.5 s. Failing only logs, so Cancel goes on regardless.
  runtime::Context ctx = baseContext().WithTimeout(kRetireWait);
  vumo::Status asked = co_await d_.request_code(ctx, std::move(cb));
  if (!asked.ok()) {
    d_.log->Info("failed to retire one-time code", {{"error", asked.error()}});
    co_return;
  }
  const runtime::SteadyTime until = ctx.clock().Now() + kRetireWait;
  Result<bool> got = co_await answered->WaitUntil(ctx, until);
  if (!got.ok() || !*got) d_.log->Info("one-time code retired without an answer from the relay");
}

// ---- delivery and linking ----

void OnceManager::succeed(const std::shared_ptr<Session>& s) {
  // Tells run to ignore later failures, so it is set before anything else here.
  s->delivered = true;
  std::string other;
  {
    std::lock_guard lk(mu_);
    other = s->vumo.id;
  }
  const bool known = d_.known(other);
  update(s, [&](OnceView& v) {
    v.state = std::string(kSucceeded);
    v.done = s->total;
    // Linking is offered only for a device the book does not hold yet.
    v.can_link = !known;
  });
}

void OnceManager::progress(Session& s, std::int64_t position, bool forced) {
  // Keeps the furthest position reached, while the view's done takes the given position even if it
  // is lower.
  s.moved = std::max(s.moved, position);
  const runtime::SteadyTime now = d_.clock->Now();
  // With kShowEvery at 150 ms, after a change at 0 ms a call at 100 ms is skipped and one at 160
  // ms shows. A forced call shows at once and restarts the interval.
  if (!forced && now - s.shown_at < kShowEvery) return;
  s.shown_at = now;
  bool current;
  {
    std::lock_guard lk(mu_);
    s.view.state = std::string(kTransfer);
    s.view.done = position;
    // Only a plain reference is at hand, so the session is compared by address and update, which
    // needs the shared_ptr, is not used.
    current = current_.get() == &s;
  }
  if (current) d_.bus->Changed();
}

// Needs the local user's offer sent and the peer's received, in either order, before one shared
// deadline. Returns an empty code on each path, since the files are already delivered and a
// missing link is no failure.
asio::awaitable<std::string> OnceManager::settle(std::shared_ptr<Session> s, OnceLink& link) {
  const runtime::SteadyTime until = d_.clock->Now() + kSettleWait;
  bool sent = false, got = false;
  while (!(sent && got)) {
    if (s->open.Cancelled()) co_return "";
    OnceLink::Polled p = link.poll();
    if (p.kind == OnceLink::Polled::kClosed) co_return "";
    if (p.kind == OnceLink::Polled::kMessage) {
      // Only "link" frames belong here; another kind ends the wait without linking.
      if (p.message.frame.t != "link") co_return "";
      got = true;
      update(s, [](OnceView& v) { v.link = "offered"; });
      continue;
    }
    // Once the offer is sent the slot is no longer read, so a second press of Link sends nothing.
    if (!sent && s->links.take()) {
      const protocol::OnceFrame offer{.t = "link"};
      vumo::Status st = co_await link.control(offer);
      if (!st.ok()) co_return "";
      sent = true;
      update(s, [](OnceView& v) { v.link = "asked"; });
      continue;
    }
    // Waits on open rather than ctx, so Cancel or a newly begun session can end it.
    Result<bool> woke = co_await s->wake->WaitUntil(s->open, until);
    if (!woke.ok() || !*woke) co_return "";
  }
  Card other;
  {
    std::lock_guard lk(mu_);
    other = s->vumo;
  }
  auto add = d_.add;
  // Refers to the local card, which stays valid because this coroutine is suspended until the
  // write is done. The book write blocks, hence the worker pool.
  std::function<vumo::Status()> write = [add, &other] { return add(other); };
  vumo::Status saved = co_await runtime::OffLoad(d_.workers, std::move(write));
  if (!saved.ok()) {
    d_.log->Error("failed to save vumo", {{"vumo", other.id}, {"error", saved.error()}});
    co_return "";
  }
  d_.log->Info("device linked after a one-time transfer", {{"vumo", other.id}, {"name", other.name}});
  d_.bus->Notify("paired", other.name, other.id);
  // Comes after the device is saved, so the updated watch list includes it.
  if (d_.watch_vumos) d_.watch_vumos();
  update(s, [](OnceView& v) { v.link = "linked"; });
  co_return "";
}

}  // namespace vumo::app::once
