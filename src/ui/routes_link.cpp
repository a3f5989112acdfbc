// The routes that link devices and keep them: the device book's actions,
// code pairing, invitations, the family and the relay connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/invites/enroll.hpp"
#include "app/net/relay_reason.hpp"
#include "base/utf8.hpp"
#include "runtime/executor.hpp"
#include "ui/server.hpp"

namespace vumo::ui {

namespace asio = boost::asio;

namespace {

struct RenameRequest {
  std::string name;
};
VUMO_JSON_FIELDS(RenameRequest, json::F("name", &R::name))

// The switches must be given: an absent or null value is no answer.
struct ReceiveRequest {
  std::optional<bool> allow;
};
VUMO_JSON_FIELDS(ReceiveRequest, json::F("allow", &R::allow))

struct ClipboardRequest {
  std::optional<bool> enabled;
};
VUMO_JSON_FIELDS(ClipboardRequest, json::F("enabled", &R::enabled))

struct ReportRequest {
  std::string reason;
  std::string text;
  bool forget = false;
};
VUMO_JSON_FIELDS(ReportRequest, json::F("reason", &R::reason), json::F("text", &R::text),
                 json::F("forget", &R::forget))

struct PairJoinRequest {
  std::string code;
};
VUMO_JSON_FIELDS(PairJoinRequest, json::F("code", &R::code))

struct InviteRequest {
  std::int64_t ttl_hours = 0;
};
VUMO_JSON_FIELDS(InviteRequest, json::F("ttl_hours", &R::ttl_hours))

struct InviteAcceptRequest {
  std::string code;
};
VUMO_JSON_FIELDS(InviteAcceptRequest, json::F("code", &R::code))

// The longest an invitation may live, in hours (30 days).
constexpr std::int64_t kInviteMaxHours = 720;

// The status of a report the relay did not take: the reason and the text
// are the user's to mend, the limit is the relay's, anything else is the
// relay's failure.
int ReportStatus(const std::string& code) {
  if (code == "report_reason_invalid" || code == "report_text_too_long") return 400;
  if (code == "report_limit") return 429;
  return 502;
}

// A lifetime in whole hours. One outside 0 to 720 stays outside (as 721 or
// -1 hours) so that the invitation store refuses it in its own order, without
// ever overflowing a duration.
runtime::Duration InviteLifetime(std::int64_t hours) {
  if (hours > kInviteMaxHours) hours = kInviteMaxHours + 1;
  if (hours < 0) hours = -1;
  return std::chrono::hours(hours);
}

// The status of a family operation's refusal.
int FamilyStatus(const std::string& code) {
  if (code == "family_none" || code == "family_member_unknown") return 404;
  if (code == "family_exists" || code == "family_full") return 409;
  return 400;
}

// A device-book change run on the worker pool: 400 with its code when it
// fails, else 204; `changed` tells the page when the change is one the book
// does not announce itself. The operation captures by reference only (g++ 12
// may destroy a by-value argument of a coroutine twice).
template <class Op>
asio::awaitable<Response> BookChange(app::App& a, Op op, bool changed) {
  Status st = co_await runtime::OffLoad(a.workers(), op);
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  if (changed) a.bus().Changed();
  co_return NoContent();
}

}  // namespace

asio::awaitable<Response> Server::handleVumoRename(Request& req) {
  RenameRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  const std::string id = req.param("id");
  app::App& a = *config_.app;
  co_return co_await BookChange(
      a, [&] { return a.vumos().Rename(id, body.name); }, true);
}

asio::awaitable<Response> Server::handleVumoReceive(Request& req) {
  ReceiveRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  if (!body.allow) co_return ErrorResponse(400, "invalid_request");
  const std::string id = req.param("id");
  const bool allow = *body.allow;
  app::App& a = *config_.app;
  co_return co_await BookChange(
      a, [&] { return a.vumos().SetReceive(id, allow); }, true);
}

asio::awaitable<Response> Server::handleVumoForget(Request& req) {
  Status st = co_await config_.app->ForgetVumo(req.param("id"));
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handleVumoApprove(Request& req) {
  const std::string id = req.param("id");
  app::App& a = *config_.app;
  co_return co_await BookChange(
      a, [&] { return a.ApproveVumo(id); }, false);
}

asio::awaitable<Response> Server::handleVumoAck(Request& req) {
  const std::string id = req.param("id");
  app::App& a = *config_.app;
  co_return co_await BookChange(
      a, [&] { return a.vumos().Acknowledge(id); }, true);
}

asio::awaitable<Response> Server::handleVumoClipboard(Request& req) {
  ClipboardRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  if (!body.enabled) co_return ErrorResponse(400, "invalid_request");
  const std::string id = req.param("id");
  const bool on = *body.enabled;
  app::App& a = *config_.app;
  co_return co_await BookChange(
      a, [&] { return a.SetVumoClipboard(id, on); }, false);
}

asio::awaitable<Response> Server::handleVumoReport(Request& req) {
  ReportRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  const std::string id = req.param("id");
  app::App& a = *config_.app;
  if (!a.vumos().Known(id)) co_return ErrorResponse(404, "vumo_unknown");
  Status sent = co_await a.relay().ReportDevice(req.ctx, id, body.reason, body.text);
  if (!sent.ok()) {
    const std::string code = sent.error().code();
    config_.log->Warn("failed to report device", {{"error", code}});
    co_return ErrorResponse(ReportStatus(code), code);
  }
  config_.log->Info("device reported to the relay", {{"reason", body.reason}, {"forgotten", body.forget}});
  if (body.forget) {
    // The report stays sent whatever forgetting answers.
    Status gone = co_await a.ForgetVumo(id);
    if (!gone.ok()) co_return ErrorResponse(400, gone.error().code());
  }
  co_return NoContent();
}

asio::awaitable<Response> Server::handlePairStart(Request& req) {
  Status st = co_await config_.app->pairing().Start(req.ctx);
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handlePairJoin(Request& req) {
  PairJoinRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  Status st = co_await config_.app->pairing().Join(req.ctx, std::move(body.code));
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handlePairCancel(Request&) {
  config_.app->pairing().Cancel();
  co_return NoContent();
}

asio::awaitable<Response> Server::handleInviteCreate(Request& req) {
  InviteRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  Result<app::InviteView> made =
      co_await config_.app->invites().Create(req.ctx, InviteLifetime(body.ttl_hours));
  if (!made.ok()) co_return ErrorResponse(400, made.error().code());
  co_return JSONResponse(200, json::ToJson(*made));
}

asio::awaitable<Response> Server::handleInviteAccept(Request& req) {
  InviteAcceptRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  std::string code(utf8::TrimSpace(body.code));
  app::App& a = *config_.app;
  Status st = co_await app::invites::AcceptInvite(a, req.ctx, std::move(code));
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  a.bus().Changed();
  co_return stateResponse();
}

asio::awaitable<Response> Server::handleInviteRevoke(Request& req) {
  Status st = co_await config_.app->invites().Revoke(req.ctx, req.param("id"));
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

Response Server::familyReply(const Status& st) {
  if (!st.ok()) return ErrorResponse(FamilyStatus(st.error().code()), st.error().code());
  config_.app->bus().Changed();
  return JSONResponse(200, json::ToJson(config_.app->family().View()));
}

asio::awaitable<Response> Server::handleFamilyCreate(Request&) {
  app::App& a = *config_.app;
  // Makes a folder and writes the family file.
  Status st = co_await runtime::OffLoad(a.workers(), [&] { return a.family().Create(); });
  co_return familyReply(st);
}

asio::awaitable<Response> Server::handleFamilyDisband(Request& req) {
  Status st = co_await config_.app->family().Disband(req.ctx);
  co_return familyReply(st);
}

asio::awaitable<Response> Server::handleFamilyInvite(Request& req) {
  InviteRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  Result<app::InviteView> made =
      co_await config_.app->family().CreateInvite(req.ctx, InviteLifetime(body.ttl_hours));
  co_return familyReply(made.ok() ? Ok() : Status(made.error()));
}

asio::awaitable<Response> Server::handleFamilyRemove(Request& req) {
  Status st = co_await config_.app->family().Remove(req.param("id"));
  co_return familyReply(st);
}

asio::awaitable<Response> Server::handleReconnect(Request&) {
  config_.app->relay().Reconnect();
  // "Retry now" also means the enrolment of a device not registered yet.
  app::invites::RetryEnrollNow(*config_.app, false);
  co_return NoContent();
}

asio::awaitable<Response> Server::handleUnregister(Request& req) {
  app::App& a = *config_.app;
  Status st = co_await a.relay().Unregister(req.ctx);
  if (!st.ok()) {
    config_.log->Warn("failed to unregister from relay", {{"error", st.error().code()}});
    co_return ErrorResponse(502, st.error().code());
  }
  config_.log->Info("device unregistered from relay");
  a.bus().Changed();
  co_return stateResponse();
}

asio::awaitable<Response> Server::handleRelayInfo(Request& req) {
  app::App& a = *config_.app;
  const std::string url = a.settings().Get().server_url;
  Result<protocol::RelayInfo> info = co_await a.relay().Info(req.ctx, url);
  if (!info.ok()) {
    // With the reason, the page can say why (the settings check a new
    // address this way).
    json::Value body{{"error", info.error().code()}};
    if (std::string why = app::net::RelayFailureReason(info.error()); !why.empty()) body["reason"] = why;
    co_return JSONResponse(502, body);
  }
  co_return JSONResponse(200, json::ToJson(*info));
}

asio::awaitable<Response> Server::handleRelayLimits(Request& req) {
  app::App& a = *config_.app;
  // Only a device online at its relay has limits worth asking for.
  if (a.relay().Status().word != "online") co_return NoContent();
  const std::string url = a.settings().Get().server_url;
  std::optional<protocol::DeviceLimits> limits = co_await a.relay().Limits(req.ctx, url);
  if (!limits) co_return NoContent();
  co_return JSONResponse(200, json::ToJson(*limits));
}

}  // namespace vumo::ui
