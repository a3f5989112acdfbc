#include "relay/server.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "applog/log.hpp"
#include "base/utf8.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "relay/auth.hpp"
#include "relay/hub.hpp"
#include "relay/observe.hpp"
#include "relay/pipes.hpp"
#include "relay/store.hpp"
#include "relay/usage.hpp"
#include "relay/wire.hpp"

namespace vumo::relay {
namespace {

namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxBody = 64 * 1024;
constexpr auto kHttpTimeout = std::chrono::seconds(30);

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string AddressText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

// Dead peers are found by TCP itself, also while a pipe leg is not read.
void KeepAlive(tcp::socket& s) {
  beast::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 60, interval = 10, count = 6;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  s.set_option(tcp::no_delay(true), ec);
}

template <class Stream>
class WsImpl final : public Ws {
 public:
  WsImpl(Stream&& s, std::string remote) : ws_(std::move(s)), remote_(std::move(remote)) {
    ws_.auto_fragment(false);
    ws_.read_message_max(kMaxPipeMessage);
  }
  websocket::stream<Stream>& raw() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }
  asio::awaitable<WsRead> Read(beast::flat_buffer& buf) override {
    buf.clear();
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    (void)n;
    co_return WsRead{ec, ws_.got_binary()};
  }
  asio::awaitable<beast::error_code> Write(bool binary, asio::const_buffer data) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(data, kTuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<beast::error_code> Close(websocket::close_reason reason) override {
    auto [ec] = co_await ws_.async_close(reason, kTuple);
    co_return ec;
  }
  websocket::close_reason PeerReason() override { return ws_.reason(); }
  void Abort() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  bool IsOpen() override { return ws_.is_open(); }
  void SetReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }
  std::string RemoteAddress() override { return remote_; }

