#include "relay/hub.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "crypto/random.hpp"
#include "relay/address_limits.hpp"
#include "relay/auth.hpp"
#include "relay/raw_envelope.hpp"
#include "relay/wire.hpp"

namespace vumo::relay {
namespace {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Types the relay itself writes; a device may not send them to another.
bool RelayOnlyType(const std::string& t) {
  return t == "presence" || t == "error" || t == "undeliverable" || t == "pair_opened" || t == "pair_request";
}

bool ValidType(const std::string& t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

constexpr std::size_t kMaxWatchIds = 10000;
// Read buffer a channel keeps between envelopes.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
constexpr std::size_t kCodesPerDevice = 4;

std::int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A body's JSON text as a value, for the observation log and the relay's
// own readers; none (null) when there is no text. The text was checked
// when the envelope was read.
json::Value BodyValue(std::string_view body) {
  if (body.empty()) return json::Value();
  auto v = json::Parse(body, kMaxEnvelopeBytes);
  return v ? std::move(*v) : json::Value();
}

}  // namespace

struct Hub::Session : std::enable_shared_from_this<Hub::Session> {
  Session(std::string d, std::unique_ptr<Ws> w)
      : device(std::move(d)),
        address(AddressKey(w->RemoteAddress())),
        ex(w->executor()),
        ws(std::move(w)),
        wake(std::make_shared<Waker>(ex)),
        write_deadline(ex) {}

  std::string device;
  std::string address;  // as the per-address limits count it
  asio::any_io_executor ex;
  std::unique_ptr<Ws> ws;
  std::shared_ptr<Waker> wake;
  std::set<std::string> watching;  // under Hub::mu_

  // On the channel's strand: the write in progress and its deadline.
  asio::steady_timer write_deadline;
  bool writing = false;
  std::uint64_t write_serial = 0;

  std::mutex mu;  // the queue and the close request
  // A list, which takes no memory while empty, as a channel's queue mostly is.
  std::list<std::string> queue;
  std::size_t queued_bytes = 0;
  bool closing = false;
  bool ended = false;
  websocket::close_reason close_reason;

  // Queues one text message; false when the channel is ending or stuck.
  bool Enqueue(std::string msg) {
    {
      std::lock_guard lock(mu);
      if (closing || ended || queued_bytes + msg.size() > kMaxQueuedBytes) return false;
      queued_bytes += msg.size();
      queue.push_back(std::move(msg));
    }
    wake->Notify();
    return true;
  }

  void RequestClose(websocket::close_reason reason) {
    {
      std::lock_guard lock(mu);
      if (closing) return;
      closing = true;
      close_reason = std::move(reason);
    }
    wake->Notify();
  }

