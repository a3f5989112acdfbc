// The nearby routes: thin steps onto the nearby service; what a session
// does reaches the page through the state record's "nearby".

#include <string>
#include <vector>

#include "runtime/executor.hpp"
#include "ui/server.hpp"
#include "ui/upload_body.hpp"

namespace vumo::ui {

namespace asio = boost::asio;

namespace {

// The page renews a visibility lease this often at least.
constexpr runtime::Duration kNearbyLease = std::chrono::seconds(15);

struct NearbyReceiveRequest {
  bool on = false;
};
VUMO_JSON_FIELDS(NearbyReceiveRequest, json::F("on", &R::on))

struct NearbyLinkRequest {
  std::string id;
};
VUMO_JSON_FIELDS(NearbyLinkRequest, json::F("id", &R::id))

struct NearbyAnswerRequest {
  bool accept = false;
};
VUMO_JSON_FIELDS(NearbyAnswerRequest, json::F("accept", &R::accept))

struct NearbyConfirmRequest {
  bool same = false;
};
VUMO_JSON_FIELDS(NearbyConfirmRequest, json::F("same", &R::same))

struct NearbySendRequest {
  // Keys a request leaves out keep these defaults, so a body with just an id is accepted and
  // reaches the service with no files.
  std::string id;
  std::vector<std::string> paths;
  std::vector<std::string> tokens;
  std::string stage;
};
VUMO_JSON_FIELDS(NearbySendRequest, json::F("id", &R::id), json::F("paths", &R::paths),
                 json::F("tokens", &R::tokens), json::F("stage", &R::stage))

}  // namespace

// Folds the query into two lease names: exactly "send" gives "send", while a missing or different
// value, such as for=other, gives "screen". Visible and hidden both go through here, so a lease is
// dropped under the name it was taken with.
std::string Server::nearbyLease(const Request& req) {
  return req.queryValue("for") == "send" ? "send" : "screen";
}

asio::awaitable<Response> Server::handleNearbyVisible(Request& req) {
  config_.app->nearby().Visible(nearbyLease(req), kNearbyLease);
  co_return NoContent();
}

asio::awaitable<Response> Server::handleNearbyHidden(Request& req) {
  config_.app->nearby().Hidden(nearbyLease(req));
  co_return NoContent();
}

asio::awaitable<Response> Server::handleNearbyReceive(Request& req) {
  NearbyReceiveRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  config_.app->nearby().SetReceiving(body.on);
  co_return NoContent();
}

asio::awaitable<Response> Server::handleNearbyLink(Request& req) {
  NearbyLinkRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  // A refusal comes back as a status whose code is handed to the page unchanged in a 400, for
  // instance nearby_busy.
  Status st = config_.app->nearby().Link(body.id);
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handleNearbyAnswer(Request& req) {
  NearbyAnswerRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  config_.app->nearby().Answer(body.accept);
  co_return NoContent();
}

asio::awaitable<Response> Server::handleNearbyConfirm(Request& req) {
  NearbyConfirmRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  config_.app->nearby().Confirm(body.same);
  co_return NoContent();
}

asio::awaitable<Response> Server::handleNearbyCancel(Request&) {
  config_.app->nearby().Cancel();
  co_return NoContent();
}

asio::awaitable<Response> Server::handleNearbySend(Request& req) {
  NearbySendRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  // Yields either a ready Response, such as 404 stage_unknown, or the list to send: the request's
  // own paths followed by the staged ones. The refusal has to be returned before the list is read,
  // since std::get would throw on the other alternative.
  auto chosen = chosenPaths(std::move(body.paths), body.stage);
  if (auto* refused = std::get_if<Response>(&chosen)) co_return std::move(*refused);
  // Examining the files blocks on the disk.
  const std::vector<std::string>& paths = std::get<0>(chosen);
  // The lambda borrows body and paths by reference. Both live in this coroutine's frame, which
  // stays in place while the co_await is pending, so they are valid for as long as the worker runs
  // Send.
  Status st = co_await runtime::OffLoad(
      config_.app->workers(), [&] { return config_.app->nearby().Send(body.id, paths, body.tokens); });
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handleNearbyUpload(Request& req) {
  // The request body is the file's raw bytes, so it is not passed to Decode. Spool pulls it
  // through this reader piece by piece, and the name has to travel in the query instead.
  UploadBody body(*req.body, req.ctx);
  const std::string name = req.queryValue("name");
  Result<std::string> token = co_await config_.app->nearby().Spool(name, body);
  if (!token.ok()) co_return ErrorResponse(400, token.error().code());
  // The token stands for the spooled file; the page hands it back in the "tokens" of a later send.
  co_return JSONResponse(200, json::Value{{"token", *token}});
}

}  // namespace vumo::ui
