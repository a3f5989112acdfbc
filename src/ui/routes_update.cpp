// The self-updater's routes: starting the offered update and asking for a
// check now.

#include "ui/server.hpp"

namespace vumo::ui {

namespace asio = boost::asio;

asio::awaitable<Response> Server::handleUpdate(Request&) {
  if (!config_.update_start) co_return ErrorResponse(409, "update_unavailable");
  Status st = config_.update_start();
  if (!st.ok()) co_return ErrorResponse(409, st.error().code());
  auto build = [this] { return stateText(); };
  std::string text = co_await runtime::OffLoad(config_.app->workers(), build);
  co_return JSONTextResponse(202, std::move(text));
}

asio::awaitable<Response> Server::handleUpdateCheck(Request&) {
  if (config_.update_poke) config_.update_poke();
  co_return NoContent();
}

}  // namespace vumo::ui