  // Ends the channel at once, whatever it holds: its queue is dropped and
  // the close goes next; a write in progress, which a device that has gone
  // quiet may never take, is cut off. The device already has a newer
  // channel, which gets what is sent from now on.
  void Replace() {
    {
      std::lock_guard lock(mu);
      queue.clear();
      queued_bytes = 0;
    }
    RequestClose({websocket::close_code::policy_error, "replaced"});
    asio::post(ex, [self = shared_from_this()] {
      if (self->writing) self->ws->Abort();
    });
  }
};

namespace {

// Writes one message within the bound, or cuts the channel off: a device
// that never reads would otherwise keep its channel and everything queued
// for it for good, since it still sends.
asio::awaitable<beast::error_code> WriteWithin(const std::shared_ptr<Hub::Session>& s, const std::string& msg,
                                               std::chrono::milliseconds bound) {
  const auto serial = ++s->write_serial;
  s->writing = true;
  s->write_deadline.expires_after(bound);
  s->write_deadline.async_wait([weak = std::weak_ptr<Hub::Session>(s), serial](beast::error_code ec) {
    auto session = weak.lock();
    // A wait that ended as the write did may still run: it must find this write in progress.
    if (!ec && session && session->writing && session->write_serial == serial) session->ws->Abort();
  });
  auto ec = co_await s->ws->Write(false, asio::buffer(msg));
  s->writing = false;
  s->write_deadline.cancel();
  co_return ec;
}

asio::awaitable<void> WriteLoop(std::shared_ptr<Hub::Session> s, std::chrono::milliseconds bound) {
  for (;;) {
    std::string msg;
    bool have = false, close = false;
    websocket::close_reason reason;
    {
      std::lock_guard lock(s->mu);
      if (s->ended) co_return;
      if (!s->queue.empty()) {
        msg = std::move(s->queue.front());
        s->queue.pop_front();
        s->queued_bytes -= msg.size();
        have = true;
      } else if (s->closing) {
        close = true;
        reason = s->close_reason;
      }
    }
    if (have) {
      auto ec = co_await WriteWithin(s, msg, bound);
      if (ec) {
        s->ws->Abort();
        co_return;
      }
      continue;
    }
    if (close) {
      co_await s->ws->Close(reason);
      co_return;
    }
    co_await s->wake->Wait();
  }
}

}  // namespace

bool Hub::AllowConnect(const std::string& device) {
  std::lock_guard lock(rate_mu_);
  return connects_.Allow(device, SteadyMillis());
}

void Hub::Clear() {
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, std::set<std::shared_ptr<Session>>> watchers;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
    watchers.swap(watchers_);
  }
}

bool Hub::Online(const std::string& device) {
  std::lock_guard lock(mu_);
  return sessions_.count(device) != 0;
}

std::size_t Hub::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void Hub::Kick(const std::string& device) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(device);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  s->RequestClose({websocket::close_code::normal, "device_removed"});
}

void Hub::PresenceChanged(const std::string& device, bool online) {
  auto it = watchers_.find(device);
  if (it == watchers_.end()) return;
  Presence p;
  p.online[device] = online;
  std::string body = json::EncodeCompact(p);
  for (const auto& w : it->second) Send(w, "presence", "", body);
}

bool Hub::Attach(const std::shared_ptr<Session>& s, const std::function<bool()>& known) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu_);
    // Under the lock that Kick takes: a removal either finds this channel
    // attached or is seen here.
    if (known && !known()) return false;
    auto& slot = sessions_[s->device];
    old = slot;
    slot = s;
    if (!old) PresenceChanged(s->device, true);
  }
  // The newer channel wins; the old one learns why it ends, if it still reads.
  if (old) old->Replace();
  if (observer_.on())
    observer_.Write({{"ev", "online"}, {"device", s->device}, {"replaced", old != nullptr}});
  return true;
}

void Hub::Detach(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard slock(s->mu);
    s->ended = true;
    s->queue.clear();
    s->queued_bytes = 0;
  }
  s->wake->Notify();
  bool offline = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : s->watching) {
      auto it = watchers_.find(id);
      if (it == watchers_.end()) continue;
      it->second.erase(s);
      if (it->second.empty()) watchers_.erase(it);
    }
    s->watching.clear();
    auto it = sessions_.find(s->device);
    if (it != sessions_.end() && it->second == s) {
      sessions_.erase(it);
      offline = true;
      PresenceChanged(s->device, false);
    }
  }
  if (observer_.on() && offline) observer_.Write({{"ev", "offline"}, {"device", s->device}});
}

asio::awaitable<void> Hub::Run(std::unique_ptr<Ws> ws, std::string device, std::function<bool()> known) {
  auto s = std::make_shared<Session>(std::move(device), std::move(ws));
  s->ws->SetReadLimit(kMaxEnvelopeBytes);
  if (!Attach(s, known)) {
    (void)co_await s->ws->Close({websocket::close_code::normal, "device_removed"});
    s->ws->Abort();
    co_return;
  }
  asio::co_spawn(s->ex, WriteLoop(s, std::chrono::milliseconds(config_.write_timeout_ms)), asio::detached);

  beast::flat_buffer buf;
  for (;;) {
    auto r = co_await s->ws->Read(buf);
    if (r.ec) break;
    if (r.binary) {
      SendError(s, "envelope_invalid", "");
      continue;
    }
    Handle(s, std::string_view(static_cast<const char*>(buf.cdata().data()), buf.size()));
    // The room a large envelope took is not kept for the rest of the channel's life.
    if (buf.capacity() > kKeptReadBuffer) buf = beast::flat_buffer();
  }
  Detach(s);
}

