/*
 * Answers the relay's plain HTTP calls. HandleHttp cuts the query off the target, serves the open
 * paths (invitation page, relay info, registration) itself, and authenticates the device before
 * any signed path is handled. Handlers check the request in the coroutine and push the store's
 * changing calls through OnWorker, then turn the result into a response. Refusals travel as an
 * Error whose code picks the HTTP status in StatusOf, so a code and its status are tied together
 * in one table. Registration is the exception to the common authentication, since a new device has
 * no stored key yet.
 */
#include <set>

#include "base/utf8.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "relay/invite_page.hpp"
#include "relay/server_internal.hpp"

namespace vumo::relay::server {

// Wall-clock Unix time, because these values are compared with signed requests and stored with
// records that outlive the process. SteadyMillis serves the rate windows instead.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string AddressText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // A dual-stack socket reports an IPv4 peer as a v4-mapped IPv6 address. Unwrapping it gives the
  // same text as an IPv4 socket would, so one peer does not count as two in the per-address
  // limits.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    // The scope id names a local interface and would add a "%" suffix to the text; zero leaves the
    // bare address.
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

// Dead peers are found by TCP itself, also while a pipe leg is not read.
Response MakeResponse(const Request& req, http::status status) {
  Response res{status, req.version()};
  res.set(http::field::server, "vumo-relay");
  res.set(http::field::cache_control, "no-store");
  // Needs the version set in the constructor: HTTP/1.1 keeps a connection open by default and
  // HTTP/1.0 does not, so Beast writes the Connection header according to both.
  res.keep_alive(req.keep_alive());
  return res;
}

Response JsonResponse(const Request& req, http::status status, const json::Value& v) {
  auto res = MakeResponse(req, status);
  res.set(http::field::content_type, "application/json");
  res.body() = json::Dump(v);
  // Must follow the body, since it derives Content-Length from what the body holds at this moment.
  res.prepare_payload();
  return res;
}

Response ErrorResponse(const Request& req, http::status status, const std::string& code) {
  return JsonResponse(req, status, json::ToJson(ErrorReply{code}));
}

Response EmptyResponse(const Request& req, http::status status) {
  auto res = MakeResponse(req, status);
  // Even with no body the length is worked out, so a client on a kept-open connection can tell
  // where the response ends.
  res.prepare_payload();
  return res;
}

// The status a refusal code travels with.
http::status StatusOf(const std::string& code) {
  // Built once, on the first call, and only read afterwards.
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
  // A code missing from the table becomes a 500, so a new refusal code needs an entry above unless
  // it really is an internal failure.
  return it == kStatus.end() ? http::status::internal_server_error : it->second;
}

Response Refuse(const Request& req, const Error& e) {
  // Only the code goes to the client; the error's detail text is left out of the reply.
  return ErrorResponse(req, StatusOf(e.code()), e.code());
}

template <class T>
Result<T> DecodeBody(const Request& req) {
  // The size limit is handed to the decoder together with the text. Whatever the decoder objects
  // to comes back as "bad_request", and so as status 400, with its detail kept in the Error.
  auto r = json::Decode<T>(req.body(), kMaxBody);
  if (!r) return Error("bad_request", r.error().detail());
  return r;
}

bool IsHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // Upper-case digits are refused, so one hash has one spelling and can be compared as plain
    // text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Turns the 32-byte digest into 64 hex digits, the form in which an invitation's creator sends
// token_hash. Registration hashes the token it is given and looks the invitation up by this text,
// so both sides must use the same encoding.
std::string TokenHash(const Bytes& token) {
  auto d = crypto::Sha256Digest(ByteView(token));
  return crypto::HexEncode(ByteView(d.data(), d.size()));
}

// Copies field by field, so a field added to InviteRecord does not reach clients until it is also
// copied here.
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

// Steady milliseconds, for the per-address windows.
std::int64_t SteadyMillis() {
  // The steady clock never goes back, so setting the system time neither shortens nor stretches a
  // rate window.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Checks run in order: body, card, signature, then invitation or join key, then the per-address
// limit, and last the store. A request that fails an earlier check therefore never reaches the
// limiter or the store.
asio::awaitable<Response> HandleRegister(Relay& relay, const Request& req, const std::string& remote) {
  auto body = DecodeBody<RegisterRequest>(req);
  if (!body) co_return Refuse(req, body.error());
  if (!body->card.Valid()) co_return ErrorResponse(req, http::status::bad_request, "card_invalid");
  const protocol::Card card = body->card;
  // A device not yet registered signs with the key of the card it brings.
  auto auth = VerifyAuth(
      [&] {
        auto h = req.find(http::field::authorization);
        // The view points into req, which has to stay alive while the header is being verified. A
        // missing header is passed on as an empty view.
        return h == req.end() ? std::string_view{} : std::string_view(h->value());
      }(),
      "POST", "/v1/register", NowSeconds(),
      [&](const std::string& id) -> std::optional<Bytes> {
        // Only the card's own id yields a key, so the signature has to be made with the signing
        // key that the card itself carries.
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
  // Read before the store is changed, as both the join-key check and allow_new depend on whether
  // the device was there beforehand.
  const bool known = relay.store->GetCard(card.id).has_value();
  // A new device costs nothing to make, so one address may add only so many
  // an hour; a device the relay knows registers again freely.
  auto allow_new = [&] { return known || relay.limits.AllowRegistration(remote, SteadyMillis()); };
  // A placeholder, as a Result needs a value: each branch below either replaces it or returns.
  Result<RegisterOutcome> out = Error("bad_request");
  if (!body->invite.empty()) {
    auto token = crypto::Base64UrlDecode(body->invite);
    // A token is exactly 32 bytes once decoded. A malformed one is refused before allow_new, so it
    // does not touch the address's allowance; a well-formed but unknown one does.
    if (!token || token->size() != 32)
      co_return ErrorResponse(req, http::status::bad_request, "invite_invalid");
    if (!allow_new()) co_return ErrorResponse(req, http::status::too_many_requests, "too_many_attempts");
    std::string hash = TokenHash(*token);
    // The lambda borrows locals by reference. They live in this coroutine's frame, which stays
    // suspended until the worker's result is back.
    out = co_await OnWorker(relay.workers,
                            [&] { return relay.store->RegisterWithInvite(card, hash, now, max_devices); });
  } else {
    // Without an invitation, a new device gets in when registration is "open", or when it is
    // "password" and the join key matches. Any other setting refuses it with 403. A known device
    // skips this check, so it needs no key to register again.
    if (!known && relay.config.registration != "open") {
      bool ok = relay.config.registration == "password" &&
                crypto::ConstantTimeEqual(AsBytes(body->join_key), AsBytes(relay.config.join_key));
      if (!ok) co_return ErrorResponse(req, http::status::forbidden, "join_key_invalid");
    }
    if (!allow_new()) co_return ErrorResponse(req, http::status::too_many_requests, "too_many_attempts");
    out = co_await OnWorker(relay.workers, [&] { return relay.store->Register(card, now, max_devices); });
  }
  if (!out) co_return Refuse(req, out.error());
  // Logged only when the store made a new entry, so repeated registrations of a known device leave
  // no line.
  if (out->created) relay.log.Info("device registered", {{"vumo", card.id}, {"invite", out->invite_id}});
  RegisterResponse res{card.id, out->invite_id, out->inviter};
  co_return JsonResponse(req, http::status::ok, json::ToJson(res));
}

// `rest` is what follows "/v1/invites/" and is empty for the collection itself. POST and GET work
// on the collection and DELETE on a single item; the other combinations, such as DELETE without an
// id, end in 405 at the bottom.
asio::awaitable<Response> HandleInvites(Relay& relay, const Request& req, const std::string& device,
                                        std::string_view rest) {
  const auto now = NowSeconds();
  if (rest.empty() && req.method() == http::verb::post) {
    auto body = DecodeBody<InviteCreate>(req);
    if (!body) co_return Refuse(req, body.error());
    if (!IsHex64(body->token_hash)) co_return ErrorResponse(req, http::status::bad_request, "invite_invalid");
    // Zero is allowed and selects the configured default below. The longest lifetime is 30 * 86400
    // = 2592000 seconds, inclusive; 2592001 is refused.
    if (body->ttl_seconds < 0 || body->ttl_seconds > 30 * 86400) {
      co_return ErrorResponse(req, http::status::bad_request, "invite_ttl_invalid");
    }
    std::int64_t ttl = body->ttl_seconds ? body->ttl_seconds : relay.config.invite_ttl_default;
    auto created = co_await OnWorker(relay.workers, [&] {
      return relay.store->CreateInvite(device, body->token_hash, ttl, body->reusable, now,
                                       relay.config.invite_max_open);
    });
    if (!created) {
      // The hash has already passed IsHex64, so this refusal from the store is not about its form.
      // It is answered with 409 here, where StatusOf would give 400.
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
    // Copied because `rest` is only a view into the request's target.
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
  // Reasons match exactly, including case, and the accepted word is later stored and logged as it
  // stands.
  if (!kReasons.count(body->reason))
    co_return ErrorResponse(req, http::status::bad_request, "reason_invalid");
  auto count = utf8::Count(body->text);
  if (!count) co_return ErrorResponse(req, http::status::bad_request, "bad_request");
  // The limit applies to what utf8::Count returns, not to the size in bytes: 1000 passes and 1001
  // is refused. Text that cannot be counted was already turned away as "bad_request".
  if (*count > 1000) co_return ErrorResponse(req, http::status::bad_request, "text_too_long");
  // The form of the id is checked first, so the store is asked only about well-formed ids.
  if (!ValidDeviceIdText(body->target) || !relay.store->GetCard(body->target)) {
    co_return ErrorResponse(req, http::status::bad_request, "target_unknown");
  }
  ReportRecord r{device, body->target, body->reason, body->text, NowSeconds()};
  auto st = co_await OnWorker(relay.workers, [&] { return relay.store->AddReport(r, 20); });
  if (!st) co_return Refuse(req, st.error());
  relay.log.Info("device reported", {{"vumo", body->target}, {"reason", body->reason}});
  co_return EmptyResponse(req, http::status::no_content);
}

// The page of an invitation link opened in a browser.
Response InvitePageResponse(const Request& req) {
  const InvitePage& page = TheInvitePage();
  auto res = MakeResponse(req, http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  // The policy comes from the same page object as the HTML, so the two must be kept matching
  // there.
  res.set("Content-Security-Policy", page.content_security_policy);
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = page.html;
  res.prepare_payload();
  return res;
}

// Every HTTP call that is not a WebSocket upgrade.
asio::awaitable<Response> HandleHttp(Relay& relay, const Request& req, const std::string& remote) {
  std::string_view target(req.target().data(), req.target().size());
  // Without a "?" find returns npos and substr keeps the whole target. The path is a view into
  // req, so req must outlive this coroutine.
  std::string_view path = target.substr(0, target.find('?'));
  const auto method = req.method();

  if (path == "/i") {
    if (method != http::verb::get) co_return EmptyResponse(req, http::status::method_not_allowed);
    co_return InvitePageResponse(req);
  }
  if (path == "/v1/info") {
    if (method != http::verb::get) co_return EmptyResponse(req, http::status::method_not_allowed);
    RelayInfo info{relay.config.registration, true, false, relay.Limits()};
    co_return JsonResponse(req, http::status::ok, json::ToJson(info));
  }
  if (path == "/v1/register") {
    if (method != http::verb::post) co_return EmptyResponse(req, http::status::method_not_allowed);
    co_return co_await HandleRegister(relay, req, remote);
  }
  if (path == "/v1/control" || path.rfind("/v1/pipe/", 0) == 0) {
    // These two are served over WebSocket, and upgrades do not come through here, so a plain
    // request is told with 426 to upgrade.
    co_return ErrorResponse(req, http::status::upgrade_required, "upgrade_required");
  }

  // Matched as whole paths: "/v1/limits/" with a trailing slash is not in the set and gets 404.
  static const std::set<std::string_view> kSigned = {"/v1/invites", "/v1/observed", "/v1/limits",
                                                     "/v1/report",  "/v1/device",   "/v1/wake-token"};
  // "/v1/invites/" is 12 characters long, so the id after it has 1 to 64 characters and no further
  // slash. With nothing after the slash the size is 12 and the path is not an item.
  bool invite_item = path.rfind("/v1/invites/", 0) == 0 && path.size() > 12 && path.size() <= 12 + 64 &&
                     path.find('/', 12) == std::string_view::npos;
  // Comes before authentication, so an unknown path answers 404 whether or not the request is
  // signed.
  if (!kSigned.count(path) && !invite_item) co_return EmptyResponse(req, http::status::not_found);

  // Gets the path without its query. From here on *device is the authenticated caller, and the
  // handlers act on that id rather than on one named in the body.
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
    // A configured override takes the place of the address seen on the connection.
    Observed o{relay.config.observed_override.empty() ? remote : relay.config.observed_override};
    co_return JsonResponse(req, http::status::ok, json::ToJson(o));
  }
  if (path == "/v1/limits") {
    if (method != http::verb::get) co_return EmptyResponse(req, http::status::method_not_allowed);
    // One reading of the clock serves both calls, so the usage and the reset time belong to the
    // same period even at its boundary.
    auto now = NowSeconds();
    DeviceLimits d;
    d.limits = relay.Limits();
    d.used_bytes = relay.usage.Used(*device, now);
    d.resets_at = relay.usage.Period(now).second;
    // The monthly figure repeats used_bytes and is filled in only when the quota period really is
    // a month.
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
    // Kicked only after the store has deleted the device, so a failed delete leaves its channel
    // alone.
    relay.hub.Kick(id);
    relay.log.Info("device removed", {{"vumo", id}});
    co_return EmptyResponse(req, http::status::no_content);
  }
  if (path == "/v1/wake-token") {
    // Stays empty for DELETE, which then shares the store call below with POST. POST refuses an
    // empty token, so it cannot be mistaken for a removal.
    std::string token;
    if (method == http::verb::post) {
      auto body = DecodeBody<WakeToken>(req);
      if (!body) co_return Refuse(req, body.error());
      // The limit is in bytes: 4096 is accepted, 4097 is not.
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
  // Each path in kSigned has a branch above; one added there without a branch would end here,
  // after authentication.
  co_return EmptyResponse(req, http::status::not_found);
}

}  // namespace vumo::relay::server
