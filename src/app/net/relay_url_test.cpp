/*
 * Fixes the text rules by which a saved server address becomes the URL the relay client dials, and
 * by which such a URL is taken apart again. WsURL and HttpURL join server and path, PipePath
 * builds one kind of path and SignedPath reduces it to what is signed, while ParseEndpoint splits
 * a full URL into connection parts or refuses it. The tests call these functions directly on
 * literals, so they need no server and no order among themselves.
 */
#include "app/net/relay_url.hpp"

#include <gtest/gtest.h>

namespace vumo::app::net {
namespace {

TEST(RelayUrlTest, WebSocketUrlOfEachServerUrlForm) {
  struct Case {
    const char* server;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      // https becomes wss; the trailing slashes go, so the path's is not doubled.
      {"https://relay.example/", "/v1/control", "wss://relay.example/v1/control"},
      {"https://relay.example///", "/v1/control", "wss://relay.example/v1/control"},
      // http keeps its port under ws.
      {"http://127.0.0.1:47300", "/v1/control", "ws://127.0.0.1:47300/v1/control"},
      {"http://[::1]:8080/", "/v1/control", "ws://[::1]:8080/v1/control"},
      // A base path is kept in front of the relay's path.
      {"https://relay.example/vumo/", "/v1/control", "wss://relay.example/vumo/v1/control"},
      // A bare host is reached over TLS.
      {"relay.example", "/v1/control", "wss://relay.example/v1/control"},
      {"relay.example:4443/", "/v1/pipe/p/d/send", "wss://relay.example:4443/v1/pipe/p/d/send"},
      // The prefixes are compared as written.
      {"HTTPS://relay.example", "/v1/control", "wss://HTTPS://relay.example/v1/control"},
  };
  // EXPECT lets the other rows run after a mismatch, and the streamed server text tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(WsURL(c.server, c.path), c.want) << c.server;
}

// SignedPath cuts at the query: the stream path ending in "/recv?kind=stream" signs as "/recv",
// and paths without a query come back unchanged. Were the query signed, only stream pipes would
// change their signed text, so the plain path alone could not show it.
TEST(RelayUrlTest, PipePathCarriesTheStreamKindButSignsWithoutIt) {
  std::string plain = PipePath("job-1", "abcdefghijklmnop", "send", false);
  std::string stream = PipePath("job-1", "abcdefghijklmnop", "recv", true);
  EXPECT_EQ(plain, "/v1/pipe/job-1/abcdefghijklmnop/send");
  EXPECT_EQ(stream, "/v1/pipe/job-1/abcdefghijklmnop/recv?kind=stream");
  EXPECT_EQ(SignedPath(plain), plain);
  EXPECT_EQ(SignedPath(stream), "/v1/pipe/job-1/abcdefghijklmnop/recv");
  EXPECT_EQ(SignedPath("/v1/control"), "/v1/control");
}

TEST(RelayUrlTest, HttpUrlOfACall) {
  EXPECT_EQ(HttpURL("https://relay.example//", "/v1/info"), "https://relay.example/v1/info");
  EXPECT_EQ(HttpURL("http://127.0.0.1:47300", "/v1/register"), "http://127.0.0.1:47300/v1/register");
  EXPECT_EQ(HttpURL("relay.example", "/v1/info"), "https://relay.example/v1/info");
}

TEST(RelayUrlTest, EndpointsAndTheCleartextRule) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    // Taken from the scheme when the URL names none: 443 for the https rows, 80 for the ws ones.
    int port;
    const char* target;
    // Keeps brackets, zone and a written port as they stood, whereas host loses the brackets and
    // has "%25" turned into "%".
    const char* host_header;
  };
  // Refused rows give only the URL and false; aggregate initialisation zeroes the rest, leaving
  // null pointers that the loop must not compare. The last row has no scheme, which ParseEndpoint
  // refuses although the two URL builders accept a bare host.
  const Case cases[] = {
      {"https://relay.example/v1/info", true, true, "relay.example", 443, "/v1/info", "relay.example"},
      {"wss://relay.example:4443/v1/control", true, true, "relay.example", 4443, "/v1/control",
       "relay.example:4443"},
      {"http://127.0.0.1:47300/v1/info", true, false, "127.0.0.1", 47300, "/v1/info", "127.0.0.1:47300"},
      {"ws://localhost/v1/control", true, false, "localhost", 80, "/v1/control", "localhost"},
      {"http://[::1]:9/x?y=1#frag", true, false, "::1", 9, "/x?y=1", "[::1]:9"},
      {"http://192.168.1.20:47300", true, false, "192.168.1.20", 47300, "/", "192.168.1.20:47300"},
      // A link-local address with its zone, encoded or not: the resolver gets a plain "%".
      {"http://[fe80::1%25eth0]:47300/v1/info", true, false, "fe80::1%eth0", 47300, "/v1/info",
       "[fe80::1%25eth0]:47300"},
      {"ws://[fe80::1%eth0]/v1/control", true, false, "fe80::1%eth0", 80, "/v1/control", "[fe80::1%eth0]"},
      {"HTTPS://Relay.Example", true, true, "Relay.Example", 443, "/", "Relay.Example"},
      // Cleartext to a public host is refused, by name or address.
      {"http://relay.example/v1/info", false},
      {"ws://8.8.8.8/v1/control", false},
      {"http://[2001:db8::1]/", false},
      // Malformed.
      {"ftp://relay.example/", false},
      {"https://user:pw@relay.example/", false},
      {"https://relay.example:0/", false},
      {"https://relay.example:65536/", false},
      {"https://relay.example:/", false},
      {"https:///v1/info", false},
      {"https://[::1/", false},
      {"https://[fe80::g%25eth0]/", false},
      {"https://relay example/", false},
      {"relay.example/v1/info", false},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.url);
    // ASSERT, because what follows reads either the error or the value, and a row with the
    // opposite outcome has no such part to read.
    ASSERT_EQ(ep.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(ep.error().code(), "server_url_invalid") << c.url;
      continue;
    }
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
  }
}

}  // namespace
}  // namespace vumo::app::net
