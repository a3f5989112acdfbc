/*
 * Makes a device's HTTP calls to its relay: registration, invitations, the observed address, relay
 * information, limits, reports and removal. Requests go through Do, which builds and signs them;
 * Call adds a time limit and turns refusals into errors, while methods with status rules of their
 * own use Do directly. Limits keeps a cache that is shared between calls and guarded by a lock
 * held across the request. UnregisterFromRelay does the removal from the files of a data directory
 * alone, building its own RelayHttp.
 */
#include "app/net/relay_http.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "app/net/relay_tls.hpp"
#include "app/net/relay_url.hpp"
#include "app/store/identity_file.hpp"
#include "app/store/jsonfile.hpp"
#include "base/utf8.hpp"
#include "crypto/encoding.hpp"

namespace vumo::app::net {
namespace {

namespace asio = boost::asio;

// Callers tell failures apart by the code; the detail is free text. Unreachable also covers
// answers that cannot be understood, Outdated a relay that lacks the feature, and Rejected an
// unusable answer about the observed address.
Error Unreachable(std::string detail = {}) { return Error("relay_unreachable", std::move(detail)); }
Error Outdated(std::string detail = {}) { return Error("relay_outdated", std::move(detail)); }
Error Rejected(std::string detail = {}) { return Error("relay_rejected", std::move(detail)); }

std::int64_t UnixSeconds(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool Success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// Reads at most the first kErrorCodeBytes of the body. An empty result means that no code could be
// read: {"error":"peer_unknown"} gives peer_unknown, an HTML error page gives an empty string.
std::string ReadErrorCode(std::string_view body) {
  auto r = json::Decode<ErrorReply>(body.substr(0, kErrorCodeBytes), kErrorCodeBytes);
  return r ? r->error : std::string();
}

RelayHttp::RelayHttp(protocol::Identity identity, std::shared_ptr<SettingsStore> settings,
                     runtime::Clock& clock, std::shared_ptr<asio::ssl::context> tls)
    : settings_(std::move(settings)), clock_(clock), tls_(std::move(tls)), identity_(std::move(identity)) {}

// The signature includes the current wall time, so the header is made anew for each request and
// not kept.
Headers RelayHttp::AuthHeaders(std::string_view method, std::string_view path) const {
  return {{"Authorization", identity_.AuthHeader(method, path, clock_.WallNow())}};
}

// Sets no time limit and judges no status; both are left to the caller. The views are copied into
// the request before the first suspension.
asio::awaitable<Result<HttpAnswer>> RelayHttp::Do(const runtime::Context& ctx, std::string_view server_url,
                                                  std::string_view method, std::string_view path,
                                                  std::optional<std::string> body, bool sign,
                                                  std::size_t max_body, IpNetwork network) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = HttpURL(server_url, path);
  if (sign) req.headers = AuthHeaders(method, SignedPath(path));
  req.body = std::move(body);
  req.max_body = max_body;
  req.network = network;
  auto r = co_await HttpDo(ctx, tls_, std::move(req));
  co_return r;
}

asio::awaitable<Result<std::string>> RelayHttp::Call(const runtime::Context& ctx, std::string_view server_url,
                                                     std::string_view method, std::string_view path,
                                                     std::optional<std::string> body, bool want_result) {
  runtime::Context c = ctx.WithTimeout(kCallTimeout);
  auto r = co_await Do(c, server_url, method, path, std::move(body), true, kCallAnswerBytes);
  if (!r) co_return r.error();
  if (!Success(r->status)) {
    // The relay's own code wins over the status. A 404 with device_unknown returns that code, a
    // 404 without a code means that the relay lacks the endpoint, and a 502 with an HTML page
    // becomes relay_unreachable.
    std::string code = ReadErrorCode(r->body);
    if (!code.empty()) co_return Error(code);
    if (r->status == 404 || r->status == 405) co_return Outdated("HTTP " + std::to_string(r->status));
    co_return Unreachable("HTTP " + std::to_string(r->status));
  }
  // A 204 gives an empty string even when a result was wanted, so callers that decode the answer
  // have to handle an empty one.
  if (!want_result || r->status == 204) co_return std::string();
  co_return std::move(r->body);
}

// Uses Do and not Call: only 200 counts as success, and a 404 without a code is reported as
// unreachable, not as outdated. The strings are taken by value so that they live in the
// coroutine's frame.
asio::awaitable<Status> RelayHttp::Register(const runtime::Context& ctx, std::string server_url,
                                            std::string device_name, std::string join_key) {
  runtime::Context c = ctx.WithTimeout(kCallTimeout);
  protocol::RegisterRequest body{identity_.Card(std::move(device_name)), std::move(join_key), {}};
  auto r =
      co_await Do(c, server_url, "POST", "/v1/register", json::EncodeCompact(body), true, kErrorCodeBytes);
  if (!r) co_return r.error();
  if (r->status == 200) co_return Ok();
  std::string code = ReadErrorCode(r->body);
  if (!code.empty()) co_return Error(code);
  co_return Unreachable("HTTP " + std::to_string(r->status));
}

asio::awaitable<Result<InviteRegistration>> RelayHttp::RegisterWithInvite(const runtime::Context& ctx,
                                                                          std::string server_url,
                                                                          std::string device_name,
                                                                          const seal::InviteSecret& secret) {
  auto token = seal::InviteToken(secret);
  // The join key stays empty and the token derived from the secret takes the third field; the
  // secret itself is not sent.
  protocol::RegisterRequest body{identity_.Card(std::move(device_name)),
                                 {},
                                 crypto::Base64UrlEncode(ByteView(token.data(), token.size()))};
  auto r = co_await Call(ctx, server_url, "POST", "/v1/register", json::EncodeCompact(body), true);
  if (!r) {
    // The request carried no join key, so this refusal shows that the relay judged the empty key
    // and did not take the token into account.
    if (r.error().is("join_key_invalid")) co_return Outdated("invitations not supported");
    co_return r.error();
  }
  auto res = json::Decode<protocol::RegisterResponse>(*r, kCallAnswerBytes);
  if (!res) co_return Unreachable("answer: " + res.error().text());
  // A relay may accept the registration and still ignore the token. The inviter is optional, so
  // its presence is tested before Valid() and before the move below.
  if (res->invite_id.empty() || !res->inviter || !res->inviter->Valid()) {
    co_return Outdated("answer without invitation");
  }
  co_return InviteRegistration{std::move(res->id), std::move(res->invite_id), std::move(*res->inviter)};
}

asio::awaitable<Result<protocol::InviteInfo>> RelayHttp::CreateInvite(const runtime::Context& ctx,
                                                                      std::string token_hash,
                                                                      std::int64_t ttl_seconds,
                                                                      bool reusable) {
  protocol::InviteCreate body{std::move(token_hash), ttl_seconds, reusable};
  // Awaiting in the same expression keeps what Get() returned alive while Call holds a view of its
  // server_url. The address is read for each call, so a changed setting counts from the next one.
  auto r =
      co_await Call(ctx, settings_->Get().server_url, "POST", "/v1/invites", json::EncodeCompact(body), true);
  if (!r) co_return r.error();
  auto info = json::Decode<protocol::InviteInfo>(*r, kCallAnswerBytes);
  if (!info) co_return Unreachable("answer: " + info.error().text());
  co_return std::move(*info);
}

asio::awaitable<Result<std::vector<protocol::InviteInfo>>> RelayHttp::ListInvites(
    const runtime::Context& ctx) {
  auto r = co_await Call(ctx, settings_->Get().server_url, "GET", "/v1/invites", std::nullopt, true);
  if (!r) co_return r.error();
  auto v = json::Parse(*r, kCallAnswerBytes);
  if (!v) co_return Unreachable("answer: " + v.error().text());
  std::vector<protocol::InviteInfo> out;
  // A null is let through to FromJson beside an array; other kinds of JSON are refused here.
  if (!v->is_array() && !v->is_null()) co_return Unreachable("answer is not a list");
  if (auto st = json::FromJson(*v, out); !st.ok()) co_return Unreachable("answer: " + st.error().text());
  co_return out;
}

asio::awaitable<Status> RelayHttp::RevokeInvite(const runtime::Context& ctx, std::string invite_id) {
  // No answer body is needed, so any 2xx counts as revoked.
  auto r = co_await Call(ctx, settings_->Get().server_url, "DELETE", "/v1/invites/" + invite_id, std::nullopt,
                         false);
  if (!r) co_return r.error();
  co_return Ok();
}

asio::awaitable<Result<std::string>> RelayHttp::Observed(const runtime::Context& ctx, IpNetwork network) {
  // The answer is checked against the family asked for, so a call that names none is refused
  // before any request.
  if (network == IpNetwork::kAny) co_return Error("relay_rejected", "no address family");
  runtime::Context c = ctx.WithTimeout(kShortCallTimeout);
  auto r = co_await Do(c, settings_->Get().server_url, "GET", "/v1/observed", std::nullopt, true,
                       kObservedBytes, network);
  if (!r) co_return r.error();
  if (r->status != 200) co_return Rejected("HTTP " + std::to_string(r->status));
  auto obs = json::Decode<protocol::Observed>(r->body, kObservedBytes);
  if (!obs) co_return Rejected("answer: " + obs.error().text());
  // Tested before parsing, because make_address accepts a scoped address such as fe80::1%eth0.
  if (obs->ip.find('%') != std::string::npos) co_return Rejected("address with a zone");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(obs->ip, ec);
  if (ec) co_return Rejected("not an address");
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if ((network == IpNetwork::kTcp4) != addr.is_v4()) co_return Rejected("address of the other family");
  // Gives the parser's own spelling of the address, not the text the relay sent.
  co_return addr.to_string();
}

asio::awaitable<RelayInfoResult> RelayHttp::Info(const runtime::Context& ctx, std::string server_url) {
  RelayInfoResult out;
  // The default that stands whenever the relay gives no usable answer. Only a failed request sets
  // error; another status or an undecodable body returns this default without one. The request is
  // not signed.
  out.info.registration = "password";
  runtime::Context c = ctx.WithTimeout(kShortCallTimeout);
  auto r = co_await Do(c, server_url, "GET", "/v1/info", std::nullopt, false, kInfoBytes);
  if (!r) {
    out.error = r.error();
    co_return out;
  }
  if (r->status != 200) co_return out;
  auto info = json::Decode<protocol::RelayInfo>(r->body, kInfoBytes);
  if (!info) co_return out;
  // Only "open" is taken over with the whole answer. With any other word registration stays
  // "password" and just the invites value is carried over.
  if (info->registration == "open") {
    out.info = std::move(*info);
    co_return out;
  }
  out.info.invites = info->invites;
  co_return out;
}

asio::awaitable<std::optional<protocol::DeviceLimits>> RelayHttp::Limits(const runtime::Context& ctx,
                                                                         std::string server_url) {
  // The lock is held across the request, so callers that arrive together wait and then find the
  // fresh entry instead of each asking the relay. A wait that fails gives no limits.
  if (auto st = co_await limits_lock_.Acquire(ctx); !st.ok()) co_return std::nullopt;
  runtime::SemaphoreGuard guard(limits_lock_);
  // Only this task touches the cache while it holds the lock.
  if (server_url != limits_.server_url) limits_ = LimitsCache{server_url, std::nullopt, false, std::nullopt};
  auto now = clock_.Now();
  if (limits_.fetched_at) {
    auto fresh = limits_.unsupported ? kLimitsUnsupportedFresh : kLimitsFresh;
    if (now - *limits_.fetched_at < fresh) co_return limits_.value;
  }
  // Set before the request, so a failed one counts too: if the very first request fails, callers
  // get nullopt for kLimitsFresh without another request.
  limits_.fetched_at = now;
  runtime::Context c = ctx.WithTimeout(kShortCallTimeout);
  auto r = co_await Do(c, server_url, "GET", "/v1/limits", std::nullopt, true, kLimitsBytes);
  // A failed request keeps the previous value. An answer that arrives but is unusable replaces it
  // with nothing and marks the relay as unsupported, which has its own freshness period.
  if (!r) co_return limits_.value;
  std::optional<protocol::DeviceLimits> value;
  if (r->status == 200) {
    auto d = json::Decode<protocol::DeviceLimits>(r->body, kLimitsBytes);
    // An answer whose resets_at is 0 is treated like no limits at all.
    if (d && d->resets_at != 0) value = std::move(*d);
  }
  limits_.unsupported = !value.has_value();
  limits_.value = std::move(value);
  co_return limits_.value;
}

asio::awaitable<Status> RelayHttp::ReportDevice(const runtime::Context& ctx, std::string target,
                                                std::string reason, std::string text) {
  // Checked here, so an unknown reason fails without a request.
  if (reason != "illicit" && reason != "unsolicited" && reason != "harassment" && reason != "other") {
    co_return Error("report_reason_invalid");
  }
  // Invalid bytes would reach the relay as U+FFFD each; count them so.
  std::string trimmed = utf8::Sanitize(utf8::TrimSpace(text));
  if (utf8::Count(trimmed).value_or(0) > kReportTextMax) co_return Error("report_text_too_long");
  ReportBody body{std::move(target), std::move(reason), std::move(trimmed), UnixSeconds(clock_.WallNow())};
  runtime::Context c = ctx.WithTimeout(kReportTimeout);
  auto r = co_await Do(c, settings_->Get().server_url, "POST", "/v1/report", json::EncodeCompact(body), true,
                       kReportErrorBytes);
  if (!r) co_return r.error();
  if (r->status == 204) co_return Ok();
  std::string code;
  if (auto e = json::Decode<ErrorReply>(r->body, kReportErrorBytes)) code = e->error;
  std::string detail = "HTTP " + std::to_string(r->status) + (code.empty() ? "" : " " + code);
  // The order matters: a 429 is the report limit whatever its code. A 404 without a code, or a
  // 405, means that the relay takes no reports, while a 404 with a code falls through to
  // report_refused.
  if (r->status == 429) co_return Error("report_limit", detail);
  if (r->status == 400 && code == "target_unknown") co_return Error("report_target_unknown", detail);
  if ((r->status == 404 && code.empty()) || r->status == 405) co_return Error("report_unsupported", detail);
  co_return Error("report_refused", detail);
}

asio::awaitable<Status> RelayHttp::UnregisterDevice(const runtime::Context& ctx, std::string server_url) {
  runtime::Context c = ctx.WithTimeout(kShortCallTimeout);
  auto r = co_await Do(c, server_url, "DELETE", "/v1/device", std::nullopt, true, 0);
  if (!r) co_return r.error();
  // A 404 counts as done, since a device that the relay does not know needs no removal; repeating
  // the call does no harm. The stored flag is left to the caller.
  if (r->status == 204 || r->status == 404) co_return Ok();
  co_return Error("unregister_refused", "HTTP " + std::to_string(r->status));
}

asio::awaitable<Status> UnregisterFromRelay(const runtime::Context& ctx, const std::string& data_dir,
                                            std::string_view trust_pem) {
  protocol::IdentitySeeds seeds;
  // Has three outcomes: an error, false for no identity file, and true with seeds filled. Without
  // an identity there is nothing to remove, so the second is a success.
  auto found = readJSONFile(data_dir + "/" + kIdentityFile, seeds);
  if (!found) co_return found.error();
  if (!*found) co_return Ok();
  auto identity = protocol::IdentityFromSeeds(seeds.sign, seeds.kx);
  if (!identity) co_return identity.error();
  auto settings = NewSettingsStore(data_dir + "/" + kSettingsFile);
  if (auto st = settings->Init(); !st.ok()) co_return st.error();
  Settings s = settings->Get();
  // Returns before any TLS set-up when the device is not registered.
  if (!s.registered) co_return Ok();
  auto tls = NewRelayTls(trust_pem);
  if (!tls) co_return tls.error();
  auto http = std::make_unique<RelayHttp>(std::move(*identity), settings, ctx.clock(), std::move(*tls));
  if (auto st = co_await http->UnregisterDevice(ctx, s.server_url); !st.ok()) co_return st.error();
  // Cleared only after the relay has agreed, so after a failure the flag still stands and the
  // removal can be tried again.
  co_return settings->SetRegistered(false);
}

}  // namespace vumo::app::net
