// Discovery: visibility leases, the receive window, the UDP socket and its
// beacons, the table of devices heard and the status the interface shows.

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/nearby/service/nearby.hpp"
#include "app/nearby/service/targets.hpp"
#include "crypto/random.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::nearby {

namespace asio = boost::asio;
using runtime::SteadyTime;

namespace {

// Two lower-case digits for each byte, high half first: the byte 0xaf gives "af".
std::string Hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// By the lower-cased name, then the nearby id, byte by byte.
void SortDevices(std::vector<NearbyDevice>& list) {
  // The id breaks ties, so two devices with the same name keep the same order from one status to
  // the next.
  std::sort(list.begin(), list.end(), [](const NearbyDevice& a, const NearbyDevice& b) {
    const std::string la = Lower(a.name), lb = Lower(b.name);
    if (la != lb) return la < lb;
    return a.id < b.id;
  });
}

}  // namespace

// Fills in the defaults for hooks the caller left empty, so later code calls them without a check.
// The object must be held by a shared_ptr from the start, as Run and startLocked use
// shared_from_this.
std::shared_ptr<NearbyService> NearbyService::New(NearbyDeps deps, NearbyOptions options) {
  if (!options.targets) options.targets = broadcastTargets;
  if (!options.allowSource) options.allowSource = lanSource;
  return std::shared_ptr<NearbyService>(new NearbyService(std::move(deps), std::move(options)));
}

NearbyService::NearbyService(NearbyDeps deps, NearbyOptions options)
    : d_(std::move(deps)),
      o_(std::move(options)),
      tasks_(runtime::Context::Root(*d_.clock)),
      ex_(d_.executor) {}

NearbyService::~NearbyService() { tasks_.Cancel(Error("nearby_stopped")); }

// The executor is copied under the lock and used outside it. While there is none, which can be the
// case until Run sets it, the task is dropped without running.
void NearbyService::spawn(std::string name, asio::awaitable<void> task) {
  asio::any_io_executor ex;
  {
    std::lock_guard lk(mu_);
    ex = ex_;
  }
  if (ex) runtime::Spawn(ex, std::move(name), std::move(task));
}

// The service's main loop: it ticks at once, then every kTickEvery until ctx ends, and finally
// closes the socket.
asio::awaitable<void> NearbyService::Run(runtime::Context ctx) {
  auto self = shared_from_this();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Unwraps a strand, so that the socket and the spawned tasks use the executor beneath it instead
  // of being serialized with this loop.
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) ex = strand->get_inner_executor();
  {
    std::lock_guard lk(mu_);
    if (!ex_) ex_ = ex;
  }
  // Uploads of an earlier run are of no use any more.
  if (d_.spool) co_await runtime::OffLoad(d_.workers, [this] { d_.spool->Clear(); });
  runtime::Ticker ticker(ctx.clock(), kTickEvery);
  for (;;) {
    tick();
    if (!(co_await ticker.Wait(ctx)).ok()) break;
  }
  {
    // Closing the socket makes the pending receive fail, which ends the receive task as well.
    std::lock_guard lk(mu_);
    if (conn_) stopLocked();
  }
  d_.bus->Changed();
}

// Sets or renews a lease; the new deadline replaces the old one, even if it is earlier. The tick
// opens the socket now instead of at the next interval, and comes after the block because it takes
// mu_ itself.
void NearbyService::Visible(const std::string& name, runtime::Duration duration) {
  {
    std::lock_guard lk(mu_);
    leases_[name] = d_.clock->Now() + duration;
  }
  tick();
}

void NearbyService::Hidden(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    leases_.erase(name);
  }
  tick();
}

// Turning it on again restarts the full window. The steady deadline decides the expiry, while the
// wall-clock milliseconds are kept only for Status to show. Turning it off with no window open
// changes nothing.
void NearbyService::SetReceiving(bool on) {
  {
    std::lock_guard lk(mu_);
    if (on) {
      receive_until_ = d_.clock->Now() + kReceiveWindow;
      receive_until_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (d_.clock->WallNow() + kReceiveWindow).time_since_epoch())
                              .count();
    } else if (receive_until_ != SteadyTime{}) {
      // Closed now: the next tick finds it expired and ends a waiting offer.
      receive_until_ = d_.clock->Now();
    }
  }
  tick();
  d_.bus->Changed();
}

// Reports an expiry once: the first call at or after the deadline clears it and sets `expired`,
// and later calls find no window. A deadline equal to `now` counts as expired, which is what
// SetReceiving(false) relies on.
bool NearbyService::receivingLocked(SteadyTime now, bool* expired) {
  if (receive_until_ == SteadyTime{}) return false;
  if (now < receive_until_) return true;
  receive_until_ = SteadyTime{};
  receive_until_ms_ = 0;
  if (expired) *expired = true;
  return false;
}

bool NearbyService::leaseLiveLocked(std::string_view name, SteadyTime now) const {
  auto it = leases_.find(name);
  return it != leases_.end() && it->second > now;
}

