#pragma once
// The small HTTP client of the relay calls: one request over a fresh
// connection (plain or TLS, see relay_tls.hpp), an answer whose body is read
// up to a cap, and the context bounding everything (its deadline is the
// call's time-out).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "runtime/context.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vumo::app::net {

// Which addresses a connection may use. kAny tries every resolved address
// in turn; kTcp4 and kTcp6 dial only that family, whatever the host.
enum class IpNetwork { kAny, kTcp4, kTcp6 };

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;     // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with "Content-Type: application/json"
  std::size_t max_body = 0;         // bytes of the answer's body kept; the rest is not read
  IpNetwork network = IpNetwork::kAny;
  // When set, the body of an answer with status 200 is handed to the sink
  // piece by piece as it comes instead of being kept, and must end whole
  // within max_body bytes: a longer one is "body_too_large", one cut short
  // "relay_unreachable", and a sink's error ends the call with that error.
  // The body of an answer with any other status is not read.
  std::function<boost::asio::awaitable<Status>(std::string_view)> sink;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;  // at most max_body bytes; empty when a sink took it
};

// Sends the request and reads the answer. Errors: "server_url_invalid"
// when the URL cannot make a request (see ParseEndpoint), "relay_unreachable"
// for every transport failure (name lookup, connection, TLS, time-out, a
// malformed answer), with the reason as detail. The connection is closed
// before returning.
boost::asio::awaitable<Result<HttpAnswer>> HttpDo(const runtime::Context& ctx,
                                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                                  HttpRequest req);

}  // namespace vumo::app::net