bool Hub::Send(const std::shared_ptr<Session>& s, std::string_view type, std::string_view from,
               std::string_view body) {
  return Deliver(s, type, from, body, StampEnvelope(type, from, body));
}

bool Hub::Deliver(const std::shared_ptr<Session>& s, std::string_view type, std::string_view from,
                  std::string_view body, std::string text) {
  if (observer_.on()) {
    observer_.Write(
        {{"ev", "deliver"}, {"type", type}, {"from", from}, {"to", s->device}, {"body", BodyValue(body)}});
  }
  return s->Enqueue(std::move(text));
}

void Hub::SendError(const std::shared_ptr<Session>& s, const std::string& code, const std::string& ref) {
  Send(s, "error", "", json::EncodeCompact(ErrorBody{code, ref}));
}

void Hub::Handle(const std::shared_ptr<Session>& s, std::string_view text) {
  auto parsed = ScanEnvelope(text, kMaxEnvelopeBytes);
  if (!parsed) {
    SendError(s, "envelope_invalid", "");
    return;
  }
  RawEnvelope& e = *parsed;
  if (observer_.on()) {
    observer_.Write({{"ev", "envelope"},
                     {"type", e.type},
                     {"from", s->device},
                     {"to", e.to},
                     {"body", BodyValue(e.body)}});
  }
  if (!ValidType(e.type)) {
    SendError(s, "envelope_invalid", "");
    return;
  }
  if (config_.refuse_types.count(e.type)) {
    SendError(s, "refused", e.type);
    return;
  }
  if (e.type == "watch") return HandleWatch(s, e.body);
  if (e.type == "pair_open") return HandlePairOpen(s);
  if (e.type == "pair_join") return HandlePairJoin(s, e.body);
  if (e.type == "wake") return HandleWake(s, e.to);
  if (RelayOnlyType(e.type)) return SendError(s, "type_invalid", e.type);
  if (e.to.empty()) return SendError(s, "type_unknown", e.type);
  if (!ValidDeviceIdText(e.to)) return SendError(s, "envelope_invalid", e.type);
  Forward(s, e.type, e.to, e.body);
}

void Hub::Forward(const std::shared_ptr<Session>& s, const std::string& type, const std::string& to,
                  std::string_view body) {
  std::shared_ptr<Session> target;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(to);
    if (it != sessions_.end()) target = it->second;
  }
  // The sender is always the channel's own device, whatever "from" it
  // wrote; the body goes on as the bytes that came. An envelope the relay
  // took in (1 MiB less 256 bytes) with "to" replaced by "from" always fits
  // what devices read; the check keeps it so should either limit change.
  std::string text = StampEnvelope(type, s->device, body);
  if (text.size() > protocol::kMaxEnvelopeBytes) return SendError(s, "message_too_large", type);
  if (target && Deliver(target, type, s->device, body, std::move(text))) return;
  Send(s, "undeliverable", "", UndeliverableBody(type, to, body));
}

void Hub::HandleWatch(const std::shared_ptr<Session>& s, std::string_view body) {
  Watch w;
  if (!json::FromJson(BodyValue(body), w).ok() || (w.ids && w.ids->size() > kMaxWatchIds)) {
    SendError(s, "envelope_invalid", "watch");
    return;
  }
  std::set<std::string> ids;
  for (auto& id : w.ids.value_or(std::vector<std::string>{})) {
    if (ValidDeviceIdText(id)) ids.insert(id);
  }
  Presence p;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : s->watching) {
      if (ids.count(id)) continue;
      auto it = watchers_.find(id);
      if (it == watchers_.end()) continue;
      it->second.erase(s);
      if (it->second.empty()) watchers_.erase(it);
    }
    for (const auto& id : ids) {
      watchers_[id].insert(s);
      p.online[id] = sessions_.count(id) != 0;
    }
    s->watching = std::move(ids);
    // Answered under the lock, so no later change can overtake this report.
    Send(s, "presence", "", json::EncodeCompact(p));
  }
}

