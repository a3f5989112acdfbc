#pragma once
// The local web server: HTTP/1.1 on the listener that start-up opened, one
// task per connection, the routes of the local API behind the token check.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/core/app.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "ui/http.hpp"
#include "ui/stages.hpp"

namespace vumo::ui {

// Request headers must have arrived this long after the connection opened
// or the previous answer was written.
inline constexpr runtime::Duration kHeaderTimeout = std::chrono::seconds(10);
// At shutdown, requests in progress get this long to finish.
inline constexpr runtime::Duration kShutdownGrace = std::chrono::seconds(2);
// The quit route answers first and stops the program this long afterwards.
inline constexpr runtime::Duration kQuitDelay = std::chrono::milliseconds(200);

inline constexpr const char* kTokenHeader = "X-Vumo-Token";

struct ServerConfig {
  std::shared_ptr<app::App> app;
  std::string token;  // the UI token, also in "ui.json"
  std::string version;
  std::shared_ptr<applog::Logger> log;
  // Cancels the program's context.
  std::function<void()> quit;
  // The address written to "ui.json", which the page is opened on.
  std::string addr;
  runtime::Clock* clock = &runtime::Clock::System();
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerConfig config);

  // Serves the API on the listener until ctx ends; then stops accepting,
  // closes idle connections, gives requests in progress kShutdownGrace and
  // closes what is left. Ok after such a shutdown, else the listener's error.
  boost::asio::awaitable<Status> Serve(runtime::Context ctx, boost::asio::ip::tcp::acceptor listener);

  // Runs one request through the chain: the router, then the token check of
  // the guarded routes.
  boost::asio::awaitable<Response> Handle(Request& req);

  // Whether the request carries the UI token; the comparison takes the same
  // time wherever the values differ.
  bool authorized(const Request& req) const;

  // Shows the interface: the default browser on "http://" + addr + "/?t=" +
  // token, with "&" + query appended when the query is not empty. A failure
  // is logged.
  void OpenBrowser(const std::string& query);

  Stages& stages() { return stages_; }
  const ServerConfig& config() const { return config_; }

 private:
  explicit Server(ServerConfig config);
  void Routes();
  Handler Guard(Handler h);

  boost::asio::awaitable<Response> handleState(Request& req);
  boost::asio::awaitable<Response> handleQuit(Request& req);
  boost::asio::awaitable<Response> handleStage(Request& req);
  boost::asio::awaitable<Response> handleFocus(Request& req);
  boost::asio::awaitable<Response> handleStageGet(Request& req);

  struct Conn;
  struct Conns;
  boost::asio::awaitable<void> Session(std::shared_ptr<Conn> conn, runtime::Context ctx,
                                       std::shared_ptr<Conns> conns);

  const ServerConfig config_;
  Stages stages_;
  Router router_;
  boost::asio::any_io_executor executor_;  // where connections and delayed work run
};

}  // namespace vumo::ui