 private:
  websocket::stream<Stream> ws_;
  std::string remote_;
};

// Runs blocking work (the database) on the worker pool and resumes the
// caller on its own executor.
template <class F>
auto OnWorker(asio::thread_pool& pool, F f) -> asio::awaitable<decltype(f())> {
  std::optional<decltype(f())> out;
  co_await asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        out.emplace(f());
        co_return;
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

struct Refusal {
  http::status status;
  std::string code;
};

class Relay {
 public:
  Relay(const Config& c, std::unique_ptr<Store> store, applog::Logger& log)
      : config(c),
        store(std::move(store)),
        log(log),
        usage(c.quota_bytes, c.quota_period == "month"),
        hub(config, observer, log),
        pipes(config, usage, observer, log),
        workers(2) {}

  const Config& config;
  std::unique_ptr<Store> store;
  applog::Logger& log;
  Observer observer;
  Usage usage;
  Hub hub;
  Pipes pipes;
  asio::thread_pool workers;
  std::optional<ssl::context> tls;

  RelayLimits Limits() const {
    RelayLimits l;
    l.daily_quota_bytes = config.quota_bytes;
    if (config.quota_period == "month") {
      l.quota_period = "month";
      l.monthly_quota_bytes = config.quota_bytes;
    }
    l.max_pipes = config.max_pipes;
    l.invite_max_open = config.invite_max_open;
    l.inactive_days = config.inactive_days;
    l.unlinked_days = config.unlinked_days;
    return l;
  }

  // The device that signed the request, or the refusal.
  Result<std::string> Authenticate(const Request& req, std::string_view path) {
    auto h = req.find(http::field::authorization);
    std::string_view header = h == req.end() ? std::string_view{} : std::string_view(h->value());
    return VerifyAuth(header, std::string_view(req.method_string()), path, NowSeconds(),
                      [this](const std::string& id) { return store->SignKey(id); });
  }
};

Response MakeResponse(const Request& req, http::status status) {
  Response res{status, req.version()};
  res.set(http::field::server, "vumo-relay");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  return res;
}

Response JsonResponse(const Request& req, http::status status, const json::Value& v) {
  auto res = MakeResponse(req, status);
  res.set(http::field::content_type, "application/json");
  res.body() = json::Dump(v);
  res.prepare_payload();
  return res;
}

Response ErrorResponse(const Request& req, http::status status, const std::string& code) {
  return JsonResponse(req, status, json::ToJson(ErrorReply{code}));
}

Response EmptyResponse(const Request& req, http::status status) {
  auto res = MakeResponse(req, status);
  res.prepare_payload();
  return res;
}

// The status a refusal code travels with.
http::status StatusOf(const std::string& code) {
  static const std::map<std::string, http::status> kStatus = {
      {"auth_missing", http::status::unauthorized},
      {"auth_invalid", http::status::unauthorized},
      {"auth_expired", http::status::unauthorized},
      {"device_unknown", http::status::not_found},
      {"bad_request", http::status::bad_request},
      {"card_invalid", http::status::bad_request},
      {"invite_invalid", http::status::bad_request},
      {"invite_ttl_invalid", http::status::bad_request},
      {"reason_invalid", http::status::bad_request},
      {"text_too_long", http::status::bad_request},
      {"target_unknown", http::status::bad_request},
      {"bad_pipe", http::status::bad_request},
      {"join_key_invalid", http::status::forbidden},
      {"invite_unknown", http::status::not_found},
      {"peer_unknown", http::status::not_found},
      {"invite_used", http::status::conflict},
      {"invite_own", http::status::conflict},
      {"device_conflict", http::status::conflict},
      {"invite_expired", http::status::gone},
      {"invite_revoked", http::status::gone},
      {"too_large", http::status::payload_too_large},
      {"upgrade_required", http::status::upgrade_required},
      {"invite_limit", http::status::too_many_requests},
      {"report_limit", http::status::too_many_requests},
      {"quota_exceeded", http::status::too_many_requests},
      {"too_many_pipes", http::status::too_many_requests},
      {"too_many_attempts", http::status::too_many_requests},
      {"registry_full", http::status::service_unavailable},
  };
  auto it = kStatus.find(code);
  return it == kStatus.end() ? http::status::internal_server_error : it->second;
}

Response Refuse(const Request& req, const Error& e) {
  return ErrorResponse(req, StatusOf(e.code()), e.code());
}

template <class T>
Result<T> DecodeBody(const Request& req) {
  auto r = json::Decode<T>(req.body(), kMaxBody);
  if (!r) return Error("bad_request", r.error().detail());
  return r;
}

bool IsHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string TokenHash(const Bytes& token) {
  auto d = crypto::Sha256Digest(ByteView(token));
  return crypto::HexEncode(ByteView(d.data(), d.size()));
}

InviteInfo InfoOf(const InviteRecord& r) {
  InviteInfo i;
  i.id = r.id;
  i.state = r.state;
  i.created_at = r.created_at;
  i.expires_at = r.expires_at;
  i.used_by = r.used_by;
  i.reusable = r.reusable;
  i.uses = r.uses;
  return i;
}

asio::awaitable<Response> HandleRegister(Relay& relay, const Request& req) {
  auto body = DecodeBody<RegisterRequest>(req);
  if (!body) co_return Refuse(req, body.error());
  if (!body->card.Valid()) co_return ErrorResponse(req, http::status::bad_request, "card_invalid");
  const protocol::Card card = body->card;
  // A device not yet registered signs with the key of the card it brings.
  auto auth = VerifyAuth(
      [&] {
        auto h = req.find(http::field::authorization);
        return h == req.end() ? std::string_view{} : std::string_view(h->value());
      }(),
      "POST", "/v1/register", NowSeconds(),
      [&](const std::string& id) -> std::optional<Bytes> {
        if (id != card.id) return std::nullopt;
        return card.sign_pub;
      });
  if (!auth) {
    // Naming another device than the card's is a bad signature, not an unknown device.
    if (auth.error().is("device_unknown"))
      co_return ErrorResponse(req, http::status::unauthorized, "auth_invalid");
    co_return Refuse(req, auth.error());
  }
  const auto now = NowSeconds();
  const auto max_devices = static_cast<std::size_t>(relay.config.max_devices);
  Result<RegisterOutcome> out = Error("bad_request");
  if (!body->invite.empty()) {
    auto token = crypto::Base64UrlDecode(body->invite);
    if (!token || token->size() != 32)
      co_return ErrorResponse(req, http::status::bad_request, "invite_invalid");
    std::string hash = TokenHash(*token);
    out = co_await OnWorker(relay.workers,
                            [&] { return relay.store->RegisterWithInvite(card, hash, now, max_devices); });
  } else {
    bool known = relay.store->GetCard(card.id).has_value();
    if (!known && relay.config.registration != "open") {
      bool ok = relay.config.registration == "password" &&
                crypto::ConstantTimeEqual(AsBytes(body->join_key), AsBytes(relay.config.join_key));
      if (!ok) co_return ErrorResponse(req, http::status::forbidden, "join_key_invalid");
    }
    out = co_await OnWorker(relay.workers, [&] { return relay.store->Register(card, now, max_devices); });
  }
  if (!out) co_return Refuse(req, out.error());
  if (out->created) relay.log.Info("device registered", {{"vumo", card.id}, {"invite", out->invite_id}});
  RegisterResponse res{card.id, out->invite_id, out->inviter};
  co_return JsonResponse(req, http::status::ok, json::ToJson(res));
}

asio::awaitable<Response> HandleInvites(Relay& relay, const Request& req, const std::string& device,
                                        std::string_view rest) {
  const auto now = NowSeconds();
  if (rest.empty() && req.method() == http::verb::post) {
    auto body = DecodeBody<InviteCreate>(req);
    if (!body) co_return Refuse(req, body.error());
    if (!IsHex64(body->token_hash)) co_return ErrorResponse(req, http::status::bad_request, "invite_invalid");
    if (body->ttl_seconds < 0 || body->ttl_seconds > 30 * 86400) {
      co_return ErrorResponse(req, http::status::bad_request, "invite_ttl_invalid");
    }
    std::int64_t ttl = body->ttl_seconds ? body->ttl_seconds : relay.config.invite_ttl_default;
    auto created = co_await OnWorker(relay.workers, [&] {
      return relay.store->CreateInvite(device, body->token_hash, ttl, body->reusable, now,
                                       relay.config.invite_max_open);
    });
    if (!created) {
      if (created.error().is("invite_invalid"))
        co_return ErrorResponse(req, http::status::conflict, "invite_invalid");
      co_return Refuse(req, created.error());
    }
    co_return JsonResponse(req, http::status::ok, json::ToJson(InfoOf(*created)));
  }
  if (rest.empty() && req.method() == http::verb::get) {
    auto list = co_await OnWorker(relay.workers, [&] { return relay.store->ListInvites(device, now); });
    if (!list) co_return Refuse(req, list.error());
    json::Value arr = json::Value::array();
    for (const auto& r : *list) arr.push_back(json::ToJson(InfoOf(r)));
    co_return JsonResponse(req, http::status::ok, arr);
  }
  if (!rest.empty() && req.method() == http::verb::delete_) {
    std::string id(rest);
    auto st = co_await OnWorker(relay.workers, [&] { return relay.store->RevokeInvite(device, id); });
    if (!st) co_return Refuse(req, st.error());
    co_return EmptyResponse(req, http::status::no_content);
  }
  co_return EmptyResponse(req, http::status::method_not_allowed);
}

asio::awaitable<Response> HandleReport(Relay& relay, const Request& req, const std::string& device) {
  auto body = DecodeBody<Report>(req);
  if (!body) co_return Refuse(req, body.error());
  static const std::set<std::string> kReasons = {"illicit", "unsolicited", "harassment", "other"};
  if (!kReasons.count(body->reason))
    co_return ErrorResponse(req, http::status::bad_request, "reason_invalid");
  auto count = utf8::Count(body->text);
  if (!count) co_return ErrorResponse(req, http::status::bad_request, "bad_request");
  if (*count > 1000) co_return ErrorResponse(req, http::status::bad_request, "text_too_long");
  if (!ValidDeviceIdText(body->target) || !relay.store->GetCard(body->target)) {
    co_return ErrorResponse(req, http::status::bad_request, "target_unknown");
  }
  ReportRecord r{device, body->target, body->reason, body->text, NowSeconds()};
  auto st = co_await OnWorker(relay.workers, [&] { return relay.store->AddReport(r, 20); });
  if (!st) co_return Refuse(req, st.error());
  relay.log.Info("device reported", {{"vumo", body->target}, {"reason", body->reason}});
  co_return EmptyResponse(req, http::status::no_content);
}

// Every HTTP call that is not a WebSocket upgrade.
asio::awaitable<Response> HandleHttp(Relay& relay, const Request& req, const std::string& remote) {
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  const auto method = req.method();

  if (path == "/v1/info") {
    if (method != http::verb::get) co_return EmptyResponse(req, http::status::method_not_allowed);
    RelayInfo info{relay.config.registration, true, false, relay.Limits()};
    co_return JsonResponse(req, http::status::ok, json::ToJson(info));
  }
  if (path == "/v1/register") {
    if (method != http::verb::post) co_return EmptyResponse(req, http::status::method_not_allowed);
    co_return co_await HandleRegister(relay, req);
  }
  if (path == "/v1/control" || path.rfind("/v1/pipe/", 0) == 0) {
    co_return ErrorResponse(req, http::status::upgrade_required, "upgrade_required");
  }

  static const std::set<std::string_view> kSigned = {"/v1/invites", "/v1/observed", "/v1/limits",
                                                     "/v1/report",  "/v1/device",   "/v1/wake-token"};
  bool invite_item = path.rfind("/v1/invites/", 0) == 0 && path.size() > 12 && path.size() <= 12 + 64 &&
                     path.find('/', 12) == std::string_view::npos;
  if (!kSigned.count(path) && !invite_item) co_return EmptyResponse(req, http::status::not_found);

  auto device = relay.Authenticate(req, path);
  if (!device) co_return Refuse(req, device.error());

  if (path == "/v1/invites" || invite_item) {
    // (Computed apart: GCC 12 evaluates both arms of a conditional inside co_await.)
    std::string_view rest;
    if (invite_item) rest = path.substr(12);
    co_return co_await HandleInvites(relay, req, *device, rest);
  }
  if (path == "/v1/observed") {
    if (method != http::verb::get) co_return EmptyResponse(req, http::status::method_not_allowed);
    Observed o{relay.config.observed_override.empty() ? remote : relay.config.observed_override};
    co_return JsonResponse(req, http::status::ok, json::ToJson(o));
  }
  if (path == "/v1/limits") {
    if (method != http::verb::get) co_return EmptyResponse(req, http::status::method_not_allowed);
    auto now = NowSeconds();
    DeviceLimits d;
    d.limits = relay.Limits();
    d.used_bytes = relay.usage.Used(*device, now);
    d.resets_at = relay.usage.Period(now).second;
    if (d.limits.quota_period == "month") d.monthly_used_bytes = d.used_bytes;
    co_return JsonResponse(req, http::status::ok, json::ToJson(d));
  }
  if (path == "/v1/report") {
    if (method != http::verb::post) co_return EmptyResponse(req, http::status::method_not_allowed);
    co_return co_await HandleReport(relay, req, *device);
  }
  if (path == "/v1/device") {
    if (method != http::verb::delete_) co_return EmptyResponse(req, http::status::method_not_allowed);
    std::string id = *device;
    auto st = co_await OnWorker(relay.workers, [&] { return relay.store->DeleteDevice(id); });
    if (!st) co_return Refuse(req, st.error());
    relay.hub.Kick(id);
    relay.log.Info("device removed", {{"vumo", id}});
    co_return EmptyResponse(req, http::status::no_content);
  }
  if (path == "/v1/wake-token") {
    std::string token;
    if (method == http::verb::post) {
      auto body = DecodeBody<WakeToken>(req);
      if (!body) co_return Refuse(req, body.error());
      if (body->token.empty() || body->token.size() > 4096 || !utf8::Valid(body->token)) {
        co_return ErrorResponse(req, http::status::bad_request, "bad_request");
      }
      token = body->token;
    } else if (method != http::verb::delete_) {
      co_return EmptyResponse(req, http::status::method_not_allowed);
    }
    std::string id = *device;
    auto st = co_await OnWorker(relay.workers, [&] { return relay.store->SetWakeToken(id, token); });
    if (!st) co_return Refuse(req, st.error());
    co_return EmptyResponse(req, http::status::no_content);
  }
  co_return EmptyResponse(req, http::status::not_found);
}

bool ValidFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// GET of an update file from the updates folder: true when served (or failed
// while sending), false when there is no such file.
template <class Stream>
asio::awaitable<bool> ServeFile(Relay& relay, Stream& stream, const Request& req) {
  if (relay.config.updates_dir.empty() || req.method() != http::verb::get) co_return false;
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() < 2 || path[0] != '/' || !ValidFileName(path.substr(1))) co_return false;
  std::string file = relay.config.updates_dir + "/" + std::string(path.substr(1));
  struct Opened {
    std::FILE* f = nullptr;
    std::int64_t size = 0;
  };
  auto opened = co_await OnWorker(relay.workers, [&] {
    Opened o;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return o;
    o.f = std::fopen(file.c_str(), "rb");
    o.size = st.st_size;
    return o;
  });
  if (!opened.f) co_return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(opened.f, &std::fclose);

  http::response<http::buffer_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "vumo-relay");
  res.set(http::field::content_type,
          path == "/version.json" ? "application/json" : "application/octet-stream");
  res.set(http::field::cache_control, "no-cache");
  res.content_length(static_cast<std::uint64_t>(opened.size));
  res.keep_alive(req.keep_alive());
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
  (void)hn;
  if (hec) co_return true;
  std::vector<char> chunk(256 * 1024);
  std::int64_t left = opened.size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
    std::size_t got =
        co_await OnWorker(relay.workers, [&] { return std::fread(chunk.data(), 1, want, f.get()); });
    if (got == 0) {
      beast::get_lowest_layer(stream).socket().close();
      co_return true;
    }
    left -= static_cast<std::int64_t>(got);
    res.body().data = chunk.data();
    res.body().size = got;
    res.body().more = left > 0;
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return true;
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().more = false;
    auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
    (void)ec;
    (void)n;
  }
  co_return true;
}

