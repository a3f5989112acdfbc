// The routes of one-time transfers: each passes the user's step to the
// one-time service and answers at once; the session's progress reaches the
// page through the state record's "once".

#include <string>
#include <utility>
#include <vector>

#include "ui/server.hpp"

namespace vumo::ui {

namespace asio = boost::asio;

namespace {

// A send may name files by path, by token or by stage, and a field left out stays empty.
struct OnceSendRequest {
  std::vector<std::string> paths;
  std::vector<std::string> tokens;
  std::string stage;
};
VUMO_JSON_FIELDS(OnceSendRequest, json::F("paths", &R::paths, json::kOmitEmpty),
                 json::F("tokens", &R::tokens, json::kOmitEmpty),
                 json::F("stage", &R::stage, json::kOmitEmpty))

struct OnceReceiveRequest {
  std::string code;
};
VUMO_JSON_FIELDS(OnceReceiveRequest, json::F("code", &R::code))

struct OnceAnswerRequest {
  bool accept = false;
};
VUMO_JSON_FIELDS(OnceAnswerRequest, json::F("accept", &R::accept))

}  // namespace

asio::awaitable<Response> Server::handleOnceSend(Request& req) {
  OnceSendRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  auto chosen = chosenPaths(std::move(body.paths), body.stage);
  // An unknown stage ends the request here, before the service is asked, so its 404 wins over
  // refusals of the service such as not_registered.
  if (auto* refused = std::get_if<Response>(&chosen)) co_return std::move(*refused);
  Status st = config_.app->once().Send(std::get<std::vector<std::string>>(chosen), body.tokens);
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handleOnceReceive(Request& req) {
  OnceReceiveRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  // The code is passed on as typed. The service checks its form and answers with codes such as
  // once_code_invalid or once_code_typo, which go out in a 400.
  Status st = config_.app->once().Receive(body.code);
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handleOnceAnswer(Request& req) {
  OnceAnswerRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  // Answer reports nothing back, so the page gets 204 even when no session is waiting for an
  // answer.
  config_.app->once().Answer(body.accept);
  co_return NoContent();
}

asio::awaitable<Response> Server::handleOnceLink(Request&) {
  config_.app->once().Link();
  co_return NoContent();
}

asio::awaitable<Response> Server::handleOnceCancel(Request&) {
  // Cancel is awaited, unlike the other steps, so the 204 goes out after the service has finished
  // cancelling.
  co_await config_.app->once().Cancel();
  co_return NoContent();
}

}  // namespace vumo::ui
