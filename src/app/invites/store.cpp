/*
 * Creates, revokes and reconciles invitations between a relay and a local JSON file, and records
 * the joins this device starts with someone else's invitation. Work on the relay comes first and
 * the local change second, so the file follows what the relay has already accepted. Three
 * collections in memory share one mutex, and a change to one of them rewrites the whole file from
 * all three. Init fills them from disk, so it has to run before the store is used. In the
 * coroutines, the locked change and its file write run together on the worker pool, and the bus is
 * signalled afterwards.
 */
#include "app/invites/store.hpp"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <utility>

#include "app/core/app.hpp"
#include "app/invites/detail.hpp"
#include "app/net/app_relay.hpp"
#include "app/store/jsonfile.hpp"

namespace vumo::app::invites {

namespace asio = boost::asio;
using detail::BytesOf;
using detail::SecretOf;

namespace {

// Adapts the HTTP client to the interface the store calls. The pointer is not owned and may be
// null; each call tests it first, so a store without a client still works locally and gets an
// ordinary error from relay operations.
class HttpInviteRelay final : public InviteRelay {
 public:
  explicit HttpInviteRelay(net::RelayHttp* http) : http_(http) {}

  asio::awaitable<Result<protocol::InviteInfo>> CreateInvite(const runtime::Context& ctx,
                                                             std::string token_hash, std::int64_t ttl_seconds,
                                                             bool reusable) override {
    if (!http_) co_return Unreachable();
    auto r = co_await http_->CreateInvite(ctx, std::move(token_hash), ttl_seconds, reusable);
    co_return r;
  }
  asio::awaitable<Result<std::vector<protocol::InviteInfo>>> ListInvites(
      const runtime::Context& ctx) override {
    if (!http_) co_return Unreachable();
    auto r = co_await http_->ListInvites(ctx);
    co_return r;
  }
  asio::awaitable<Status> RevokeInvite(const runtime::Context& ctx, std::string id) override {
    if (!http_) co_return Unreachable();
    Status st = co_await http_->RevokeInvite(ctx, std::move(id));
    co_return st;
  }
  asio::awaitable<Result<net::InviteRegistration>> RegisterWithInvite(const runtime::Context& ctx,
                                                                      std::string server_url,
                                                                      std::string device_name,
                                                                      seal::InviteSecret secret) override {
    if (!http_) co_return Unreachable();
    auto r = co_await http_->RegisterWithInvite(ctx, std::move(server_url), std::move(device_name), secret);
    co_return r;
  }

 private:
  static Error Unreachable() { return Error("relay_unreachable", "no relay client"); }
  net::RelayHttp* const http_;
};

}  // namespace

std::shared_ptr<InviteRelay> NewHttpInviteRelay(net::RelayHttp* http) {
  return std::make_shared<HttpInviteRelay>(http);
}

// The plain pointers, the worker pool and the relay client are taken once, here, so the
// application must already have them. The lambdas instead go through the application on each call,
// and so see its family, relay connection, server and demo settings as they are at that moment.
InvitesDeps DepsFromApp(App& app) {
  InvitesDeps d;
  d.identity = &app.identity();
  d.settings = &app.settings();
  d.bus = &app.bus();
  d.log = &app.log();
  d.clock = &app.clock();
  d.workers = app.workers();
  d.relay = NewHttpInviteRelay(net::RelayOf(app));
  d.path = app.root() + "/" + kInvitesFile;
  d.book = &app.vumos();
  // The store lives inside the application object, which outlives it.
  App* a = &app;
  d.admit = [a](const protocol::Card& card) { return a->family().admit(card); };
  d.send = [a](protocol::Envelope env) -> asio::awaitable<Status> {
    // Without a base context the send runs under the background context, so nothing cancels it
    // from outside.
    const runtime::Context ctx = a->baseContext().value_or(runtime::Context::Background());
    Status st = co_await a->relay().Send(ctx, std::move(env));
    co_return st;
  };
  d.notify = [a](const std::string& title, const std::string& body) { a->Notify(title, body); };
  d.watch = [a] { a->watchVumos(); };
  d.hello = [a](const std::string& id) { a->startHello(id, true); };
  // The empty string means demo mode is not active: that is the answer when there is no server,
  // even if the demo is enabled.
  d.demo_share = [a] { return a->server() && a->demo().enabled ? a->demo().share_path : std::string(); };
  d.shares = &app.shares();
  d.demo_file = app.root() + "/" + kDemoFile;
  return d;
}

// Only constructs the store. Nothing is read from disk until Init is called on the result.
Result<std::shared_ptr<Invites>> NewAppInvites(App& app) {
  return std::shared_ptr<Invites>(std::make_shared<InviteStore>(DepsFromApp(app)));
}

InviteStore::InviteStore(InvitesDeps deps) : d_(std::move(deps)) {}

std::int64_t InviteStore::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(d_.clock->WallNow().time_since_epoch()).count();
}