struct PipePath {
  LegId id;
};

// "/v1/pipe/<pipe>/<device>/<role>", the query already removed.
std::optional<LegId> ParsePipePath(std::string_view path, std::string_view query, const std::string& self) {
  std::string_view rest = path.substr(9);
  auto a = rest.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = rest.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  LegId id;
  id.pipe = std::string(rest.substr(0, a));
  id.other = std::string(rest.substr(a + 1, b - a - 1));
  id.role = std::string(rest.substr(b + 1));
  id.self = self;
  if (!ValidPipeId(id.pipe) || !ValidDeviceIdText(id.other) || (id.role != "send" && id.role != "recv")) {
    return std::nullopt;
  }
  if (id.other == self) return std::nullopt;
  for (std::size_t pos = 0; pos <= query.size();) {
    auto amp = query.find('&', pos);
    auto part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (part == "kind=stream") id.stream = true;
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return id;
}

template <class Stream>
asio::awaitable<void> WriteRefusal(Stream& stream, const Request& req, const Error& e) {
  auto res = Refuse(req, e);
  res.keep_alive(false);
  beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
  co_await http::async_write(stream, res, kTuple);
}

// A WebSocket upgrade: checked like any signed call, then handed to the hub
// or the pipes for the rest of the connection's life.
template <class Stream>
asio::awaitable<void> Upgrade(Relay& relay, Stream stream, Request req, std::string remote) {
  std::string_view target(req.target().data(), req.target().size());
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  bool control = path == "/v1/control";
  bool pipe = path.rfind("/v1/pipe/", 0) == 0;
  if ((!control && !pipe) || req.method() != http::verb::get) {
    auto res =
        EmptyResponse(req, control || pipe ? http::status::method_not_allowed : http::status::not_found);
    res.keep_alive(false);
    co_await http::async_write(stream, res, kTuple);
    co_return;
  }
  auto device = relay.Authenticate(req, path);
  if (!device) {
    co_await WriteRefusal(stream, req, device.error());
    co_return;
  }
  std::optional<LegId> leg;
  if (control) {
    if (!relay.hub.AllowConnect(*device, NowMillis())) {
      co_await WriteRefusal(stream, req, Error("too_many_attempts"));
      co_return;
    }
    std::string id = *device;
    (void)co_await OnWorker(relay.workers, [&] { return relay.store->TouchLastSeen(id, NowSeconds()); });
  } else {
    leg = ParsePipePath(path, query, *device);
    if (!leg) {
      co_await WriteRefusal(stream, req, Error("bad_pipe"));
      co_return;
    }
    if (!relay.store->GetCard(leg->other)) {
      co_await WriteRefusal(stream, req, Error("peer_unknown"));
      co_return;
    }
    if (relay.usage.OverQuota(*device, NowSeconds())) {
      co_await WriteRefusal(stream, req, Error("quota_exceeded"));
      co_return;
    }
    if (!relay.usage.TakePipe(*device, relay.config.max_pipes)) {
      co_await WriteRefusal(stream, req, Error("too_many_pipes"));
      co_return;
    }
  }

  beast::get_lowest_layer(stream).expires_never();
  auto ws = std::make_unique<WsImpl<Stream>>(std::move(stream), remote);
  auto& raw = ws->raw();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(20);
  if (control) {
    t.idle_timeout = std::chrono::seconds(90);
    t.keep_alive_pings = true;
  } else {
    // A pipe leg may go unread for long while its partner is slow; TCP
    // keep-alive finds dead peers instead.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  raw.set_option(t);
  raw.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "vumo-relay"); }));
  auto [ec] = co_await raw.async_accept(req, kTuple);
  if (ec) {
    if (leg) relay.usage.ReleasePipe(leg->self);
    co_return;
  }
  if (control) {
    co_await relay.hub.Run(std::move(ws), *device);
  } else {
    co_await relay.pipes.Run(std::move(ws), std::move(*leg));
  }
}

