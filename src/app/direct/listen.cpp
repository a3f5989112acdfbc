/*
 * Chooses the direct ports, opens the listening sockets and admits connections up to a cap. The
 * first listener has to be bound before secondDirectPort is asked, because the answer depends on
 * the port it really got. An acceptor goes into a LimitedListener, whose Accept pairs each socket
 * with a place in a shared ConnLimit; the life of that place decides how long the connection
 * counts.
 */
#include "app/direct/listen.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/asio_ops.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;
using boost::system::error_code;

int directPortSetting(std::int64_t setting, const char* env) {
  if (env && *env) {
    std::string_view text(env);
    // from_chars takes a minus but no plus, so the plus is removed by hand: "+12345" gives 12345,
    // while "+-1" must not turn into -1.
    const bool plus = text.front() == '+';
    if (plus) text.remove_prefix(1);
    // A whole decimal number, with at most one sign: no space, no "+-1".
    if (!text.empty() && !(plus && (text.front() == '-' || text.front() == '+'))) {
      long long v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The end check refuses "12a", of which from_chars reads just 12; a number too large for
      // long long is reported in ec.
      if (ec == std::errc() && end == text.data() + text.size() && v >= kDirectOff && v <= 65535) {
        return static_cast<int>(v);
      }
    }
  }
  // An out-of-range setting means a free port, not off: 70000 gives 0.
  if (setting < kDirectOff || setting > 65535) return 0;
  return static_cast<int>(setting);
}

int secondDirectPort(int configured, int first_actual) {
  // Configured 40000 gives 40001 even when the first listener moved to 51000, but 0 when it landed
  // on 40001.
  if (configured >= 1 && configured <= 65534 && first_actual != configured + 1) return configured + 1;
  return 0;
}

namespace {

Status SetInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
    return Error("socket_option_failed", std::string(what) + ": " + std::strerror(errno));
  }
  return Ok();
}

Error Failed(const char* step, const error_code& ec) {
  return Error("listen_failed", std::string(step) + ": " + ec.message());
}

}  // namespace

// An idle peer that stops answering is given up after about 15 + 4 * 5 = 35 s. The first failing
// option ends the sequence and leaves the earlier ones set.
Status setDirectKeepAlive(int fd) {
  VUMO_TRY_STATUS(SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"));
  VUMO_TRY_STATUS(SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSecs, "TCP_KEEPIDLE"));
  VUMO_TRY_STATUS(SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSecs, "TCP_KEEPINTVL"));
  return SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "TCP_KEEPCNT");
}

Status directPunchControl(int fd) {
  VUMO_TRY_STATUS(SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"));
  return SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT");
}

Result<asio::ip::tcp::acceptor> listenTcp(const asio::any_io_executor& ex, int port) {
  if (port < 0 || port > 65535) return Error("listen_failed", "port out of range");
  asio::ip::tcp::acceptor a(ex);
  error_code ec;
  bool v6 = true;
  a.open(asio::ip::tcp::v6(), ec);
  if (ec) {
    // No IPv6 on this machine: IPv4 alone.
    v6 = false;
    ec.clear();
    a.open(asio::ip::tcp::v4(), ec);
    if (ec) return Failed("socket", ec);
  }
  if (v6) {
    // Set before bind, since it cannot be changed afterwards. IPv4 peers then appear as mapped
    // addresses such as ::ffff:192.168.1.20.
    a.set_option(asio::ip::v6_only(false), ec);
    if (ec) return Failed("dual stack", ec);
  }
  VUMO_TRY_STATUS(directPunchControl(a.native_handle()));
  VUMO_TRY_STATUS(setDirectKeepAlive(a.native_handle()));
  const auto any =
      v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  a.bind(asio::ip::tcp::endpoint(any, static_cast<unsigned short>(port)), ec);
  if (ec) return Failed("bind", ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failed("listen", ec);
  return a;
}

Result<asio::ip::tcp::acceptor> listenDirect(const asio::any_io_executor& ex, int port, applog::Logger& log) {
  auto a = listenTcp(ex, port);
  // A failure of whatever kind leads to port 0, even the range error for kDirectOff, so off must
  // be handled before this call. A failure at port 0 itself is final.
  if (a || port == 0) return a;
  log.Info("direct port busy, picking another", {{"port", port}, {"error", a.error()}});
  return listenTcp(ex, 0);
}

std::shared_ptr<void> ConnLimit::Take(const std::shared_ptr<ConnLimit>& limit) {
  // Adding first and undoing on refusal keeps two callers from both taking the last place; open()
  // can read above the capacity for a moment.
  if (limit->open_.fetch_add(1) >= limit->capacity_) {
    limit->open_.fetch_sub(1);
    return nullptr;
  }
  limit->admitted_.fetch_add(1);
  // The pointer is only a token and frees no memory; its deleter shares ownership of the limit, so
  // the count can outlive the listener.
  return std::shared_ptr<void>(static_cast<void*>(limit.get()),
                               [limit](void*) { limit->open_.fetch_sub(1); });
}

LimitedListener::LimitedListener(asio::ip::tcp::acceptor acceptor, std::size_t capacity)
    : acceptor_(std::move(acceptor)), limit_(std::make_shared<ConnLimit>(capacity)) {
  error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (!ec) port_ = ep.port();
}

asio::awaitable<Result<DirectConn>> LimitedListener::Accept(const runtime::Context& ctx) {
  for (;;) {
    asio::ip::tcp::socket socket(acceptor_.get_executor());
    auto [ec] = co_await runtime::AwaitOp(ctx, [&](auto tok) { return acceptor_.async_accept(socket, tok); });
    if (ec) {
      if (ctx.Cancelled()) co_return *ctx.Cause();
      co_return Error("accept_failed", ec.message());
    }
    // When full, the connection is accepted and then closed, so it does not linger in the backlog.
    std::shared_ptr<void> slot = ConnLimit::Take(limit_);
    if (!slot) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    (void)setDirectKeepAlive(socket.native_handle());
    co_return DirectConn{std::move(socket), std::move(slot)};
  }
}

// Ends a pending Accept with an error; port() keeps its value.
void LimitedListener::Close() {
  error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace vumo::app::direct
