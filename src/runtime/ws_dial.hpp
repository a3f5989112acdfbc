#pragma once
// Dialling a WebSocket by URL ("ws://" or "wss://"), with extra request
// headers (such as Authorization). A refused upgrade keeps the HTTP status
// and body of the answer, where the relay puts its {"error": code}.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "runtime/context.hpp"
#include "runtime/ws_conn.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vumo::runtime {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WsClientOptions {
  Headers headers;  // sent with the upgrade request
  std::size_t read_limit = kDefaultReadLimit;
  // For wss: the TLS client context. Null means the system's trusted roots.
  // The peer's certificate chain and host name are always checked.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// Largest part of a refused upgrade's body that is kept.
inline constexpr std::size_t kMaxRefusalBody = 64 * 1024;

struct WsDialResult {
  WsConnPtr conn;              // set on success
  std::optional<Error> error;  // set on failure:
                               //   "ws_url_invalid", "ws_dial_failed" (resolve, connect,
                               //   TLS or handshake I/O; the detail says which),
                               //   "ws_handshake_refused" (an HTTP answer other than 101),
                               //   or the context's cause
  unsigned http_status = 0;    // the refused upgrade's HTTP status, 0 when none came
  std::string http_body;       // and its body (at most kMaxRefusalBody bytes)
  bool ok() const { return conn != nullptr; }
};

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string target;       // path and query, "/" at least
  std::string host_header;  // host, with ":port" when not the scheme's default
};

// "ws://host[:port][/path][?query]" or "wss://…"; an IPv6 host in brackets.
// A fragment is dropped. Fails with "ws_url_invalid".
Result<WsUrl> ParseWsUrl(std::string_view url);

// Resolves, connects (every resolved address in turn), runs TLS for wss and
// the WebSocket handshake. The context bounds the whole dial.
boost::asio::awaitable<WsDialResult> DialWebSocket(const Context& ctx, std::string_view url,
                                                   WsClientOptions options = {});

}  // namespace vumo::runtime