// Completion of a detached task: an escaped exception is logged, never fatal.
struct LogEscape {
  applog::Logger* log;
  void operator()(const std::exception_ptr& e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log->Error("task failed", {{"error", ex.what()}});
    } catch (...) {
      log->Error("task failed", {{"error", "unknown exception"}});
    }
  }
};

template <class Stream>
asio::awaitable<void> Connection(Relay& relay, Stream stream, std::string remote) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxBody);
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    (void)n;
    if (ec == http::error::body_limit) {
      Request req = parser.get();
      auto res = ErrorResponse(req, http::status::payload_too_large, "too_large");
      res.keep_alive(false);
      co_await http::async_write(stream, res, kTuple);
      co_return;
    }
    if (ec) co_return;
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      co_await Upgrade(relay, std::move(stream), std::move(req), remote);
      co_return;
    }
    if (co_await ServeFile(relay, stream, req)) {
      if (!req.keep_alive()) co_return;
      continue;
    }
    Response res = co_await HandleHttp(relay, req, remote);
    bool keep = res.keep_alive();
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    (void)wn;
    if (wec || !keep) co_return;
  }
}

asio::awaitable<void> Accept(Relay& relay, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    tcp::socket socket(std::move(accepted));
    beast::error_code rec;
    auto ep = socket.remote_endpoint(rec);
    std::string remote = rec ? std::string() : AddressText(ep);
    KeepAlive(socket);
    auto ex = socket.get_executor();
    if (relay.tls) {
      asio::co_spawn(
          ex,
          [&relay, s = std::move(socket), remote]() mutable -> asio::awaitable<void> {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *relay.tls);
            beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
            auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
            if (hec) co_return;
            co_await Connection(relay, std::move(stream), remote);
          },
          LogEscape{&relay.log});
    } else {
      asio::co_spawn(ex, Connection(relay, beast::tcp_stream(std::move(socket)), remote),
                     LogEscape{&relay.log});
    }
  }
}