// Reads the deadline without clearing it, so that the expiry is left for tick to notice. A lease
// other than kScreenLease keeps the socket open but does not announce this device.
bool NearbyService::announcingLocked(SteadyTime now) const {
  const bool window = receive_until_ != SteadyTime{} && now < receive_until_;
  return leaseLiveLocked(kScreenLease, now) || window;
}

// Brings the socket, the session and the device table in line with the leases and the window.
// State changes under mu_; the notifications wait until it is released.
void NearbyService::tick() {
  const SteadyTime now = d_.clock->Now();
  bool changed = false, expired = false;
  SessPtr closing;
  {
    std::lock_guard lk(mu_);
    std::erase_if(leases_, [&](const auto& kv) { return kv.second < now; });
    const bool window = receivingLocked(now, &expired);
    const bool wanted = (!leases_.empty() || window) && d_.listen_port() != 0;
    // Only an incoming send that is still unconfirmed ends with the window; a confirmed one goes
    // on. The check on `closing` keeps a reason that was set earlier.
    if (expired && sess_ && sess_->role == "responder" && sess_->purpose == "send" &&
        sess_->state == "verify" && !sess_->confirmed && sess_->closing.empty()) {
      sess_->closing = "closed";
      closing = sess_;
    }
    // A failed start leaves conn_ empty, so the next tick tries again.
    if (wanted && !conn_) {
      if (startLocked(now)) changed = true;
    } else if (!wanted && conn_) {
      stopLocked();
      changed = true;
    }
    // startLocked sets last_beacon_ to the same `now`, so a socket opened in this tick does not
    // send twice.
    if (conn_ && now - last_beacon_ >= kBeaconEvery) {
      last_beacon_ = now;
      sendLocked(announcingLocked(now) ? "hi" : "q", std::nullopt, now);
    }
    std::erase_if(devices_, [&](const auto& kv) { return now - kv.second.seen > kDeviceExpiry; });
    if (listLocked()) changed = true;
  }
  if (closing) closing->poke->Notify();
  if (changed || expired) d_.bus->Changed();
}

// Opens the socket, picks a new id and starts the receive task. The members are set only after the
// bind has succeeded, so a failure leaves the service stopped.
bool NearbyService::startLocked(SteadyTime now) {
  auto fail = [&](const std::string& why) {
    d_.log->Info("nearby discovery unavailable", {{"error", why}});
    return false;
  };
  if (!ex_) return fail("not running");
  boost::system::error_code ec;
  asio::ip::address_v4 addr = asio::ip::address_v4::any();
  if (!o_.bind.empty()) {
    addr = asio::ip::make_address_v4(o_.bind, ec);
    if (ec) return fail(ec.message());
  }
  auto socket = std::make_shared<udp::socket>(ex_);
  socket->open(udp::v4(), ec);
  if (ec) return fail(ec.message());
  // No address reuse: a second instance on this machine must not share the
  // port (and see half the beacons).
  socket->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return fail(ec.message());
  socket->bind(udp::endpoint(addr, static_cast<unsigned short>(o_.port)), ec);
  if (ec) {
    socket->close(ec);
    return fail(ec.message());
  }
  // A new id for each opened socket, 16 hex digits from 8 random bytes. It lets handlePacket drop
  // our own broadcasts and packets that belong to an earlier socket.
  std::array<std::uint8_t, 8> raw = crypto::RandomArray<8>();
  id_ = Hex(raw);
  conn_ = socket;
  last_beacon_ = now;
  runtime::Spawn(ex_, "nearby receive", receive(shared_from_this(), socket, id_));
  // The query makes announcing devices answer directly, so the table fills without waiting for
  // their next beacon.
  sendLocked("q", std::nullopt, now);
  if (announcingLocked(now)) sendLocked("hi", std::nullopt, now);
  return true;
}

// Clearing id_ makes a packet still on its way through handlePacket fail its id check. The empty
// listed_ is also what listLocked computes for an empty table, so the two agree.
void NearbyService::stopLocked() {
  boost::system::error_code ignored;
  if (conn_) conn_->close(ignored);
  conn_.reset();
  id_.clear();
  devices_.clear();
  replied_.clear();
  listed_.clear();
}

// A "q" carries only the version, kind and id. A "hi" adds the name and port, and sets no_link
// when just the receive window, not the screen, makes this device announce. Returns an empty
// string when encoding fails, and sendLocked then sends nothing.
std::string NearbyService::beaconLocked(std::string_view kind, SteadyTime now) const {
  protocol::NearbyBeacon b;
  b.v = 1;
  b.kind = std::string(kind);
  b.id = id_;
  if (kind == "hi") {
    b.name = d_.settings->Get().device_name;
    b.port = d_.listen_port();
    b.send = receive_until_ != SteadyTime{} && now < receive_until_;
    b.no_link = !leaseLiveLocked(kScreenLease, now);
  }
  auto text = protocol::EncodeBeacon(b);
  return text ? *text : std::string();
}

