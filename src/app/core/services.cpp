/*
 * Gives the application's service interfaces their do-nothing behaviour, so that callers can use a
 * service without testing whether it is there. Default bodies cover the virtual methods that are
 * not pure, and small final classes add the pure ones, which makes the objects constructible; the
 * New functions hand them out as shared pointers to the interface. A derived service that does not
 * override a default inherits it, so a changed default reaches such services as well. Loops wait
 * for their context to end, while the other coroutines finish without suspending. Share's access
 * tests and Pipes::openPipe are working logic, not placeholders.
 */
#include "app/core/services.hpp"

#include <algorithm>

#include "app/store/job.hpp"
#include "runtime/sync.hpp"

namespace vumo::app {
namespace {

namespace asio = boost::asio;

// Waits for the end of ctx: what a loop of an absent service does.
asio::awaitable<void> UntilEnd(runtime::Context ctx) {
  // Nothing sets this event, so the wait can end only through ctx. Both live in the coroutine
  // frame and stay valid for as long as it is suspended, and the result carries no news, hence the
  // discard.
  runtime::Event never;
  (void)co_await never.Wait(ctx);
}

// Never connects: the scheduler, which needs "online", never starts work.
class IdleRelayClient final : public RelayClient {
 public:
  // Taken once at construction, so repeated Status calls give the same time and do not look like a
  // change of state.
  IdleRelayClient() : since_(std::chrono::system_clock::now()) {}
  asio::awaitable<void> Run(runtime::Context ctx) override { co_await UntilEnd(ctx); }
  // The braces fill word, error and since in declaration order; reason is left empty. Reordering
  // the fields of RelayStatus would break this line.
  RelayStatus Status() const override { return {"offline", "", since_}; }

