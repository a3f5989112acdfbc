/*
 * Splits a ws or wss URL into host, port, request target and Host header value, then hands the
 * parts to the plain or the TLS dialler. A URL that breaks a rule yields "ws_url_invalid", which
 * DialWebSocket returns in its result without dialling.
 */
#include "runtime/ws_dial.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cctype>
#include <charconv>

namespace vumo::runtime {

namespace {

Error Invalid(std::string_view why) { return Error("ws_url_invalid", std::string(why)); }

bool ValidHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Result<WsUrl> ParseWsUrl(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return Invalid("scheme is not ws or wss");
  }
  // The fragment goes first, so that a slash or question mark inside it is not taken for the start
  // of the target.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t end = rest.find_first_of("/?");
  // With neither character present, end is npos and the whole rest is the authority.
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return Invalid("user information is not allowed");

  std::string_view host, port;
  // The brackets keep the address's own colons apart from the port's: "[::1]:9" gives host "::1"
  // and port "9".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Invalid("junk after IPv6 literal");
      port = after.substr(1);
    }
    if (host.empty()) return Invalid("empty host");
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return Invalid("bad IPv6 literal");
    }
  } else {
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return Invalid("empty host");
    for (char c : host) {
      if (!ValidHostChar(c)) return Invalid("bad character in host");
    }
  }

  std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = default_port;
  // The second test catches a colon with nothing after it, as in "h:", which would otherwise pass
  // as the default port.
  if (!port.empty() || authority.ends_with(':')) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // Parsing into a wider type lets 65536 be seen as out of range instead of wrapping to 0;
    // comparing p with the end refuses trailing text such as "80x".
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return Invalid("bad port");
    }
    out.port = static_cast<std::uint16_t>(v);
  }
  out.host = std::string(host);
  // Only a bracketed literal can contain a colon here, because ValidHostChar refuses it elsewhere.
  bool v6 = out.host.find(':') != std::string::npos;
  out.host_header = v6 ? "[" + out.host + "]" : out.host;
  if (out.port != default_port) out.host_header += ":" + std::to_string(out.port);
  out.target = target.empty() ? "/" : std::string(target);
  // "?q=1" becomes "/?q=1", since a request target must start with a slash.
  if (out.target[0] == '?') out.target = "/" + out.target;
  // A space or line break would otherwise break up the HTTP request line.
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Invalid("bad character in path");
  }
  return out;
}

namespace ws_detail {
boost::asio::awaitable<WsDialResult> DialPlain(const Context& ctx, WsUrl url, WsClientOptions options);
boost::asio::awaitable<WsDialResult> DialTls(const Context& ctx, WsUrl url, WsClientOptions options);
}  // namespace ws_detail

boost::asio::awaitable<WsDialResult> DialWebSocket(const Context& ctx, std::string_view url_text,
                                                   WsClientOptions options) {
  auto url = ParseWsUrl(url_text);
  if (!url.ok()) {
    WsDialResult out;
    out.error = url.error();
    co_return out;
  }
  if (url->tls) co_return co_await ws_detail::DialTls(ctx, std::move(*url), std::move(options));
  co_return co_await ws_detail::DialPlain(ctx, std::move(*url), std::move(options));
}

}  // namespace vumo::runtime
