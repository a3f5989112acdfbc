#pragma once
// How the relay's base URL (the "server_url" setting) turns into the URLs of
// its WebSocket and HTTP calls, and which of them may go out in cleartext.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vumo::app::net {

// The server URL with every trailing "/" removed.
std::string TrimTrailingSlashes(std::string_view server_url);

// The WebSocket URL of a relay path: the trimmed server URL with "https://"
// turned into "wss://" and "http://" into "ws://" (prefixes compared as
// written), followed by the path. Anything else is taken as a bare host and
// reached over TLS: "wss://" goes in front.
std::string WsURL(std::string_view server_url, std::string_view path);

// The part of a path that is signed: everything before its first "?".
std::string_view SignedPath(std::string_view path);

// "/v1/pipe/<pipe id>/<device id>/<role>", with "?kind=stream" for a stream
// pipe.
std::string PipePath(std::string_view pipe_id, std::string_view device_id, std::string_view role,
                     bool stream);

// One request target, parsed.
struct Endpoint {
  bool tls = false;
  std::string host;  // IPv6 literals without brackets, a zone after a plain "%"
  std::uint16_t port = 0;
  std::string target;       // path and query, "/" at least
  std::string host_header;  // host, with ":port" when not the scheme's default
};

// Parses "http://", "https://", "ws://" or "wss://" URLs (scheme in any
// case; a fragment is dropped). Fails with "server_url_invalid" when the URL
// does not parse, carries user information, or asks for cleartext (http,
// ws) to a host for which CleartextAllowed does not hold.
Result<Endpoint> ParseEndpoint(std::string_view url);

// The URL of an HTTP call: the trimmed server URL followed by the path. A
// server URL without a scheme is a bare host reached over https.
std::string HttpURL(std::string_view server_url, std::string_view path);

}  // namespace vumo::app::net
