// The routes of the photo backup that the phone's host application drives
// through the page: the status and settings, the plan, the marks, the
// uploads and a fresh start.

#include <string>
#include <vector>

#include "app/backup/backup.hpp"
#include "runtime/executor.hpp"
#include "ui/server.hpp"
#include "ui/upload_body.hpp"

namespace vumo::ui {

namespace asio = boost::asio;

namespace {

struct PlanRequest {
  app::backup::BackupDevice device;
  std::vector<app::backup::BackupItem> items;
  bool counted = false;
  std::int64_t total = 0;
  std::int64_t todo = 0;
};
VUMO_JSON_FIELDS(PlanRequest, json::F("device", &R::device), json::F("items", &R::items),
                 json::F("counted", &R::counted), json::F("total", &R::total), json::F("todo", &R::todo))

struct MarksRequest {
  std::vector<std::string> keys;
};
VUMO_JSON_FIELDS(MarksRequest, json::F("keys", &R::keys))

// A refusal of the backup, with the status its code calls for.
Response BackupError(const Error& e) {
  const std::string& code = e.code();
  // A code that neither list below names stays a 500, so a new refusal of the backup has to be
  // added here before the page sees it as a 400 or a 502.
  int status = 500;
  if (code == "backup_vumo_invalid" || code == "backup_key_invalid" || code == "backup_disabled" ||
      code == "backup_not_allowed" || code == "backup_albums_invalid" || code == "backup_dest_invalid") {
    status = 400;
  } else if (code == "backup_dest_unreachable" || code == "vumo_no_answer") {
    status = 502;
  }
  return ErrorResponse(status, code);
}

Response Unavailable() { return ErrorResponse(500, "backup_unavailable"); }

}  // namespace

asio::awaitable<Response> Server::handleBackupGet(Request& req) {
  // A null backup is answered with 500 before the body is read, as in each handler here, so a
  // malformed body gets the same answer then.
  auto* backup = app::backup::Of(*config_.app);
  if (!backup) co_return Unavailable();
  co_return JSONResponse(200, json::ToJson(backup->Status(req.ctx)));
}

asio::awaitable<Response> Server::handleBackupUpdate(Request& req) {
  auto* backup = app::backup::Of(*config_.app);
  if (!backup) co_return Unavailable();
  app::backup::BackupSettingsUpdate change;
  if (auto bad = co_await Decode(req, change)) co_return std::move(*bad);
  auto updated = co_await backup->Update(std::move(change));
  if (!updated.ok()) co_return BackupError(updated.error());
  // Told after the error check, so a refused update does not make the page refresh. The status
  // below is read after the update and shows the new settings.
  config_.app->bus().Changed();
  co_return JSONResponse(200, json::ToJson(backup->Status(req.ctx)));
}

asio::awaitable<Response> Server::handleBackupPlan(Request& req) {
  auto* backup = app::backup::Of(*config_.app);
  if (!backup) co_return Unavailable();
  PlanRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  // There is no refusal to map: a plan that cannot go ahead is still a 200 and says why in its
  // state.
  app::backup::BackupPlan plan = co_await backup->PlanCounted(
      req.ctx, std::move(body.device), std::move(body.items), body.counted, body.total, body.todo);
  config_.app->bus().Changed();
  co_return JSONResponse(200, json::ToJson(plan));
}

asio::awaitable<Response> Server::handleBackupMarks(Request& req) {
  auto* backup = app::backup::Of(*config_.app);
  if (!backup) co_return Unavailable();
  MarksRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  json::Value marks = json::Value::object();
  // The answer has just the pairs that Marks returns. It starts as an object, so with none the
  // page gets {"marks":{}} and not null.
  for (const auto& [key, mark] : backup->Marks(body.keys)) marks[key] = mark;
  co_return JSONResponse(200, json::Value{{"marks", std::move(marks)}});
}

asio::awaitable<Response> Server::handleBackupUpload(Request& req) {
  auto* backup = app::backup::Of(*config_.app);
  if (!backup) co_return Unavailable();
  // The upload is handed over as a reader, not decoded as JSON. It lives in this coroutine's
  // frame, which outlasts the awaited Upload that uses it.
  UploadBody body(*req.body, req.ctx);
  auto job = co_await backup->Upload(req.ctx, req.queryValue("key"), req.queryValue("name"), body);
  if (!job.ok()) co_return BackupError(job.error());
  const app::backup::QueueDepthInfo depth = backup->QueueDepth();
  co_return JSONResponse(
      200, json::Value{{"id", job->id}, {"queued", depth.queued}, {"queued_bytes", depth.bytes}});
}

asio::awaitable<Response> Server::handleBackupResend(Request& req) {
  auto* backup = app::backup::Of(*config_.app);
  if (!backup) co_return Unavailable();
  // Resend is a plain blocking call, so it runs on the worker pool. Capturing by reference holds
  // because this coroutine stays suspended until it is done.
  vumo::Status st = co_await runtime::OffLoad(config_.app->workers(), [&] { return backup->Resend(); });
  if (!st.ok()) co_return BackupError(st.error());
  config_.app->bus().Changed();
  co_return JSONResponse(200, json::ToJson(backup->Status(req.ctx)));
}

}  // namespace vumo::ui