// ---- the file ----

Status InviteStore::Init() {
  inviteFile f;
  auto found = readJSONFile(d_.path, f);
  // Returning before the lock and the clearing below keeps what is in memory when the file cannot
  // be read.
  if (!found) return found.error();
  std::lock_guard lk(mu_);
  created_.clear();
  joining_.clear();
  pending_.reset();
  if (f.pending) pending_ = SecretOf(*f.pending);
  for (Invitation& inv : f.created) {
    if (!SecretOf(inv.secret)) continue;
    // The key is copied out first because the record holding it is moved into the map in the same
    // call.
    std::string id = inv.id;
    created_.insert_or_assign(std::move(id), std::move(inv));
  }
  for (inviteJoining& j : f.joining) {
    if (!SecretOf(j.secret) || !j.inviter.Valid()) continue;
    std::string id = j.invite_id;
    joining_.insert_or_assign(std::move(id), std::move(j));
  }
  return Ok();
}

// Caller holds mu_. The maps iterate by id, so the stable sorts put the records in time order and
// leave equal times in id order: "b" at 100, "a" at 200 and "c" at 100 are written b, c, a. A
// failed write does not touch the collections, so each caller decides whether to roll back its
// change.
Status InviteStore::saveLocked() {
  inviteFile f;
  f.created.reserve(created_.size());
  for (const auto& [id, inv] : created_) f.created.push_back(inv);
  std::stable_sort(f.created.begin(), f.created.end(),
                   [](const Invitation& a, const Invitation& b) { return a.created_at < b.created_at; });
  f.joining.reserve(joining_.size());
  for (const auto& [id, j] : joining_) f.joining.push_back(j);
  std::stable_sort(f.joining.begin(), f.joining.end(), [](const inviteJoining& a, const inviteJoining& b) {
    return a.started_at < b.started_at;
  });
  if (pending_) f.pending = BytesOf(*pending_);
  return writeJSONFile(d_.path, f);
}

void InviteStore::pruneLocked(std::int64_t now) {
  // State plays no part, only the expiry. The margin is 604800 seconds: at now = 1000000 the limit
  // is 395200, so an expiry of 395199 is removed and one of 395200 stays. This changes memory
  // only; the save that follows makes it lasting.
  std::erase_if(created_, [now](const auto& kv) { return kv.second.expires_at < now - kPruneAfterSeconds; });
}

// ---- views ----

InviteView InviteStore::view(const Invitation& inv) const {
  InviteView v;
  v.id = inv.id;
  // A secret that does not convert leaves link and code empty, while the other fields are still
  // filled in.
  if (auto secret = SecretOf(inv.secret)) {
    v.link = seal::InviteLink(d_.settings->Get().server_url, *secret);
    v.code = seal::InviteCode(*secret);
  }
  v.created_at = inv.created_at;
  v.expires_at = inv.expires_at;
  v.reusable = inv.reusable;
  v.family = inv.family;
  return v;
}

protocol::Card InviteStore::myCard() const { return d_.identity->Card(d_.settings->Get().device_name); }

std::vector<InviteView> InviteStore::openMatching(bool family) const {
  const std::int64_t now = nowUnix();
  std::lock_guard lk(mu_);
  // These pointers refer to map nodes, which stay put only while mu_ is held; the views are
  // therefore built before the lock is released.
  std::vector<const Invitation*> open;
  for (const auto& [id, inv] : created_) {
    // An invitation expiring exactly now already counts as expired.
    if (inv.family == family && inv.state == kStateOpen && inv.expires_at > now) open.push_back(&inv);
  }
  std::stable_sort(open.begin(), open.end(),
                   [](const Invitation* a, const Invitation* b) { return a->created_at > b->created_at; });
  std::vector<InviteView> out;
  out.reserve(open.size());
  for (const Invitation* inv : open) out.push_back(view(*inv));
  return out;
}

