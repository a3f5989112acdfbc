/*
 * Links two devices through a short code, as owner (open, handleOpened, handleRequest,
 * sendConfirm, handleDone) or as joiner (Join, handleConfirm, sendDone); both paths end in
 * complete, which writes the book. One object holds one status, guarded by mu_ along with the
 * secrets, cards and counters. Each status change takes a new attempt number; tasks and timers
 * carry the number they started under and drop their result once it is outdated. committed_ holds
 * the number of an attempt the other device may already act on, which timeout, failIf and Cancel
 * then leave alone.
 */
#include "app/pairing/pairing.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "app/core/app.hpp"
#include "seal/pair_code.hpp"

namespace vumo::app::pairing {

namespace asio = boost::asio;
using protocol::Card;
using protocol::Envelope;

namespace {

// The owner goes opening, showing, confirming, succeeded; the joiner goes joining, succeeded. Each
// step in progress can instead end in failed, or in idle through Cancel.
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kOpening = "opening";
constexpr std::string_view kShowing = "showing";
constexpr std::string_view kJoining = "joining";
constexpr std::string_view kConfirming = "confirming";
constexpr std::string_view kSucceeded = "succeeded";
constexpr std::string_view kFailed = "failed";

// Starts from a fresh PairStatus, so a code, expiry or error of the previous status does not carry
// over into the next.
PairStatus StatusOf(std::string_view state) {
  PairStatus s;
  s.state = std::string(state);
  return s;
}

PairStatus Failed(const std::string& code) {
  PairStatus s = StatusOf(kFailed);
  s.error = code;
  return s;
}

bool InProgress(const std::string& state) {
  return state == kOpening || state == kShowing || state == kJoining || state == kConfirming;
}

}  // namespace

// Stores addresses into the application, which must outlive the result. spawn and send are left
// unset here and are called without a check later, so the caller has to fill them in.
PairingDeps DepsFromApp(App& app) {
  PairingDeps d;
  d.identity = &app.identity();
  d.settings = &app.settings();
  d.book = &app.vumos();
  d.bus = &app.bus();
  d.log = &app.log();
  d.clock = &app.clock();
  d.workers = app.workers();
  return d;
}

Result<std::shared_ptr<Pairing>> NewAppPairing(App& app) {
  PairingDeps d = DepsFromApp(app);
  // The application object owns code pairing and outlives it, so these may
  // hold it by pointer.
  App* a = &app;
  d.spawn = [a](std::string name, asio::awaitable<void> task) { a->spawn(std::move(name), std::move(task)); };
  d.send = [a](const runtime::Context& ctx, Envelope env) { return a->relay().Send(ctx, std::move(env)); };
  d.watch_vumos = [a] { a->watchVumos(); };
  // One-time transfers are built after code pairing: looked up at each call.
  d.once_holds_code = [a] { return a->once().holdsCode(); };
  return std::shared_ptr<Pairing>(CodePairing::New(std::move(d)));
}

// The object must be owned by a shared_ptr: the tasks keep it alive through shared_from_this, and
// timers and code replies reach it through weak_from_this.
std::shared_ptr<CodePairing> CodePairing::New(PairingDeps deps) {
  return std::shared_ptr<CodePairing>(new CodePairing(std::move(deps)));
}

// The fallback receives answers that no queued callback claims, for instance after Forget;
// codeReply then judges them by the current status alone.
CodePairing::CodePairing(PairingDeps deps)
    : d_(std::move(deps)),
      codes_(d_.send,
             [this](const Envelope& env) {
               // The queue lives inside this object, so `this` outlives it.
               codeReply(env);
             }),
      tasks_(runtime::Context::Root(*d_.clock)) {}

CodePairing::~CodePairing() {
  tasks_.Cancel(ShutdownCause());
  std::lock_guard lk(mu_);
  if (timer_) timer_->Cancel();
}

void CodePairing::spawn(const char* name, asio::awaitable<void> task) { d_.spawn(name, std::move(task)); }

// ---- status and timers ----

void CodePairing::setLocked(PairStatus st) {
  // Called with mu_ held, and the one place that changes status, so timer, attempt number and
  // answered_ always move together with it.
  status_ = std::move(st);
  if (timer_) {
    timer_->Cancel();
    timer_.reset();
  }
  // Outdates whatever was started under the previous status. If opening had number 5, showing gets
  // 6, and a send failure reported late through failIf(5) does nothing.
  ++attempt_;
  answered_ = false;

  // The three steps that wait for a peer or the relay get a fixed limit, a shown code lasts until
  // its expiry, and idle, succeeded and failed get no timer. An expires_at below 1 leaves the
  // shown code without a timer too.
  std::optional<runtime::SteadyTime> at;
  const runtime::SteadyTime now = d_.clock->Now();
  if (status_.state == kOpening || status_.state == kJoining || status_.state == kConfirming) {
    at = now + kPairStepTimeout;
  } else if (status_.state == kShowing && status_.expires_at >= 1) {
    // The expiry is wall time but the timer runs on the steady clock, so the remaining span is
    // converted. With expires_at 1000 and a wall clock at 1030, the span of -30 s becomes zero and
    // the timer is due now.
    const auto expires = runtime::WallTime(std::chrono::seconds(status_.expires_at));
    const auto left = std::max<runtime::Duration>(
        std::chrono::duration_cast<runtime::Duration>(expires - d_.clock->WallNow()),
        runtime::Duration::zero());
    at = now + left;
  }
  if (!at) return;
  // The clock may call at once (a code already expired), and calls on its
  // own thread: the timeout itself runs as a task, never under mu_.
  std::weak_ptr<CodePairing> weak = weak_from_this();
  // Copied, because the callback runs without mu_ and attempt_ may have moved on by then. The task
  // starter is copied as well, so the callback needs nothing from an object that may be gone.
  const std::uint64_t attempt = attempt_;
  timer_ = d_.clock->CallAt(
      *at, [weak, attempt, start = d_.spawn] { start("pair timer", timeoutTask(weak, attempt)); });
}

asio::awaitable<void> CodePairing::timeoutTask(std::weak_ptr<CodePairing> weak, std::uint64_t attempt) {
  // Off the caller's stack first, whatever the task starter does: the timer
  // may have been armed, and fired, under mu_.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // The strong reference is taken only now, so a pending timer does not keep the object alive.
  if (auto self = weak.lock()) self->timeout(attempt);
}

// Needs mu_. Paths that end or restart a pairing call this; the moves to showing and confirming do
// not, as the next message still needs pake_ or session_. A handler that copied the pake_ pointer
// can go on using it after the reset.
void CodePairing::dropSecretsLocked() {
  secret_.clear();
  pake_.reset();
  session_.reset();
}

void CodePairing::timeout(std::uint64_t attempt) {
  {
    std::lock_guard lk(mu_);
    // Either the status has changed since the timer was armed, or the attempt is committed and
    // complete or sendDone will settle it.
    if (attempt_ != attempt || committed_ == attempt) return;
    // The argument is evaluated before setLocked replaces status_, so the state read here is still
    // the one that ran out.
    setLocked(Failed(status_.state == kShowing ? "pair_code_expired" : "pair_timeout"));
    dropSecretsLocked();
  }
  // Signalled after mu_ is released: a listener that reads Status at once needs that mutex.
  d_.bus->Changed();
}

void CodePairing::failIf(std::uint64_t attempt, const std::string& code) {
  {
    std::lock_guard lk(mu_);
    // A committed attempt cannot fail through here, which is why sendDone and complete clear
    // committed_ before they call this.
    if (attempt_ != attempt || committed_ == attempt) return;
    setLocked(Failed(code));
    dropSecretsLocked();
  }
  d_.bus->Changed();
}

PairStatus CodePairing::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

// Shows a visitor only pairings started by a guest; during the device's own pairing the answer is
// idle.
PairStatus CodePairing::GuestStatus() const {
  std::lock_guard lk(mu_);
  if (guest_) return status_;
  return StatusOf(kIdle);
}

bool CodePairing::busy() const {
  std::lock_guard lk(mu_);
  return InProgress(status_.state);
}

Card CodePairing::myCard() const { return d_.identity->Card(d_.settings->Get().device_name); }

void CodePairing::Cancel() {
  {
    // Zero means nothing is committed. A mark left by an older attempt does not block cancelling
    // the present one.
    std::lock_guard lk(mu_);
    // Too late: the other device links, so this one completes too.
    if (committed_ != 0 && committed_ == attempt_) return;
    setLocked(StatusOf(kIdle));
    dropSecretsLocked();
    code_id_.clear();
    vumo_card_ = {};
    own_card_ = {};
  }
  d_.bus->Changed();
}

// ---- the code queue ----

asio::awaitable<vumo::Status> CodePairing::requestPairCode(runtime::Context ctx, PairCodeCallback cb) {
  vumo::Status st = co_await codes_.Request(std::move(ctx), std::move(cb));
  co_return st;
}

void CodePairing::deliverPairCode(const Envelope& env) { codes_.Deliver(env); }

// Removes only the callbacks. A status of opening stays as it is, and its step timer fails it
// unless something else changes it first.
void CodePairing::forgetPairCodes() { codes_.Forget(); }

void CodePairing::codeReply(const Envelope& env) {
  if (env.type == protocol::envtype::kPairOpened) {
    handleOpened(env);
    return;
  }
  // Anything other than "pair_opened" counts as a refusal. A body that cannot be decoded still
  // ends the attempt, with an empty error code.
  auto body = protocol::DecodeBody<protocol::ErrorBody>(env);
  HandleError(body.ok() ? body->code : std::string());
}

void CodePairing::HandleError(const std::string& code) {
  {
    std::lock_guard lk(mu_);
    // Only these two states wait for the relay's answer to a request, so an error arriving in any
    // other state has nothing to end.
    if (status_.state != kOpening && status_.state != kJoining) return;
    // A joiner that took the code owner's confirmation is already sending
    // "pair_done" and completing; a late refusal or notice must not leave
    // its book entry behind a failed status.
    if (status_.state == kJoining && answered_) return;
    setLocked(Failed(code));
    dropSecretsLocked();
  }
  d_.bus->Changed();
}

// ---- showing a code ----

asio::awaitable<vumo::Status> CodePairing::Start(runtime::Context ctx) {
  vumo::Status st = co_await open(std::move(ctx), false);
  co_return st;
}

asio::awaitable<vumo::Status> CodePairing::StartGuest(runtime::Context ctx) {
  {
    std::lock_guard lk(mu_);
    if (InProgress(status_.state)) {
      // The visitor keeps a guest code already on its way or shown.
      if (guest_ && (status_.state == kOpening || status_.state == kShowing)) co_return Ok();
      co_return Error("pair_busy");
    }
    const runtime::SteadyTime now = d_.clock->Now();
    while (!opens_.empty() && opens_.front() <= now - kGuestWindow) opens_.pop_front();
    // opens_ holds start times, oldest first, and those at least kGuestWindow old were just
    // removed, so its size is the count in a sliding window. open adds the entry, so starts
    // refused before that do not use up the allowance, while one whose send fails does.
    if (opens_.size() >= kGuestOpensMax) co_return Error("guest_pair_limited");
  }
  // A completed guest pairing adds a pending entry, so the limit is checked before a code is given
  // out.
  if (d_.book->PendingCount() >= kGuestPendingMax) co_return Error("guest_pair_pending_full");
  vumo::Status st = co_await open(std::move(ctx), true);
  co_return st;
}

asio::awaitable<vumo::Status> CodePairing::open(runtime::Context ctx, bool guest) {
  if (d_.once_holds_code && d_.once_holds_code()) co_return Error("once_code_active");
  // These digits are not put into any envelope; they only feed the key agreement and the code on
  // screen. The relay supplies the code id that completes them.
  std::string secret = seal::RandomDigits(8);
  std::uint64_t attempt;
  {
    std::lock_guard lk(mu_);
    guest_ = guest;
    if (guest) opens_.push_back(d_.clock->Now());
    // The order matters: setLocked assigns the number that is read into attempt below, and
    // dropSecretsLocked clears secret_, so the new digits go in after it.
    setLocked(StatusOf(kOpening));
    dropSecretsLocked();
    code_id_.clear();
    secret_ = std::move(secret);
    vumo_card_ = {};
    own_card_ = {};
    attempt = attempt_;
  }
  d_.bus->Changed();
  std::weak_ptr<CodePairing> weak = weak_from_this();
  // Named, not a temporary inside the co_await: g++ 12 would destroy it
  // twice, and with it the weak reference.
  PairCodeCallback reply = [weak](const Envelope& env) {
    if (auto self = weak.lock()) self->codeReply(env);
  };
  vumo::Status sent = co_await codes_.Request(std::move(ctx), std::move(reply));
  if (!sent.ok()) {
    failIf(attempt, sent.error().code());
    co_return sent.error();
  }
  // Success means the request was sent; the code itself arrives later in handleOpened.
  co_return Ok();
}

void CodePairing::handleOpened(const Envelope& env) {
  auto opened = protocol::DecodeBody<protocol::PairOpened>(env);
  if (!opened.ok()) return;
  {
    std::lock_guard lk(mu_);
    // Drops an answer that comes after a cancel or timeout.
    if (status_.state != kOpening) return;
    // Join builds its side from the same label, code id and digits; a difference in any of them
    // gives the two devices different keys.
    pake_ =
        std::make_shared<const seal::Pake>(seal::Pake::New(seal::kPairPakeLabel, opened->code_id, secret_));
    code_id_ = opened->code_id;
    PairStatus st = StatusOf(kShowing);
    // Code id "12345" with digits "67890123" is shown as "12345-6789-0123".
    st.code = opened->code_id + "-" + secret_.substr(0, 4) + "-" + secret_.substr(4, 4);
    st.expires_at = opened->expires_at;
    // The key agreement holds what it needs; the digits stay only on screen.
    secret_.clear();
    setLocked(std::move(st));
  }
  d_.bus->Changed();
}

void CodePairing::handleRequest(const Envelope& env) {
  auto req = protocol::DecodeBody<protocol::PairJoin>(env);
  // The card must carry the sender's own id, so a device cannot present another one's card under
  // its own address.
  if (!req.ok() || !req->card.Valid() || req->card.id != env.from) return;
  protocol::PairConfirm confirm;
  std::uint64_t attempt;
  {
    std::lock_guard lk(mu_);
    // The first matching request moves the status out of showing, so a second joiner with the same
    // code is ignored.
    if (status_.state != kShowing || !pake_ || req->code_id != code_id_) return;
    Card me = myCard();
    const auto& own_share = pake_->Share();
    // The last two arguments are the owner's share, then the joiner's, and handleConfirm passes
    // them in the same order. Mistyped digits do not show here: the keys merely differ, and the
    // joiner's tag check finds it.
    auto key = pake_->SessionKey(req->share, own_share, req->share);
    if (!key.ok()) {
      setLocked(Failed(key.error().code()));
      dropSecretsLocked();
    } else {
      vumo_card_ = req->card;
      // The tags cover both cards, so handleDone must check against this exact card even if the
      // device is renamed in between.
      own_card_ = me;
      session_ = *key;
      PairStatus st = StatusOf(kConfirming);
      st.vumo_name = req->card.name;
      setLocked(std::move(st));
      auto tag = seal::PairTag(*key, seal::kRoleInitiator, me.Canonical(), req->card.Canonical());
      confirm.card = std::move(me);
      confirm.share.assign(own_share.begin(), own_share.end());
      confirm.tag.assign(tag.begin(), tag.end());
    }
    // Read after setLocked in both branches, so it names the confirming status that sendConfirm
    // may have to fail.
    attempt = attempt_;
  }
  d_.bus->Changed();
  // An empty tag marks the branch where no key could be made and the status is already failed.
  if (confirm.tag.empty()) return;
  spawn("pair confirm", sendConfirm(shared_from_this(), env.from, std::move(confirm), attempt));
}

asio::awaitable<void> CodePairing::sendConfirm(std::shared_ptr<CodePairing> self, std::string to,
                                               protocol::PairConfirm body, std::uint64_t attempt) {
  protocol::Envelope env =
      protocol::NewEnvelope(std::string(protocol::envtype::kPairConfirm), std::move(to), body);
  vumo::Status st = co_await self->d_.send(self->tasks_, std::move(env));
  // Has no effect if a valid "pair_done" has already committed the attempt.
  if (!st.ok()) self->failIf(attempt, st.error().code());
}

void CodePairing::handleDone(const Envelope& env) {
  auto done = protocol::DecodeBody<protocol::PairDone>(env);
  if (!done.ok()) return;
  seal::SessionKey32 key;
  Card me, other;
  std::uint64_t attempt;
  {
    std::lock_guard lk(mu_);
    // Accepts one answer, and only from the device whose request was taken. The values are copied
    // so that the tag is checked without holding mu_.
    if (status_.state != kConfirming || answered_ || !session_ || env.from != vumo_card_.id) return;
    answered_ = true;
    key = *session_;
    me = own_card_;
    other = vumo_card_;
    attempt = attempt_;
  }
  // The responder role sets the joiner's tag apart from the one this device sent, so echoing the
  // owner's tag back does not pass.
  if (!seal::CheckPairTag(key, seal::kRoleResponder, done->tag, me.Canonical(), other.Canonical()).ok()) {
    d_.log->Warn("pair tag mismatch", {{"vumo", env.from}});
    failIf(attempt, "pair_code_wrong");
    return;
  }
  bool guest;
  {
    std::lock_guard lk(mu_);
    // Cancelled or replaced while the tag was checked: the joiner links
    // alone, as it would had this device never seen its answer.
    if (attempt_ != attempt) return;
    // From here Cancel, timeout and failIf leave the attempt alone until complete has saved the
    // device.
    committed_ = attempt;
    guest = guest_;
  }
  spawn("pair complete", completeTask(shared_from_this(), std::move(other), attempt, guest));
}

// ---- joining with a code ----

asio::awaitable<vumo::Status> CodePairing::Join(runtime::Context ctx, std::string code) {
  if (d_.once_holds_code && d_.once_holds_code()) co_return Error("once_code_active");
  auto parts = seal::ParsePairCode(code);
  // A malformed code returns before any state is touched, so a pairing already running goes on.
  if (!parts.ok()) co_return parts.error();
  auto pake = std::make_shared<const seal::Pake>(
      seal::Pake::New(seal::kPairPakeLabel, parts->code_id, parts->secret));
  Card me = myCard();
  std::uint64_t attempt;
  {
    std::lock_guard lk(mu_);
    guest_ = false;
    // There is no check for a pairing in progress: joining replaces it, and its outstanding tasks
    // and timer become outdated.
    setLocked(StatusOf(kJoining));
    dropSecretsLocked();
    code_id_ = parts->code_id;
    pake_ = pake;
    vumo_card_ = {};
    own_card_ = me;
    attempt = attempt_;
  }
  d_.bus->Changed();
  protocol::PairJoin body;
  body.code_id = parts->code_id;
  body.card = std::move(me);
  body.share.assign(pake->Share().begin(), pake->Share().end());
  // No recipient is set, since the joiner knows only the code id and not the owner's device.
  protocol::Envelope env = protocol::NewEnvelope(std::string(protocol::envtype::kPairJoin), "", body);
  vumo::Status sent = co_await d_.send(ctx, std::move(env));
  if (!sent.ok()) {
    failIf(attempt, sent.error().code());
    co_return sent.error();
  }
  co_return Ok();
}

void CodePairing::handleConfirm(const Envelope& env) {
  auto confirm = protocol::DecodeBody<protocol::PairConfirm>(env);
  if (!confirm.ok() || !confirm->card.Valid() || confirm->card.id != env.from) return;
  std::shared_ptr<const seal::Pake> pake;
  Card me;
  std::uint64_t attempt;
  {
    std::lock_guard lk(mu_);
    if (status_.state != kJoining || !pake_ || answered_) return;
    // Ignores a repeated confirmation, and also makes HandleError disregard a relay error that
    // arrives from now on.
    answered_ = true;
    pake = pake_;
    me = own_card_;
    attempt = attempt_;
  }
  const auto& own_share = pake->Share();
  auto key = pake->SessionKey(confirm->share, confirm->share, own_share);
  if (!key.ok()) {
    failIf(attempt, key.error().code());
    return;
  }
  const Bytes owner_card = confirm->card.Canonical();
  const Bytes joiner_card = me.Canonical();
  // The owner proves itself first; the joiner sends its own tag only after this check. On a
  // mismatch nothing is sent back, so the owner stays in confirming until its timer or a cancel
  // ends it.
  if (!seal::CheckPairTag(*key, seal::kRoleInitiator, confirm->tag, owner_card, joiner_card).ok()) {
    d_.log->Warn("pair tag mismatch", {{"vumo", env.from}});
    failIf(attempt, "pair_code_wrong");
    return;
  }
  auto tag = seal::PairTag(*key, seal::kRoleResponder, owner_card, joiner_card);
  protocol::PairDone done;
  done.tag.assign(tag.begin(), tag.end());
  spawn("pair done",
        sendDone(shared_from_this(), env.from, std::move(done), std::move(confirm->card), attempt));
}

asio::awaitable<void> CodePairing::sendDone(std::shared_ptr<CodePairing> self, std::string to,
                                            protocol::PairDone body, Card other, std::uint64_t attempt) {
  bool guest;
  {
    std::lock_guard lk(self->mu_);
    // Stopped before the answer went out: neither device links.
    if (self->attempt_ != attempt) co_return;
    // From here the owner may link at any moment.
    self->committed_ = attempt;
    guest = self->guest_;
  }
  protocol::Envelope env =
      protocol::NewEnvelope(std::string(protocol::envtype::kPairDone), std::move(to), body);
  // committed_ is set before this send because the owner may receive the answer and link before
  // the call returns here.
  vumo::Status st = co_await self->d_.send(self->tasks_, std::move(env));
  if (!st.ok()) {
    {
      std::lock_guard lk(self->mu_);
      // Clears only this attempt's mark, as a newer attempt may have set its own. Without it the
      // failIf below would return without reporting the failure.
      if (self->committed_ == attempt) self->committed_ = 0;
    }
    self->failIf(attempt, st.error().code());
    co_return;
  }
  co_await self->complete(std::move(other), attempt, guest);
}

// ---- completion ----

asio::awaitable<void> CodePairing::completeTask(std::shared_ptr<CodePairing> self, Card other,
                                                std::uint64_t attempt, bool guest) {
  co_await self->complete(std::move(other), attempt, guest);
}

asio::awaitable<void> CodePairing::complete(Card other, std::uint64_t attempt, bool guest) {
  VumoBook* book = d_.book;
  // Runs on a worker. Capturing other by reference holds because the parameter lives in this
  // coroutine's frame, which stays suspended until the write is done.
  std::function<vumo::Status()> write = [book, &other, guest] {
    return guest ? book->AddPending(other) : book->Add(other);
  };
  vumo::Status saved = co_await runtime::OffLoad(d_.workers, std::move(write));
  if (!saved.ok()) {
    d_.log->Error("failed to save vumo", {{"vumo", other.id}, {"error", saved.error()}});
    {
      std::lock_guard lk(mu_);
      // Lifts the protection first, so that failIf can replace the status with save_failed.
      if (committed_ == attempt) committed_ = 0;
    }
    failIf(attempt, "save_failed");
    co_return;
  }
  {
    std::lock_guard lk(mu_);
    if (committed_ == attempt) committed_ = 0;
    // A later Start or Join keeps its own status; the link is made anyway.
    if (attempt_ == attempt) {
      PairStatus st = StatusOf(kSucceeded);
      st.vumo_name = other.name;
      // Takes a new attempt number and cancels the step timer, which had stayed armed during the
      // save.
      setLocked(std::move(st));
      dropSecretsLocked();
    }
  }
  d_.log->Info("device paired", {{"vumo", other.id}, {"name", other.name}, {"pending", guest}});
  // The notice signals the bus.
  d_.bus->Notify(guest ? "pair_pending" : "paired", other.name, other.id);
  if (d_.watch_vumos) d_.watch_vumos();
}

// ---- the dispatcher's entry ----

void CodePairing::Handle(const Envelope& env) {
  // Other envelope types are ignored here; code answers come in through deliverPairCode and relay
  // errors through HandleError.
  if (env.type == protocol::envtype::kPairRequest) {
    handleRequest(env);
  } else if (env.type == protocol::envtype::kPairConfirm) {
    handleConfirm(env);
  } else if (env.type == protocol::envtype::kPairDone) {
    handleDone(env);
  }
}

}  // namespace vumo::app::pairing
