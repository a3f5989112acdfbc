#pragma once
// Pieces shared by the relay's server files: the relay's state, the worker
// hand-off and the HTTP helpers. Not part of the library's interface.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "applog/log.hpp"
#include "relay/address_limits.hpp"
#include "relay/auth.hpp"
#include "relay/hub.hpp"
#include "relay/io_pool.hpp"
#include "relay/observe.hpp"
#include "relay/pipes.hpp"
#include "relay/store.hpp"
#include "relay/usage.hpp"
#include "relay/wire.hpp"

namespace vumo::relay::server {

namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline constexpr std::size_t kMaxBody = 64 * 1024;
inline constexpr auto kHttpTimeout = std::chrono::seconds(30);
std::int64_t NowSeconds();
// An address in text form, IPv4-mapped IPv6 shown as IPv4, without a zone.
std::string AddressText(const tcp::endpoint& ep);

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

class Relay {
 public:
  Relay(const Config& c, std::unique_ptr<Store> store, applog::Logger& log)
      : config(c),
        store(std::move(store)),
        log(log),
        usage(c.quota_bytes, c.quota_period == "month"),
        limits(c),
        hub(config, observer, log),
        pipes(config, usage, observer, log),
        workers(2) {}

  const Config& config;
  std::unique_ptr<Store> store;
  applog::Logger& log;
  Observer observer;
  Usage usage;
  AddressLimits limits;
  Hub hub;
  Pipes pipes;
  asio::thread_pool workers;
  std::optional<ssl::context> tls;
  IoPool* io = nullptr;  // the I/O threads, set once they exist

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

Response ErrorResponse(const Request& req, http::status status, const std::string& code);
Response EmptyResponse(const Request& req, http::status status);
// The refusal {"error": code} with the status that code travels with.
Response Refuse(const Request& req, const Error& e);

// Every HTTP call that is not a WebSocket upgrade or an update file.
asio::awaitable<Response> HandleHttp(Relay& relay, const Request& req, const std::string& remote);

// One accepted connection, plain or TLS, until it ends; it holds its
// address's slot for as long.
asio::awaitable<void> ServePlain(Relay& relay, tcp::socket socket, std::string remote, ConnectionSlot slot);
asio::awaitable<void> ServeTls(Relay& relay, tcp::socket socket, std::string remote, ConnectionSlot slot);

}  // namespace vumo::relay::server