std::vector<JoiningView> InviteStore::Joining() const {
  std::vector<JoiningView> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(joining_.size());
    for (const auto& [id, j] : joining_) out.push_back({j.inviter.id, j.inviter.name, j.started_at});
  }
  // Sorting can happen after the lock is released because the list holds copies.
  std::stable_sort(out.begin(), out.end(),
                   [](const JoiningView& a, const JoiningView& b) { return a.started_at < b.started_at; });
  return out;
}

// One entry per join, in order of invite id, so an inviter whose two invitations are both being
// joined appears twice.
std::vector<std::string> InviteStore::InviterIDs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(joining_.size());
  for (const auto& [id, j] : joining_) out.push_back(j.inviter.id);
  return out;
}

// Expiry is not checked, so Sync still settles expired invitations that are marked open.
std::vector<std::string> InviteStore::openIDs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, inv] : created_) {
    if (inv.state == kStateOpen) out.push_back(id);
  }
  return out;
}

// ---- creating and revoking ----

asio::awaitable<Result<InviteView>> InviteStore::Create(runtime::Context ctx, runtime::Duration validity) {
  auto r = co_await createMarked(std::move(ctx), validity, false, false);
  co_return r;
}

asio::awaitable<Result<InviteView>> InviteStore::createMarked(runtime::Context ctx,
                                                              runtime::Duration validity, bool reusable,
                                                              bool family) {
  // Both ends are allowed: zero and exactly 30 days pass.
  if (validity > kMaxValidity || validity < runtime::Duration::zero()) co_return Error("invite_ttl_invalid");
  if (!d_.settings->Get().registered) co_return Error("not_registered");
  const seal::InviteSecret secret = seal::NewInviteSecret();
  const auto token = seal::InviteToken(secret);
  // The relay receives this hash, not the token or the secret.
  std::string hash = seal::InviteTokenHash(ByteView(token.data(), token.size()));
  // Whole seconds; 0 leaves the lifetime to the relay.
  const std::int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(validity).count();
  auto info = co_await d_.relay->CreateInvite(ctx, std::move(hash), ttl, reusable);
  if (!info) co_return info.error();
  if (reusable && !info->reusable) {
    // A relay that ignores the mark would close it after the first join.
    (void)co_await d_.relay->RevokeInvite(ctx, info->id);
    co_return Error("relay_outdated", "reusable invitations not supported");
  }

  Invitation rec;
  rec.id = info->id;
  rec.secret = BytesOf(secret);
  rec.state = std::string(kStateOpen);
  rec.created_at = info->created_at;
  rec.expires_at = info->expires_at;
  rec.reusable = reusable;
  rec.family = family;

  struct Stored {
    Status st = Ok();
    InviteView view;
  };
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the task has finished.
  Stored stored = co_await runtime::OffLoad(d_.workers, [&] {
    std::lock_guard lk(mu_);
    pruneLocked(nowUnix());
    created_.insert_or_assign(rec.id, rec);
    Stored out;
    out.st = saveLocked();
    if (!out.st.ok()) {
      // Takes back the insertion so memory does not offer an invitation that is about to be
      // revoked. Records pruned just above are not put back.
      created_.erase(rec.id);
      return out;
    }
    out.view = view(rec);
    return out;
  });
  if (!stored.st.ok()) {
    d_.log->Error("failed to save invite", {{"invite", rec.id}, {"error", stored.st.error()}});
    // Nothing here knows its secret any more: close it at the relay too.
    (void)co_await d_.relay->RevokeInvite(ctx, rec.id);
    co_return stored.st.error();
  }
  d_.log->Info("invite created", {{"invite", rec.id}, {"expires_at", rec.expires_at}});
  d_.bus->Changed();
  co_return std::move(stored.view);
}

asio::awaitable<Status> InviteStore::Revoke(runtime::Context ctx, std::string id) {
  {
    // The lock covers only the lookup. A std::mutex must be released by the thread that locked it,
    // and a coroutine may resume on another one after the relay call.
    std::lock_guard lk(mu_);
    if (!created_.count(id)) co_return Error("invite_unknown");
  }
  Status st = co_await d_.relay->RevokeInvite(ctx, id);
  // A relay that no longer knows it has nothing left to close.
  if (!st.ok() && !st.error().is("invite_unknown")) co_return st;
  Status saved = co_await runtime::OffLoad(d_.workers, [&] {
    std::lock_guard lk(mu_);
    // Erasing by id does nothing if the record disappeared during the relay call. There is no
    // rollback on a failed write, since the relay has already closed the invitation.
    created_.erase(id);
    return saveLocked();
  });
  if (!saved.ok()) {
    d_.log->Error("failed to save invites", {{"error", saved.error()}});
    // The list shown has changed all the same.
    d_.bus->Changed();
    co_return saved;
  }
  d_.log->Info("invite revoked", {{"invite", id}});
  d_.bus->Changed();
  co_return Ok();
}