void Hub::HandlePairOpen(const std::shared_ptr<Session>& s) {
  auto now = NowSeconds();
  std::string code;
  std::int64_t expires = now + config_.pair_code_ttl;
  {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::int64_t, std::string>> own;
    for (auto it = codes_.begin(); it != codes_.end();) {
      if (it->second.expires_at < now) {
        it = codes_.erase(it);
        continue;
      }
      if (it->second.owner == s->device) own.emplace_back(it->second.expires_at, it->first);
      ++it;
    }
    // A device holds a few codes at most; a new one frees its oldest.
    std::sort(own.begin(), own.end());
    for (std::size_t i = 0; i + kCodesPerDevice <= own.size(); ++i) codes_.erase(own[i].second);
    if (codes_.size() < 10000) {
      for (int attempt = 0; attempt < 64 && code.empty(); ++attempt) {
        std::uint8_t r[4];
        crypto::RandomFill(r);
        std::uint32_t n =
            (std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 | std::uint32_t{r[2]} << 8 | r[3]) % 10000;
        char text[16];
        std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(n));
        if (!codes_.count(text)) code = text;
      }
      for (int n = 0; n < 10000 && code.empty(); ++n) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d", n);
        if (!codes_.count(text)) code = text;
      }
    }
    if (!code.empty()) codes_[code] = Code{s->device, expires};
  }
  if (code.empty()) {
    SendError(s, "pair_codes_exhausted", "pair_open");
    return;
  }
  Send(s, "pair_opened", "", json::EncodeCompact(PairOpened{code, expires}));
}

void Hub::HandlePairJoin(const std::shared_ptr<Session>& s, std::string_view body) {
  bool allowed;
  {
    std::lock_guard lock(rate_mu_);
    const auto now = SteadyMillis();
    // The device's own window first: a device that loops on joins spends
    // its own attempts, not those of its neighbours behind the same address.
    allowed = joins_.Allow(s->device, now) &&
              (config_.joins_per_address <= 0 || address_joins_.Allow(s->address, now));
  }
  if (!allowed) {
    SendError(s, "too_many_attempts", "pair_join");
    return;
  }
  PairJoin j;
  if (!json::FromJson(BodyValue(body), j).ok() || j.code_id.size() != 4 ||
      j.code_id.find_first_not_of("0123456789") != std::string::npos) {
    SendError(s, "pair_code_unknown", "pair_join");
    return;
  }
  auto now = NowSeconds();
  std::shared_ptr<Session> owner;
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    auto it = codes_.find(j.code_id);
    if (it == codes_.end() || it->second.expires_at < now) {
      if (it != codes_.end()) codes_.erase(it);
      refusal = "pair_code_unknown";
    } else if (it->second.owner == s->device) {
      refusal = "pair_code_own";
    } else {
      auto os = sessions_.find(it->second.owner);
      if (os == sessions_.end()) {
        refusal = "pair_vumo_offline";
      } else {
        owner = os->second;
        // One join per code: a code id cannot be guessed at again.
        codes_.erase(it);
      }
    }
  }
  if (!owner) {
    SendError(s, refusal, "pair_join");
    return;
  }
  if (!Send(owner, "pair_request", s->device, body)) SendError(s, "pair_vumo_offline", "pair_join");
}

void Hub::HandleWake(const std::shared_ptr<Session>& s, const std::string& to) {
  // A device with an open channel is awake; this relay has no way to wake
  // one that is not.
  if (ValidDeviceIdText(to) && Online(to)) return;
  SendError(s, "wake_unsupported", "wake");
}

}  // namespace vumo::relay