Result<tcp::endpoint> ParseEndpoint(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error("usage", "bad address " + text);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return Error("usage", "bad address " + text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error("usage", "bad address " + text);
  unsigned long p = 0;
  try {
    p = std::stoul(port);
  } catch (...) {
    return Error("usage", "bad port in " + text);
  }
  if (p > 65535) return Error("usage", "bad port in " + text);
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

Status Listen(asio::io_context& ioc, const tcp::endpoint& ep,
              std::vector<std::unique_ptr<tcp::acceptor>>& out) {
  auto acc = std::make_unique<tcp::acceptor>(ioc);
  beast::error_code ec;
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error("listen_failed",
                 ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " + ec.message());
  out.push_back(std::move(acc));
  return Ok();
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

asio::awaitable<void> PruneLoop(Relay& relay) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    auto cutoff = NowSeconds() - relay.config.inactive_days * 86400;
    auto removed = co_await OnWorker(relay.workers, [&] { return relay.store->PruneInactive(cutoff); });
    if (removed) {
      for (const auto& id : *removed) {
        relay.hub.Kick(id);
        relay.log.Info("inactive device dropped", {{"vumo", id}});
      }
    } else {
      relay.log.Error("failed to prune devices", {{"error", removed.error()}});
    }
    t.expires_after(std::chrono::hours(6));
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec) co_return;
  }
}

}  // namespace