asio::awaitable<void> InviteStore::Sync(runtime::Context ctx) {
  const std::vector<std::string> ids = openIDs();
  if (ids.empty()) co_return;
  auto list = co_await d_.relay->ListInvites(ctx);
  if (!list) {
    d_.log->Info("failed to sync invites", {{"error", list.error()}});
    // Stopping here matters: treating a failed fetch as an empty list would delete the open
    // invitations below.
    co_return;
  }
  // The values point into the fetched list, which must stay alive and unchanged until the
  // comparison is done.
  std::map<std::string, const protocol::InviteInfo*> relay;
  for (const protocol::InviteInfo& info : *list) relay[info.id] = &info;

  const bool changed = co_await runtime::OffLoad(d_.workers, [&] {
    std::lock_guard lk(mu_);
    bool any = false;
    // Walks the ids gathered before the fetch, not the whole map. An invitation created while the
    // list was on its way may be missing from it, and would otherwise be deleted as unknown to the
    // relay.
    for (const std::string& id : ids) {
      auto it = created_.find(id);
      // Changed since the list was taken (revoked, joined): left alone.
      if (it == created_.end() || it->second.state != kStateOpen) continue;
      auto r = relay.find(id);
      if (r == relay.end()) {
        created_.erase(it);
        any = true;
      } else if (r->second->state == kStateOpen) {
        continue;
      } else if (r->second->state == kStateUsed) {
        it->second.state = std::string(kStateUsed);
        it->second.vumo_id = r->second->used_by;
        any = true;
      } else {
        // A state that is neither open nor used counts as closed.
        created_.erase(it);
        any = true;
      }
    }
    if (any) {
      if (Status st = saveLocked(); !st.ok())
        d_.log->Error("failed to save invites", {{"error", st.error()}});
    }
    // True even when the write failed, because memory has changed and the bus must still be
    // signalled.
    return any;
  });
  if (changed) d_.bus->Changed();
}

// ---- the invitee's side ----

asio::awaitable<Status> InviteStore::Register(runtime::Context ctx, std::string server_url,
                                              std::string device_name, seal::InviteSecret secret) {
  // The secret is passed as a copy, since it is needed again for the join record.
  auto reg =
      co_await d_.relay->RegisterWithInvite(ctx, std::move(server_url), std::move(device_name), secret);
  if (!reg) co_return reg.error();
  inviteJoining j;
  j.invite_id = reg->invite_id;
  j.secret = BytesOf(secret);
  j.inviter = reg->inviter;
  j.started_at = nowUnix();
  Status saved = co_await runtime::OffLoad(d_.workers, [&] {
    std::lock_guard lk(mu_);
    joining_.insert_or_assign(j.invite_id, j);
    return saveLocked();
  });
  // The device is registered at the relay by now. The join stays in memory, so the next successful
  // save of any kind writes it too.
  if (!saved.ok()) co_return saved;
  d_.log->Info("registered by invite", {{"invite", j.invite_id}, {"inviter", j.inviter.id}});
  co_return Ok();
}

// ---- the secret queued for enrolment ----

Status InviteStore::queue(const seal::InviteSecret& secret) {
  std::lock_guard lk(mu_);
  // There is a single slot: a new secret replaces the one waiting. It stays queued in memory even
  // if the write fails.
  pending_ = secret;
  return saveLocked();
}

std::optional<seal::InviteSecret> InviteStore::pendingSecret() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void InviteStore::dropPending(const seal::InviteSecret& used) {
  std::lock_guard lk(mu_);
  // Only the secret that was used is cleared. If A was taken for enrolment and B queued meanwhile,
  // dropping A leaves B in place and writes nothing.
  if (!pending_ || *pending_ != used) return;
  pending_.reset();
  if (Status st = saveLocked(); !st.ok()) d_.log->Error("failed to save invites", {{"error", st.error()}});
}

}  // namespace vumo::app::invites
