/*
 * Sends one HTTP/1.1 request to a host and port and hands back the answer, blocking the caller
 * meanwhile. SendLocal splits the address, starts Exchange as a coroutine on an event loop of its
 * own and runs that loop until the coroutine ends. Exchange resolves, connects, writes and reads
 * in turn, and stores either the answer or the first failure in an optional that SendLocal owns.
 * When the body is to be discarded, ReadStatusOnly does the reading.
 */
#include "ui/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace vumo::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// With as_tuple a failed operation returns its error code as the first element instead of
// throwing, so each step can report its own name.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error Unreachable(const std::string& what, const beast::error_code& ec) {
  return Error("local_unreachable", what + ": " + ec.message());
}

// Reads a whole answer, keeping only its status: the body passes through a
// small scratch buffer, with no limit on its size.
asio::awaitable<Result<int>> ReadStatusOnly(beast::tcp_stream& stream, beast::flat_buffer& buf) {
  http::response_parser<http::buffer_body> parser;
  // Beast limits the body by default, which would make a long answer fail.
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  if (hec) co_return Unreachable("read", hec);
  char scratch[16 * 1024];
  while (!parser.is_done()) {
    // The parser moves pointer and size on as it fills the buffer, so both are set afresh for each
    // pass.
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    // This means that scratch is full, not that reading failed. A 40 KiB body needs room for 16,
    // 16 and 8 KiB, each part overwriting the last.
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return Unreachable("read", ec);
  }
  co_return static_cast<int>(parser.get().result_int());
}

// Fills `out` with the answer or the failure.
asio::awaitable<void> Exchange(std::string host, std::string port, std::string addr, LocalRequest req,
                               std::optional<Result<LocalResponse>>& out) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // One deadline for the whole exchange: Beast keeps it for every later
  // operation until it is changed.
  stream.expires_after(req.timeout);

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) {
    out.emplace(Unreachable("resolve", rec));
    co_return;
  }
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  if (cec) {
    out.emplace(Unreachable("connect", cec));
    co_return;
  }

  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(req.path);
  msg.version(11);
  // The address goes in as given, since the Host header needs the port and IPv6 brackets that
  // splitting removed.
  msg.set(http::field::host, addr);
  msg.set("X-Vumo-Token", req.token);
  msg.set(http::field::content_type, "application/json");
  msg.set(http::field::connection, "close");
  if (req.body) msg.body() = *req.body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  msg.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, msg, kTuple);
  if (wec) {
    out.emplace(Unreachable("write", wec));
    co_return;
  }

  beast::flat_buffer buf;
  if (req.discard_body) {
    auto status = co_await ReadStatusOnly(stream, buf);
    if (status.ok()) {
      // The answer is already complete, so a failed shutdown does not matter.
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      out.emplace(LocalResponse{*status, {}});
    } else {
      out.emplace(status.error());
    }
    co_return;
  }
  http::response_parser<http::string_body> parser;
  // A longer body ends the read with an error, reported as "local_unreachable" like other read
  // failures.
  parser.body_limit(kMaxLocalResponseBytes);
  auto [rdec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
  if (rdec) {
    out.emplace(Unreachable("read", rdec));
    co_return;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  LocalResponse answer;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body = std::move(parser.get().body());
  out.emplace(std::move(answer));
}

}  // namespace

bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // The last colon separates the port, so an IPv6 address needs brackets: "[::1]:8080" gives "::1"
  // and "8080". "host:" and ":80" are refused, the latter after both outputs were written.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

Result<LocalResponse> SendLocal(const std::string& addr, const LocalRequest& req) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return Error("local_unreachable", "bad address " + addr);
  asio::io_context io;
  std::optional<Result<LocalResponse>> out;
  // An exception that escapes Exchange becomes an error here, unless a result was already stored.
  asio::co_spawn(io, Exchange(host, port, addr, req, out), [&out](std::exception_ptr e) {
    if (e && !out) out.emplace(Error("local_unreachable", "request failed"));
  });
  io.run();
  if (!out) return Error("local_unreachable", "no answer");
  return std::move(*out);
}

}  // namespace vumo::ui