// Sends to one endpoint as a reply, or to every target when `to` is empty. Send errors are
// ignored, as the next periodic beacon makes up for a lost one.
void NearbyService::sendLocked(std::string_view kind, const std::optional<udp::endpoint>& to,
                               SteadyTime now) {
  if (!conn_) return;
  const std::string data = beaconLocked(kind, now);
  if (data.empty()) return;
  boost::system::error_code ignored;
  if (to) {
    conn_->send_to(asio::buffer(data), *to, 0, ignored);
    return;
  }
  for (const udp::endpoint& ep : o_.targets(o_.port)) conn_->send_to(asio::buffer(data), ep, 0, ignored);
}

// Holds the service by shared_ptr, so the service lives at least until its socket is closed. `id`
// is a copy of the one made for this socket and does not follow later changes of id_.
asio::awaitable<void> NearbyService::receive(std::shared_ptr<NearbyService> self,
                                             std::shared_ptr<udp::socket> socket, std::string id) {
  std::array<std::uint8_t, kBeaconBuffer> buf{};
  udp::endpoint from;
  for (;;) {
    auto [ec, n] =
        co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (n >= buf.size()) continue;  // longer than a beacon may be
    self->handlePacket(id, ByteView(buf.data(), n), from);
  }
}

// Source, format and own-id checks run before the lock is taken. After that a "q" may be answered
// and any other kind updates the device table.
void NearbyService::handlePacket(const std::string& id, ByteView data, const udp::endpoint& source) {
  const direct::IpAddr ip = fromAsio(source.address());
  if (!o_.allowSource(ip)) return;
  auto beacon =
      protocol::DecodeBeacon(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!beacon || !beacon->Valid()) return;
  if (beacon->id == id) return;
  const SteadyTime now = d_.clock->Now();
  const std::int64_t unix_s =
      std::chrono::duration_cast<std::chrono::seconds>(d_.clock->WallNow().time_since_epoch()).count();
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // The socket may have been closed, or reopened under a new id, since this packet was received.
    if (!conn_ || id_ != id) return;
    if (unix_s != second_) {
      second_ = unix_s;
      packets_ = 0;
    }
    // The budget is shared by all senders and starts again when the wall-clock second changes.
    if (++packets_ > kMaxPacketsPerSecond) return;
    const std::string addr = ip.Text();
    if (beacon->kind == "q") {
      if (!announcingLocked(now)) return;
      auto it = replied_.find(addr);
      if (it != replied_.end() && now - it->second < kReplySpacing) return;
      // Bounds the memory by forgetting every address at once; the cost is that some may get a
      // reply sooner than kReplySpacing.
      if (replied_.size() > kMaxReplied) replied_.clear();
      replied_[addr] = now;
      sendLocked("hi", udp::endpoint(source.address(), source.port()), now);
      return;
    }
    auto it = devices_.find(beacon->id);
    // A full table takes no new ids, but devices already in it are still refreshed.
    if (it == devices_.end() && devices_.size() >= kMaxDevices) return;
    nearbySeen& seen = devices_[beacon->id];
    seen.dev = NearbyDevice{beacon->id, beacon->name};
    seen.send = beacon->send;
    seen.no_link = beacon->no_link;
    seen.addr = addr;
    seen.port = beacon->port;
    seen.seen = now;
    // The time, address and port are not part of the signature, so a repeated beacon refreshes
    // them without waking the interface.
    changed = listLocked();
  }
  if (changed) d_.bus->Changed();
}

// Compares a text signature of the table with the last one and stores the new one, so a change is
// reported once and the caller must pass it on. An entry is the id, name and two flags, such as
// "truefalse" for send without no_link. Sorting makes the result independent of the map's order.
bool NearbyService::listLocked() {
  std::vector<std::string> texts;
  texts.reserve(devices_.size());
  for (const auto& [id, s] : devices_) {
    std::string t = id;
    t.push_back('\0');
    t += s.dev.name;
    t.push_back('\0');
    t += s.send ? "true" : "false";
    t += s.no_link ? "true" : "false";
    texts.push_back(std::move(t));
  }
  std::sort(texts.begin(), texts.end());
  std::string sig;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) sig.push_back('\x01');
    sig += texts[i];
  }
  if (sig == listed_) return false;
  listed_ = std::move(sig);
  return true;
}

// Empty while no socket is open.
std::string NearbyService::ownID() const {
  std::lock_guard lk(mu_);
  return id_;
}

// An expired window is shown as closed but not cleared here, since tick must still see it. A
// device can be in both lists: `devices` takes those without no_link, `targets` those that accept
// a send.
NearbyStatus NearbyService::Status() const {
  const SteadyTime now = d_.clock->Now();
  NearbyStatus st;
  std::lock_guard lk(mu_);
  st.available = d_.listen_port() != 0;
  st.visible = conn_ != nullptr;
  if (receive_until_ != SteadyTime{} && now < receive_until_) {
    st.receiving = true;
    st.receiving_until = receive_until_ms_;
  }
  for (const auto& [id, s] : devices_) {
    if (!s.no_link) st.devices.push_back(s.dev);
    if (s.send) st.targets.push_back(s.dev);
  }
  SortDevices(st.devices);
  SortDevices(st.targets);
  if (sess_) st.session = viewLocked(*sess_);
  return st;
}

}  // namespace vumo::app::nearby
