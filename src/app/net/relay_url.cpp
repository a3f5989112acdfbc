/*
 * Builds relay URLs from the server setting and a path, and splits a finished URL into what a
 * connection needs: host, port, target and Host header. The builders only join text and check
 * nothing; ParseEndpoint does the checking, so a malformed setting shows up as an error there.
 */
#include "app/net/relay_url.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include "app/store/settings.hpp"

namespace vumo::app::net {
namespace {

Error Invalid(std::string why) { return Error("server_url_invalid", std::move(why)); }

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes from 0x80 up pass, so UTF-8 names are accepted; the cast matters where char is signed and
// such bytes are negative.
bool HostNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string TrimTrailingSlashes(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url);
}

std::string WsURL(std::string_view server_url, std::string_view path) {
  std::string base = TrimTrailingSlashes(server_url);
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  } else {
    base = "wss://" + base;
  }
  base += path;
  return base;
}

// Without a "?" the whole path is returned. The result points into the caller's text and must not
// outlive it.
std::string_view SignedPath(std::string_view path) { return path.substr(0, path.find('?')); }

std::string PipePath(std::string_view pipe_id, std::string_view device_id, std::string_view role,
                     bool stream) {
  std::string p = "/v1/pipe/";
  p += pipe_id;
  p += '/';
  p += device_id;
  p += '/';
  p += role;
  if (stream) p += "?kind=stream";
  return p;
}

Result<Endpoint> ParseEndpoint(std::string_view url) {
  // Covers the whole URL, so no line break can reach the host header or the target.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Invalid("space or control character");
  }
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Invalid("no scheme");
  std::string scheme = Lower(url.substr(0, sep));
  Endpoint out;
  if (scheme == "https" || scheme == "wss") {
    out.tls = true;
  } else if (scheme != "http" && scheme != "ws") {
    return Invalid("scheme is not http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  // The fragment goes first, so that a "/" or "?" inside it is not taken for the start of the
  // target.
  rest = rest.substr(0, rest.find('#'));
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return Invalid("user information");

  std::string_view host, port;
  std::optional<std::string> zoned;  // an IPv6 host with its zone, as the resolver takes it
  bool v6 = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid("junk after IPv6 address");
      port = after.substr(1);
      if (port.empty()) return Invalid("empty port");
    }
    // A link-local address may name its interface after "%", written
    // "%25" in a URL; the resolver takes the zone after a plain "%".
    const std::size_t pct = host.find('%');
    // Only the verdict of inet_pton is used; the address stays as it was written.
    std::uint8_t buf[16];
    if (::inet_pton(AF_INET6, std::string(host.substr(0, pct)).c_str(), buf) != 1) {
      return Invalid("invalid IPv6 address");
    }
    if (pct != std::string_view::npos) {
      std::string_view zone = host.substr(pct + 1);
      // "fe80::1%25eth0" becomes "fe80::1%eth0"; an empty zone drops the percent sign as well.
      if (zone.starts_with("25")) zone.remove_prefix(2);
      zoned = std::string(host.substr(0, pct));
      if (!zone.empty()) *zoned += "%" + std::string(zone);
    }
    v6 = true;
  } else {
    // An IPv6 address without brackets does not get through here: "::1" splits at its first colon
    // and leaves an empty host.
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return Invalid("empty port");
    }
    if (host.empty()) return Invalid("no host");
    for (char c : host) {
      if (!HostNameChar(c)) return Invalid("invalid host");
    }
  }
  const std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = default_port;
  if (!port.empty()) {
    unsigned v = 0;
    // The number must fill the whole text, so "80x" fails, as do 0, 65536 and values too large for
    // v.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      return Invalid("invalid port");
    out.port = static_cast<std::uint16_t>(v);
  }
  if (!out.tls && !CleartextAllowed(host)) {
    return Invalid("cleartext only to loopback or private addresses");
  }
  out.host = zoned ? *zoned : std::string(host);
  out.host_header = v6 ? "[" + std::string(host) + "]" : out.host;
  if (out.port != default_port) out.host_header += ":" + std::to_string(out.port);
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

std::string HttpURL(std::string_view server_url, std::string_view path) {
  std::string url = TrimTrailingSlashes(server_url);
  if (url.find("://") == std::string::npos) url.insert(0, "https://");
  url += path;
  return url;
}

}  // namespace vumo::app::net