 private:
  const runtime::WallTime since_;
};

class EmptyShareStore final : public ShareStore {
 public:
  // Has to succeed, since an error from this Init stops start-up. Having no shares is a valid
  // state.
  Status Init() override { return Ok(); }
};

// Pairing has a default for every method, so this class needs no body of its own.
class IdlePairing final : public Pairing {};

class IdlePhotoBackup final : public PhotoBackup {
 public:
  Status Init() override { return Ok(); }
  // Nothing is ever unsaved here, so there is no write that could fail.
  Status Flush() override { return Ok(); }
};

class IdleNearby final : public Nearby {
 public:
  asio::awaitable<void> Run(runtime::Context ctx) override { co_await UntilEnd(ctx); }
};

class IdleOnce final : public Once {};

class EmptyInvites final : public Invites {
 public:
  Status Init() override { return Ok(); }
};

class EmptyFamily final : public Family {
 public:
  Status Init() override { return Ok(); }
};

// Direct links off: no port, no direct information, nothing to reset.
class OffDirectLink final : public DirectLink {
 public:
  int listenPort() const override { return 0; }
  std::optional<protocol::DirectInfo> info() override { return std::nullopt; }
  std::vector<std::string> globals() override { return {}; }
  // Hands the list back as it came, in the same order and with any duplicates; no address is
  // checked or rewritten.
  std::vector<std::string> normalizePublic(std::vector<std::string> addrs) const override { return addrs; }
  // Nothing listens, so nothing is kept to announce.
  bool setPublic(std::vector<std::string>) override { return false; }
  void touch(const std::string&) override {}
  void clearFailure(const std::string&) override {}
  void readyReset(const std::string&) override {}
  void killMuxSessions(const std::string&) override {}
  // The co_return is what makes this empty body a coroutine; without it the function would have to
  // return an awaitable itself.
  asio::awaitable<void> handleDirectOpen(std::string) override { co_return; }
};

class NoPipes final : public Pipes {
 public:
  asio::awaitable<Result<OpenedPipe>> openPipePath(runtime::Context, std::string, std::string, std::string,
                                                   bool) override {
    co_return Error("relay_offline");
  }
  asio::awaitable<Result<OpenedPipe>> openJobPipePath(runtime::Context, std::string, std::string,
                                                      Job) override {
    co_return Error("relay_offline");
  }
  // Agrees with the two openings above: a caller that asks first learns that no direct attempt is
  // worth making.
  bool directViable(const std::string&) override { return false; }
};

class IdleThumbCache final : public ThumbCache {
 public:
  asio::awaitable<void> Run(runtime::Context ctx) override { co_await UntilEnd(ctx); }
};

}  // namespace

// Each read is a miss, even straight after a write of the same key, so callers must be able to go
// on without the cached picture.
std::optional<Bytes> ThumbCache::read(const std::string&) { return std::nullopt; }
void ThumbCache::write(const std::string&, ByteView) {}

// Sending reports "relay_offline", while the requests below that can fail report
// "relay_unreachable". Callers may tell the codes apart, so keep them distinct.
asio::awaitable<vumo::Status> RelayClient::Send(const runtime::Context&, protocol::Envelope) {
  co_return Error("relay_offline");
}
asio::awaitable<Result<std::string>> RelayClient::Observed(const runtime::Context&, bool) {
  co_return Error("relay_unreachable");
}
void RelayClient::Reconnect() {}
asio::awaitable<bool> RelayClient::Alive(runtime::Duration) { co_return false; }

asio::awaitable<vumo::Status> RelayClient::Unregister(const runtime::Context&) {
  co_return Error("relay_unreachable");
}

asio::awaitable<Result<protocol::RelayInfo>> RelayClient::Info(const runtime::Context&, std::string) {
  co_return Error("relay_unreachable");
}

asio::awaitable<std::optional<protocol::DeviceLimits>> RelayClient::Limits(const runtime::Context&,
                                                                           std::string) {
  // No limits is an ordinary answer here, not an error: the caller learns that no quota is known.
  co_return std::nullopt;
}

asio::awaitable<vumo::Status> RelayClient::ReportDevice(const runtime::Context&, std::string, std::string,
                                                        std::string) {
  co_return Error("relay_unreachable");
}

// The member initialisers supply the answer: not available, not visible, empty lists and no
// session.
NearbyStatus Nearby::Status() const { return {}; }
void Nearby::Visible(const std::string&, runtime::Duration) {}
void Nearby::Hidden(const std::string&) {}
void Nearby::SetReceiving(bool) {}
vumo::Status Nearby::Link(const std::string&) { return Error("nearby_unavailable"); }
void Nearby::Answer(bool) {}
void Nearby::Confirm(bool) {}
void Nearby::Cancel() {}
vumo::Status Nearby::Send(const std::string&, const std::vector<std::string>&,
                          const std::vector<std::string>&) {
  return Error("nearby_unavailable");
}
// The body is left unread; the caller gets the error without any of the upload being consumed.
asio::awaitable<Result<std::string>> Nearby::Spool(std::string, BodyReader&) {
  co_return Error("nearby_unavailable");
}
// Becomes a JSON null, the form that stands for no session.
json::Value Once::View() const { return nullptr; }
bool Family::IsMember(std::string_view) const { return false; }
// Even without a family the view carries max = 5 from its initialiser; exists is false and the
// lists are empty.
FamilyView Family::View() const { return {}; }
// An empty word means that the path is not known, which differs from "relay", a known path.
std::string DirectLink::VumoPath(std::string_view) const { return ""; }
std::string DirectLink::VumoPathWithin(std::string_view, runtime::Duration) const { return ""; }
asio::awaitable<void> DirectLink::watchRelayPipe(runtime::Context, std::string, std::int64_t,
                                                 std::function<std::int64_t()>, std::function<void()>) {
  // Neither callback is called, so a transfer watched this way is never asked to switch to a
  // direct link.
  co_return;
}
VumoLinkInfo DirectLink::VumoLink(std::string_view) const { return {}; }

void Pairing::Handle(const protocol::Envelope&) {}
void Pairing::HandleError(const std::string&) {}
void Pairing::deliverPairCode(const protocol::Envelope&) {}
void Pairing::forgetPairCodes() {}
asio::awaitable<vumo::Status> Pairing::Start(runtime::Context) { co_return Error("relay_offline"); }
asio::awaitable<vumo::Status> Pairing::StartGuest(runtime::Context) { co_return Error("relay_offline"); }
asio::awaitable<vumo::Status> Pairing::Join(runtime::Context, std::string) {
  co_return Error("relay_offline");
}
void PhotoBackup::JobEnded(const Job&) {}
void PhotoBackup::JobCanceledByUser(const Job&) {}

void Pairing::Cancel() {}
// The state "idle" comes from PairStatus's own initialiser; changing that initialiser would change
// what this reports.
PairStatus Pairing::Status() const { return {}; }
PairStatus Pairing::GuestStatus() const { return {}; }
bool Pairing::busy() const { return false; }
protocol::Card Pairing::myCard() const { return {}; }
// The callback is dropped without being called, so the returned error is the only sign of failure
// the caller gets.
asio::awaitable<vumo::Status> Pairing::requestPairCode(runtime::Context, PairCodeCallback) {
  co_return Error("relay_offline");
}

// An exact, linear comparison of ids; an empty list admits nobody. With vumos {A, B} and writers
// {B}, A may only browse, B may browse and write, and C may do neither.
bool Share::AllowedFor(std::string_view device) const {
  return std::find(vumos.begin(), vumos.end(), device) != vumos.end();
}
// Looks at writers alone and relies on the rule that writers is a subset of vumos. Code that takes
// a device off vumos must take it off writers too, or it could still write.
bool Share::WritableBy(std::string_view device) const {
  return std::find(writers.begin(), writers.end(), device) != writers.end();
}

std::vector<Share> ShareStore::List() const { return {}; }
std::optional<Share> ShareStore::Get(std::string_view) const { return std::nullopt; }
std::vector<Share> ShareStore::VisibleTo(std::string_view) const { return {}; }
Result<Share> ShareStore::Add(std::string_view, std::vector<std::string>) {
  return Error("shares_unavailable");
}
// Add and Grant would create a share and fail with "shares_unavailable"; Update and Remove name an
// existing one, and as none exists each id is unknown.
Result<Share> ShareStore::Grant(std::string_view, std::string_view) { return Error("shares_unavailable"); }
Result<Share> ShareStore::Update(std::string_view, const ShareUpdate&) { return Error("share_unknown"); }
Status ShareStore::Remove(std::string_view) { return Error("share_unknown"); }
// Succeeds because the device is already on no share, so a caller removing it everywhere is not
// held up.
Status ShareStore::RemoveVumo(std::string_view) { return Ok(); }

// False says that the message was not taken, which leaves it for code pairing to handle.
bool Once::Handle(const protocol::Envelope&) { return false; }
bool Once::HandleJoinError(const std::string&) { return false; }
bool Once::HandleUndeliverable(const std::string&) { return false; }
// No code is held, so one-time transfers never keep code pairing from starting.
bool Once::holdsCode() const { return false; }
Status Once::Send(const std::vector<std::string>&, const std::vector<std::string>&) {
  return Error("relay_offline");
}
Status Once::Receive(const std::string&) { return Error("relay_offline"); }
void Once::Answer(bool) {}
void Once::Link() {}
asio::awaitable<void> Once::Cancel() { co_return; }

asio::awaitable<Result<InviteView>> Invites::Create(runtime::Context, runtime::Duration) {
  co_return Error("relay_offline");
}
asio::awaitable<Result<InviteView>> Invites::createMarked(runtime::Context, runtime::Duration, bool, bool) {
  co_return Error("relay_offline");
}
asio::awaitable<Status> Invites::Revoke(runtime::Context, std::string) { co_return Error("relay_offline"); }
std::vector<InviteView> Invites::openMatching(bool) const { return {}; }
std::vector<JoiningView> Invites::Joining() const { return {}; }
asio::awaitable<Status> Invites::Register(runtime::Context, std::string, std::string, seal::InviteSecret) {
  co_return Error("relay_offline");
}
// Refuses the secret instead of accepting and losing it, which agrees with pendingSecret always
// being empty.
Status Invites::queue(const seal::InviteSecret&) { return Error("relay_offline"); }
std::optional<seal::InviteSecret> Invites::pendingSecret() const { return std::nullopt; }
void Invites::dropPending(const seal::InviteSecret&) {}
asio::awaitable<void> Invites::Handle(protocol::Envelope) { co_return; }
// App::sendWatch appends this list to the linked devices, so here it adds nothing.
std::vector<std::string> Invites::InviterIDs() const { return {}; }
// App spawns this for each arriving device, and Sync at each relay connection, without asking
// whether invitations are kept; both tasks simply finish at once.
asio::awaitable<void> Invites::vumoOnline(std::string) { co_return; }
asio::awaitable<void> Invites::Sync(runtime::Context) { co_return; }
asio::awaitable<void> Invites::RunDemo(runtime::Context) { co_return; }

std::optional<protocol::FamilyHello> Family::helloFor(std::string_view) const { return std::nullopt; }
void Family::heard(const std::string&, const std::optional<protocol::FamilyHello>&) {}
void Family::release(const std::string&) {}
Status Family::Create() { return Error("family_none"); }
asio::awaitable<Status> Family::Disband(runtime::Context) { co_return Error("family_none"); }
asio::awaitable<Result<InviteView>> Family::CreateInvite(runtime::Context, runtime::Duration) {
  co_return Error("family_none");
}
// With no family there are no members, so the id is what gets reported as unknown, not the absent
// family.
asio::awaitable<Status> Family::Remove(std::string) { co_return Error("family_member_unknown"); }
Status Family::admit(const protocol::Card&) { return Error("family_none"); }

std::shared_ptr<RelayClient> NewIdleRelayClient() { return std::make_shared<IdleRelayClient>(); }
std::shared_ptr<ShareStore> NewEmptyShareStore() { return std::make_shared<EmptyShareStore>(); }
std::shared_ptr<Pairing> NewIdlePairing() { return std::make_shared<IdlePairing>(); }
std::shared_ptr<PhotoBackup> NewIdlePhotoBackup() { return std::make_shared<IdlePhotoBackup>(); }
std::shared_ptr<Nearby> NewIdleNearby() { return std::make_shared<IdleNearby>(); }
std::shared_ptr<Once> NewIdleOnce() { return std::make_shared<IdleOnce>(); }
std::shared_ptr<Invites> NewEmptyInvites() { return std::make_shared<EmptyInvites>(); }
std::shared_ptr<Family> NewEmptyFamily() { return std::make_shared<EmptyFamily>(); }
std::shared_ptr<DirectLink> NewOffDirectLink() { return std::make_shared<OffDirectLink>(); }
std::shared_ptr<Pipes> NewNoPipes() { return std::make_shared<NoPipes>(); }
// ShareSessions has no pure virtual method, so the base class itself serves as the empty form.
std::shared_ptr<ShareSessions> NewNoShareSessions() { return std::make_shared<ShareSessions>(); }

asio::awaitable<Result<runtime::WsConnPtr>> Pipes::openPipe(runtime::Context ctx, std::string pipe_id,
                                                            std::string device_id, std::string role) {
  // Goes through the virtual openPipePath, so this one body serves each implementation. The
  // arguments are owned by this coroutine and moved on, as they are not needed again.
  Result<OpenedPipe> r =
      co_await openPipePath(std::move(ctx), std::move(pipe_id), std::move(device_id), std::move(role), false);
  // An error passes through unchanged: with NoPipes the caller sees "relay_offline". This test
  // must come before r->conn is touched, since a failed result holds no pipe.
  if (!r) co_return r.error();
  // Only the connection is moved out; the path word is dropped with r, so callers that need it use
  // openPipePath.
  co_return std::move(r->conn);
}
std::shared_ptr<ThumbCache> NewIdleThumbCache() { return std::make_shared<IdleThumbCache>(); }

}  // namespace vumo::app