Status Serve(const Config& config) {
  RaiseFileLimit();
  auto log = std::make_shared<applog::Logger>(applog::StderrSink(), applog::Level::kInfo);
  auto store = Store::Open(config.db);
  if (!store) return store.error();
  Relay relay(config, std::move(*store), *log);
  VUMO_TRY_STATUS(relay.observer.Open(config.observe_path));
  if (!config.tls_cert.empty()) {
    relay.tls.emplace(ssl::context::tls_server);
    relay.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    relay.tls->use_certificate_chain_file(config.tls_cert, ec);
    if (!ec) relay.tls->use_private_key_file(config.tls_key, ssl::context::pem, ec);
    if (ec) return Error("tls_invalid", ec.message());
  }

  int threads = config.threads > 0
                    ? config.threads
                    : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  asio::io_context ioc(threads);
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (const auto& text : config.listen) {
    auto ep = ParseEndpoint(text);
    if (!ep) return ep.error();
    VUMO_TRY_STATUS(Listen(ioc, *ep, acceptors));
    auto bound = acceptors.back()->local_endpoint();
    relay.log.Info("relay listening", {{"addr", AddressText(bound) + ":" + std::to_string(bound.port())},
                                       {"tls", relay.tls.has_value()}});
    // Loopback over IPv4 is also offered over IPv6, so that a device can ask
    // which address the relay sees over either family.
    if (ep->address().is_v4() && ep->address().to_v4().is_loopback()) {
      tcp::endpoint v6(asio::ip::address_v6::loopback(), bound.port());
      auto st = Listen(ioc, v6, acceptors);
      if (st.ok()) {
        relay.log.Info("relay listening", {{"addr", "[::1]:" + std::to_string(bound.port())}});
      } else {
        relay.log.Warn("no IPv6 loopback listener", {{"error", st.error()}});
      }
    }
  }
  if (!config.port_file.empty()) {
    std::string tmp = config.port_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << acceptors.front()->local_endpoint().port() << "\n";
    }
    std::rename(tmp.c_str(), config.port_file.c_str());
  }
  for (auto& a : acceptors) asio::co_spawn(ioc, Accept(relay, *a), asio::detached);
  asio::co_spawn(ioc, PruneLoop(relay), asio::detached);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) {
    relay.log.Info("relay stopping");
    ioc.stop();
  });
  relay.log.Info("relay started", {{"registration", config.registration},
                                   {"devices", static_cast<std::int64_t>(relay.store->DeviceCount())}});
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  relay.workers.join();
  // Coroutines still suspended hold connections; destroying the context
  // frees them before the relay's state goes.
  acceptors.clear();
  return Ok();
}

}  // namespace vumo::relay
