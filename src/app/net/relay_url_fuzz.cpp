// Relay addresses come from what a user types or pastes, and the relay
// client's URL parser reads them back. The address the settings keep must be
// its own normal form (saving it again changes nothing), must keep the safe
// forms (https, or http only where cleartext is allowed), and must be one the
// relay client can reach, for its HTTP calls and its WebSocket alike. Any URL
// the client accepts must read the same when written back from its parts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/net/relay_url.hpp"
#include "app/store/settings.hpp"

namespace {

using namespace vumo;
using namespace vumo::app;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
void Check(bool ok, const char* what, std::string_view detail) {
  if (!ok) Fail(what, detail);
}

// An endpoint the client accepted, written back as a URL, parses the same.
void CheckEndpoint(std::string_view url, const net::Endpoint& e) {
  Check(!e.host.empty() && e.port != 0 && !e.target.empty() && e.target.front() == '/', "endpoint parts",
        url);
  Check(e.tls || CleartextAllowed(e.host), "cleartext endpoint to a public host", url);
  const std::string again = std::string(e.tls ? "https://" : "http://") + e.host_header + e.target;
  auto back = net::ParseEndpoint(again);
  Check(back.ok(), "endpoint written back does not parse", again);
  Check(back->tls == e.tls && back->host == e.host && back->port == e.port && back->target == e.target &&
            back->host_header == e.host_header,
        "endpoint written back differs", again);
}

void CheckNormalized(const std::string& url) {
  auto again = NormalizeServerURL(url);
  Check(again.ok() && *again == url, "normal form is not a fixed point", url);
  const bool tls = url.rfind("https://", 0) == 0;
  Check(tls || url.rfind("http://", 0) == 0, "normal form without http or https", url);
  Check(url.back() != '/', "normal form ends in a slash", url);
  Check(url.find_first_of("?#") == std::string::npos, "normal form keeps a query or fragment", url);
  for (unsigned char c : url) Check(c > 0x20 && c != 0x7F, "normal form holds a space or control", url);

  // What the client makes of it, for both kinds of call.
  auto http = net::ParseEndpoint(net::HttpURL(url, "/v1/info"));
  Check(http.ok(), "saved address the client cannot call", url);
  auto ws = net::ParseEndpoint(net::WsURL(url, "/v1/control"));
  Check(ws.ok(), "saved address the client cannot dial", url);
  Check(http->tls == tls && ws->tls == tls, "client changed the scheme", url);
  Check(http->host == ws->host && http->port == ws->port, "HTTP and WebSocket reach different hosts", url);
  Check(http->target.size() >= 8 && http->target.ends_with("/v1/info"), "HTTP path", url);
  CheckEndpoint(url, *http);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = NormalizeServerURL(text);
  if (url.ok()) {
    CheckNormalized(*url);
  } else {
    Check(url.error().is("server_url_invalid"), "normalising failed with another code", text);
  }
  auto e = net::ParseEndpoint(text);
  if (e.ok()) {
    CheckEndpoint(text, *e);
  } else {
    Check(e.error().is("server_url_invalid"), "parsing failed with another code", text);
  }
  return 0;
}
