/*
 * Drives a running local server over real loopback sockets and checks its answers byte for byte:
 * who is let in, how bodies and broken framing are handled, what the routes and the event stream
 * send, and how headless mode differs. The server's time limits run on the fixture's fake clock,
 * so the tests share one pattern: start a request, wait until the server has armed its timer, then
 * advance the clock. Advancing before the timer is armed would leave the limit still ahead and the
 * test waiting. Subclasses change the server's configuration through Tweak, which the fixture
 * calls before it builds the server.
 */
#include "ui/server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <regex>
#include <thread>

#include "app/common/test_tempdir.hpp"
#include "desktop/open.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "ui/client.hpp"
#include "ui/server_fixture.hpp"
#include "ui/test_http.hpp"

namespace vumo::ui {

namespace {

using namespace std::chrono_literals;
using runtime::testing::Slot;
using testing::Headers;
using testing::kToken;
using testing::RawConn;
using testing::Reply;
using testing::RequestText;
using testing::ServerTest;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// --- The chain.

TEST_F(ServerTest, ChainDecidesByHostCredentialsAndMethod) {
  // On the desktop the session cookie carries the token itself; the headless tests below expect a
  // different value there.
  const std::string cookie = std::string(kSessionCookie) + "=" + kToken;
  std::string other_token = kToken;
  // The token starts with '0', so this one has the right length and differs in a single character.
  other_token[0] = 'f';
  std::string upper = kToken;
  // Only the letters a to f change, so this checks that the token is compared with its case. The
  // cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string port = std::to_string(port_);
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body;
    int status;
    std::string body_text;  // "" for any
  };
  // Besides being an expected body, this text marks the rows refused by the host check: the loop
  // compares against it to decide which headers to expect.
  const std::string forbidden = "forbidden\n";
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  const std::string csrf = "{\"error\":\"csrf\"}\n";
  // The rows fix the order of the checks as well as their results. A wrong host gives 403 even on
  // an unknown path, an unknown path gives 404 without credentials, missing credentials give 401
  // even with the guard header, and the guard header matters only for a POST that relies on the
  // cookie.
  const Case cases[] = {
      {"loopback address", "GET", "/api/ping", {{"Host", "127.0.0.1:" + port}}, {}, 200, ""},
      {"localhost with port",
       "GET",
       "/api/state",
       {{"Host", "localhost:47321"}, {kTokenHeader, kToken}},
       {},
       200,
       ""},
      {"localhost", "GET", "/api/state", {{"Host", "localhost"}, {kTokenHeader, kToken}}, {}, 200, ""},
      {"other host",
       "GET",
       "/api/state",
       {{"Host", "evil.example"}, {kTokenHeader, kToken}},
       {},
       403,
       forbidden},
      {"loopback as a prefix",
       "GET",
       "/api/state",
       {{"Host", "127.0.0.1.evil.example"}, {kTokenHeader, kToken}},
       {},
       403,
       forbidden},
      {"IPv6 loopback",
       "GET",
       "/api/state",
       {{"Host", "[::1]:" + port}, {kTokenHeader, kToken}},
       {},
       403,
       forbidden},
      {"upper-case name", "GET", "/api/ping", {{"Host", "LOCALHOST"}}, {}, 403, forbidden},
      {"no host", "GET", "/api/ping", {}, {}, 403, forbidden},
      {"host check before the router", "GET", "/nothing", {{"Host", "evil.example"}}, {}, 403, forbidden},
      {"token in another case",
       "GET",
       "/api/state",
       {{"Host", addr_}, {kTokenHeader, upper}},
       {},
       401,
       unauthorized},
      {"token with a suffix",
       "GET",
       "/api/state",
       {{"Host", addr_}, {kTokenHeader, kToken + "0"}},
       {},
       401,
       unauthorized},
      {"token cut short",
       "GET",
       "/api/state",
       {{"Host", addr_}, {kTokenHeader, kToken.substr(1)}},
       {},
       401,
       unauthorized},
      {"no credentials", "GET", "/api/state", {{"Host", addr_}}, {}, 401, unauthorized},
      {"session cookie", "GET", "/api/state", {{"Host", addr_}, {"Cookie", "a=1; " + cookie}}, {}, 200, ""},
      {"cookie of another token",
       "GET",
       "/api/state",
       {{"Host", addr_}, {"Cookie", std::string(kSessionCookie) + "=" + other_token}},
       {},
       401,
       unauthorized},
      {"quoted cookie",
       "GET",
       "/api/state",
       {{"Host", addr_}, {"Cookie", std::string(kSessionCookie) + "=\"" + kToken + "\""}},
       {},
       200,
       ""},
      {"wrong token header beats a right cookie",
       "GET",
       "/api/state",
       {{"Host", addr_}, {kTokenHeader, other_token}, {"Cookie", cookie}},
       {},
       401,
       unauthorized},
      {"POST with cookie and no guard header",
       "POST",
       "/api/focus",
       {{"Host", addr_}, {"Cookie", cookie}},
       R"({"query":""})",
       403,
       csrf},
      {"POST with guard header 2",
       "POST",
       "/api/focus",
       {{"Host", addr_}, {"Cookie", cookie}, {kGuardHeader, "2"}},
       R"({"query":""})",
       403,
       csrf},
      {"POST with guard header",
       "POST",
       "/api/focus",
       {{"Host", addr_}, {"Cookie", cookie}, {kGuardHeader, "1"}},
       R"({"query":""})",
       204,
       ""},
      {"POST with the token",
       "POST",
       "/api/focus",
       {{"Host", addr_}, {kTokenHeader, kToken}},
       R"({"query":""})",
       204,
       ""},
      {"authorisation before the guard header",
       "POST",
       "/api/focus",
       {{"Host", addr_}, {kGuardHeader, "1"}},
       R"({"query":""})",
       401,
       unauthorized},
      {"unknown path, no credentials",
       "GET",
       "/api/nothing",
       {{"Host", addr_}},
       {},
       404,
       "404 page not found\n"},
      {"known path, other method",
       "GET",
       "/api/quit",
       {{"Host", addr_}, {kTokenHeader, kToken}},
       {},
       405,
       "Method Not Allowed\n"},
      {"DELETE of a GET route",
       "DELETE",
       "/api/state",
       {{"Host", addr_}, {kTokenHeader, kToken}},
       {},
       405,
       ""},
      {"HEAD of a GET route", "HEAD", "/api/state", {{"Host", addr_}, {kTokenHeader, kToken}}, {}, 200, ""},
      {"ping needs nothing",
       "GET",
       "/api/ping",
       {{"Host", addr_}},
       {},
       200,
       "{\"app\":\"vumo\",\"version\":\"1.2.3\"}\n"},
  };
  for (const Case& c : cases) {
    auto r = Ask(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (!c.body_text.empty()) {
      EXPECT_EQ(r->body, c.body_text) << c.what;
    }
    // The HEAD row leaves its body text empty, which means "any" above, so the absence of a body
    // needs a check of its own.
    if (c.method == "HEAD") {
      EXPECT_EQ(r->body, "") << c.what;
    }
    // The host check answers before the frame header is added, while the nosniff header is on its
    // refusals too. A row that expected the forbidden text for another reason would break this
    // test of the body.
    const bool past_host_check = c.body_text != forbidden;
    EXPECT_EQ(r->header("x-frame-options"), past_host_check ? "DENY" : "") << c.what;
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << c.what;
    if (c.status == 405) {
      EXPECT_NE(r->header("allow"), "") << c.what;
    }
  }
  // Only the two focus requests that passed the chain opened anything.
  std::string recorded = ReadAll(record_);
  // Each opening is one line in the desktop record. The two 204 rows account for both; the POSTs
  // answered 403 or 401 must leave no line.
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 2) << recorded;
}

// First the right token in the address, which must give a redirect and a cookie, then addresses
// that must give neither, and last the page itself as the cookie's holder gets it.
TEST_F(ServerTest, LandingExchangesTheTokenForTheCookie) {
  // The cookie lives 315,360,000 seconds, which is 3650 days of 86,400 seconds.
  const std::string cookie_line =
      std::string(kSessionCookie) + "=" + kToken + "; Path=/; Max-Age=315360000; HttpOnly; SameSite=Strict";
  struct Case {
    std::string target;
    std::string location;
  };
  // The redirect drops t and keeps the rest, with the parameters in name order: window=1 then
  // stage=ab comes back as stage=ab&window=1. The values stay escaped, so the %26 in q does not
  // turn into a separator.
  const Case cases[] = {
      {"/?t=" + kToken, "/"},
      {"/?t=" + kToken + "&window=1", "/?window=1"},
      {"/?window=1&t=" + kToken + "&stage=ab", "/?stage=ab&window=1"},
      {"/?t=" + kToken + "&q=a+b%26c", "/?q=a+b%26c"},
  };
  for (const Case& c : cases) {
    // Only the Host header is sent, so the token in the address is the sole credential.
    auto r = Ask("GET", c.target, Host());
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 303) << c.target;
    EXPECT_EQ(r->header("location"), c.location) << c.target;
    EXPECT_EQ(r->header("set-cookie"), cookie_line) << c.target;
  }

  struct Refused {
    std::string target;
    Headers extra;
    std::string body;
  };
  const std::string fr = "Ouvre Vumo depuis son icône pour accéder à cette page.\n";
  const std::string en = "Open Vumo from its icon to access this page.\n";
  // A t that is present but wrong gives the expired-link text, while an empty t counts as none.
  // Without a t the language decides: the first listed language that is known wins, so de-DE is
  // passed over for fr-CA, and French is the fallback when none is known.
  const Refused refused[] = {
      {"/?t=" + std::string(48, 'f'), {}, "Lien expiré : relance Vumo.\n"},
      {"/?t=" + kToken + "x", {}, "Lien expiré : relance Vumo.\n"},
      {"/?t=", {}, fr},
      {"/", {}, fr},
      {"/", {{"Accept-Language", "en-US,fr;q=0.9"}}, en},
      {"/", {{"Accept-Language", "de-DE, fr-CA"}}, fr},
      {"/", {{"Accept-Language", "de"}}, fr},
  };
  for (const Refused& c : refused) {
    Headers h = Host();
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto r = Ask("GET", c.target, h);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 401) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    // A refusal must not hand out the cookie, or the next request would get in with it.
    EXPECT_FALSE(r->has("set-cookie")) << c.target;
  }

  // With the cookie: the page and its headers.
  auto page = Ask("GET", "/", {{"Host", addr_}, {"Cookie", std::string(kSessionCookie) + "=" + kToken}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><title>t</title>\n");
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("cache-control"), "no-store");
  EXPECT_EQ(page->header("content-security-policy"), kPageCSP);
  EXPECT_EQ(page->header("referrer-policy"), "no-referrer");
  // Only the root is the page.
  auto other = Ask("GET", "/index.html", WithToken());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

// A launch code stands in for the token in the opened address. It is spent by its first use, dies
// at the end of its life on the fake clock, and works only on the landing page.
TEST_F(ServerTest, LaunchCodesOpenThePageOnceWithinAMinute) {
  const std::string code = server_->newLaunchCode();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;
  EXPECT_NE(server_->newLaunchCode(), code);

  // This spends the code; the second request with the same code below is then refused with the
  // text for an expired link.
  auto first = Ask("GET", "/?t=" + code + "&window=1", Host());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->header("location"), "/?window=1");
  // The same cookie as the token's.
  EXPECT_NE(first->header("set-cookie").find(std::string(kSessionCookie) + "=" + kToken + ";"),
            std::string::npos);
  auto again = Ask("GET", "/?t=" + code, Host());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401) << "a used code";
  EXPECT_EQ(again->body, "Lien expiré : relance Vumo.\n");

  // Two codes of the same instant are needed to test both sides of the limit, because using a code
  // spends it.
  const std::string late = server_->newLaunchCode();
  const std::string in_time = server_->newLaunchCode();
  clock_.Advance(kLaunchCodeLife - 1ms);
  auto ok = Ask("GET", "/?t=" + in_time, Host());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 303);
  // The clock now stands exactly kLaunchCodeLife after the code was made, and that instant already
  // counts as expired.
  clock_.Advance(1ms);
  auto expired = Ask("GET", "/?t=" + late, Host());
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 401) << "an expired code";
  // A code is no credential for the API.
  const std::string code2 = server_->newLaunchCode();
  // The code is new and unused, so neither age nor use explains the refusal: the API simply does
  // not take codes.
  auto api = Ask("GET", "/api/state", {{"Host", addr_}, {kTokenHeader, code2}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);
}

// Reads back the addresses the server asked the desktop to open, then redeems the codes found in
// them to show that they are real ones.
TEST_F(ServerTest, OpenedAddressesCarryACodeAndNeverTheToken) {
  server_->OpenBrowser("stage=abc");
  server_->OpenBrowser("");
  const std::string recorded = ReadAll(record_);
  EXPECT_EQ(recorded.find(kToken), std::string::npos) << recorded;
  // The query follows the code, and its group is optional so that the same pattern fits the call
  // with a query and the one without.
  const std::regex line("open http://" + addr_ + "/\\?t=([0-9a-f]{32})(&stage=abc)?");
  std::vector<std::string> codes;
  std::istringstream in(recorded);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    codes.push_back(m[1]);
  }
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_NE(codes[0], codes[1]);
  // Each opening has its own code, so using one leaves the other valid.
  for (const auto& code : codes) {
    auto r = Ask("GET", "/?t=" + code, Host());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
  }
}

// --- Bodies and connections.

TEST_F(ServerTest, BodiesAreDecodedAsOneJSONValueWithinTheLimit) {
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string invalid = "{\"error\":\"invalid_request\"}\n";
  // The JSON around the letters takes 12 bytes, 10 before and 2 after, so this value ends 12 bytes
  // past the limit. The row with kMaxRequestBody - 13 letters ends one byte before it.
  const std::string big_value = "{\"query\":\"" + std::string(kMaxRequestBody, 'a') + "\"}";
  // 100 arrays, one inside the other. The text is well formed, so it is not refused as malformed.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // The limit holds for the JSON value and not for the whole body: in the first row the value ends
  // after 12 bytes, and twice the limit in spaces behind it does no harm. Whatever follows the
  // first value is likewise ignored, even a second value.
  const Case cases[] = {
      {"a value with padding after it", R"({"query":""})" + std::string(2 * kMaxRequestBody, ' '), 204, ""},
      {"a value ending just within the limit",
       "{\"query\":\"" + std::string(kMaxRequestBody - 13, 'b') + "\"}", 204, ""},
      {"a value running past the limit", big_value, 400, invalid},
      {"two values: the first counts", R"({"query":""} {"query":"x"})", 204, ""},
      {"empty body", "", 400, invalid},
      {"malformed", "{\"query\":", 400, invalid},
      {"not an object", "[1]", 400, invalid},
      {"wrong type", R"({"query":5})", 400, invalid},
      {"invalid UTF-8", "{\"query\":\"\xff\"}", 400, invalid},
      {"too deep", deep, 400, invalid},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(RequestText("POST", "/api/focus", WithToken(), c.body)));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.answer) << c.what;
    // Refusals of a body come from behind the host check, so they carry the same headers as
    // successes.
    EXPECT_EQ(r->header("x-frame-options"), "DENY") << c.what;
  }
  // The same over chunked framing, past the limit.
  RawConn chunked(port_);
  std::string text = "POST /api/focus HTTP/1.1\r\nHost: " + addr_ + "\r\n" + kTokenHeader + ": " + kToken +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The value is cut into parts of 65,536 bytes and a shorter last one. A part is never empty
  // here, which matters because a chunk of size zero would end the body.
  for (std::size_t sent = 0; sent < big_value.size(); sent += 65536) {
    const std::string part = big_value.substr(sent, 65536);
    char size[32];
    // Chunk sizes are written in hexadecimal, so a full part of 65,536 bytes is announced as
    // 10000.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    text += size + part + "\r\n";
  }
  // The zero-size chunk ends the body, and the empty line after it closes an empty trailer.
  text += "0\r\n\r\n";
  ASSERT_TRUE(chunked.Send(text));
  auto r = chunked.Read();
  ASSERT_TRUE(r);
  // Chunked framing announces no total length, so the limit has to be noticed while reading; the
  // answer must be the same as with a Content-Length.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, invalid);
  EXPECT_EQ(r->header("x-frame-options"), "DENY");
  EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
}

// Each case is a valid, authorised request whose chunk framing is unusual. Whatever becomes of its
// own connection, a ping on a new one must still be answered.
TEST_F(ServerTest, ChunkedFramingThatCannotBeTakenEndsOnlyItsConnection) {
  const std::string head = "POST /api/focus HTTP/1.1\r\nHost: " + addr_ + "\r\n" + kTokenHeader + ": " +
                           kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = R"({"query":"x=1"})";
  char size[32];
  // The body has 15 bytes, so the size line reads "f". The size is kept apart from the chunk
  // because one case puts an extension between the size and its line end.
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunk = std::string(size) + "\r\n" + body + "\r\n";
  // 4000 fields of 48 to 51 bytes each make about 203,000 bytes of trailer, none of them long on
  // its own.
  std::string many_fields;
  for (int i = 0; i < 4000; ++i)
    many_fields += "X-T" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  struct Case {
    std::string what;
    std::string bytes;
    int status;
  };
  // What is refused is the size a line or trailer needs in the buffer at once. Both 400 rows send
  // around 200 KB outside the body, while the body itself is the same small one in all rows.
  const Case cases[] = {
      // A field longer than the HTTP library's field store takes: trailer
      // fields are read and dropped, never stored.
      {"a trailer field of 65,534 bytes",
       head + chunk + "0\r\nX-Pad: " + std::string(65534, 'a') + "\r\n\r\n", 204},
      {"a trailer larger than the connection's buffer", head + chunk + "0\r\n" + many_fields + "\r\n", 400},
      {"a chunk extension larger than the connection's buffer",
       head + std::string(size) + ";ext=" + std::string(200 * 1024, 'e') + "\r\n" + body + "\r\n0\r\n\r\n",
       400},
      {"a small trailer", head + chunk + "0\r\nX-Check: 1\r\n\r\n", 204},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    conn.Send(c.bytes);  // the server may close before it has taken everything
    auto r = conn.Read();
    // An answer must arrive even in the cases where the server stops reading early.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    // The server goes on serving.
    auto ping = Send("GET", "/api/ping");
    ASSERT_TRUE(ping.ok()) << c.what;
    EXPECT_EQ(ping->status, 200) << c.what;
  }
}

TEST_F(ServerTest, AnAnswerTheHTTPLibraryCannotCarryEndsItsConnectionWithA400) {
  // The landing page sends the query on in its redirect, escaped: 22,000
  // bytes of 0xFF make a Location of 66,000, past what a header may hold.
  RawConn c(port_, 5);
  // The token is right, so the request would end in a 303; only the size of the redirect turns it
  // into a 400. Each 0xFF becomes the three characters %FF, hence 3 times 22,000.
  ASSERT_TRUE(c.Send(RequestText("GET", "/?t=" + kToken + "&q=" + std::string(22000, '\xff'), Host())));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.ClosedByServer());
  // This goes over a new connection and shows that the failed answer ended nothing but its own.
  auto ping = Send("GET", "/api/ping");
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->status, 200);
}

// Three exchanges on raw connections: a body that never arrives in full, a client that asks before
// sending, and the same with a token. The clock is not moved, so no time limit can be what brings
// the answers.
TEST_F(ServerTest, AuthorisationComesBeforeAnyBodyIsRead) {
  // A body announced and never sent: the refusal comes at once.
  RawConn c(port_);
  // 10 MiB are announced and 4 bytes sent, with no token. A server that read the body first would
  // wait here.
  ASSERT_TRUE(
      c.Send("POST /api/stage HTTP/1.1\r\nHost: " + addr_ + "\r\nContent-Length: 10485760\r\n\r\n{\"pa"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // The announced body was never read, so the connection cannot go on to another request: the
  // bytes still to come could not be told from a new head.
  EXPECT_TRUE(c.ClosedByServer());

  // A client waiting for "100 Continue" is refused without it.
  RawConn w(port_);
  ASSERT_TRUE(w.Send("POST /api/stage HTTP/1.1\r\nHost: " + addr_ +
                     "\r\nExpect: 100-continue\r\nContent-Length: 10485760\r\n\r\n"));
  // The first thing read must be the final 401, not an interim 100 that would invite the body.
  auto refused = w.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // An authorised one gets it, then sends its body.
  RawConn ok(port_);
  const std::string body = R"({"query":"x=1"})";
  ASSERT_TRUE(ok.Send("POST /api/focus HTTP/1.1\r\nHost: " + addr_ + "\r\n" + kTokenHeader + ": " + kToken +
                      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n"));
  // The interim answer is read as a reply of its own; the body is held back until it has come, as
  // a client using Expect would do.
  auto cont = ok.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(ok.Send(body));
  auto done = ok.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 204);
}

// Leaves a request hanging in the middle of its body, shows that another connection is served
// meanwhile, then lets the body's time limit pass.
TEST_F(ServerTest, AStalledBodyIsCutAndOthersAreStillServed) {
  RawConn stalled(port_);
  // Only 8 of the 100 announced bytes are sent, so the server keeps waiting for the rest.
  ASSERT_TRUE(stalled.Send("POST /api/focus HTTP/1.1\r\nHost: " + addr_ + "\r\n" + kTokenHeader + ": " +
                           kToken + "\r\nContent-Length: 100\r\n\r\n{\"query\""));
  // The stalled read's time limit is armed (the JSON limit too).
  ASSERT_TRUE(clock_.WaitForTimers(2));
  auto other = Send("GET", "/api/ping");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->status, 200);
  // The timers are known to be armed by now. Moving the clock earlier would start the limit from
  // the later time, and the stalled read would not end.
  clock_.Advance(kBodyIdleTimeout);
  auto r = stalled.Read();
  ASSERT_TRUE(r);
  // A body cut off by the time limit gets the same answer as a malformed one.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"invalid_request\"}\n");
  EXPECT_TRUE(stalled.ClosedByServer());
}

TEST_F(ServerTest, BadHeadsGetTheirAnswer) {
  struct Case {
    std::string what;
    std::string bytes;
    int status;
  };
  // A head that is too large has a status of its own, 431, and the other rows get 400. The padding
  // alone passes kMaxHeaderBytes by 10, and the malformed header is a Host line without its colon.
  // Two Host headers are refused even when they agree.
  const Case cases[] = {
      {"oversized head",
       "GET /api/ping HTTP/1.1\r\nHost: " + addr_ + "\r\nX-Pad: " + std::string(kMaxHeaderBytes + 10, 'a') +
           "\r\n\r\n",
       431},
      {"malformed request line", "GET\r\n\r\n", 400},
      {"malformed header", "GET /api/ping HTTP/1.1\r\nHost " + addr_ + "\r\n\r\n", 400},
      // Which host is meant is not for the server to pick.
      {"two Host headers", "GET /api/ping HTTP/1.1\r\nHost: " + addr_ + "\r\nHost: " + addr_ + "\r\n\r\n",
       400},
      {"two Host headers, one wrong",
       "GET /api/ping HTTP/1.1\r\nHost: " + addr_ + "\r\nHost: evil.example\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.bytes)) << c.what;
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    // After a head that could not be taken, the start of a next request is unknown, so the
    // connection must not be kept.
    EXPECT_TRUE(conn.ClosedByServer()) << c.what;
  }
}

// Sends three requests in one write and expects three answers in the same order on one connection.
TEST_F(ServerTest, KeepAliveConnectionServesSeveralRequests) {
  RawConn c(port_);
  // Two requests at once, and a body the route does not read.
  ASSERT_TRUE(c.Send(RequestText("GET", "/api/state", WithToken()) +
                     RequestText("POST", "/api/quit", WithToken(), "{}") +
                     RequestText("GET", "/api/nothing", Host())));
  auto a = c.Read();
  auto b = c.Read();
  // This answer also proves that the unread "{}" of the quit request was skipped: left in the
  // stream, it would have become the start of the third request.
  auto d = c.Read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 204);
  EXPECT_EQ(d->status, 404);
  // Let the quit it asked for run out.
  for (int i = 0; i < 200 && !quit_.IsSet(); ++i) {
    // The quit timer may be armed only after the answer was read, so one advance could come too
    // early. Each round moves the clock by a full delay and then gives the server 20 ms of real
    // time, for at most 200 rounds.
    clock_.Advance(kQuitDelay);
    quit_.WaitFor(20ms);
  }
  EXPECT_TRUE(quit_.IsSet());
}

// A client that connects and says nothing has just the header timer running; the test waits for
// that one before it moves the clock.
TEST_F(ServerTest, SilentConnectionIsClosedAfterTheHeaderTimeout) {
  RawConn s(port_);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kHeaderTimeout);
  EXPECT_TRUE(s.ClosedByServer());
}

// Lowers the connection limit to three, so that a fourth client reaches it.
class CappedServerTest : public ServerTest {
 protected:
  void Tweak(ServerConfig& c) override { c.max_connections = 3; }
};

// Fills the server with silent connections of different ages, then checks that a new client
// displaces the oldest and leaves the youngest usable.
TEST_F(CappedServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawConn>(port_));
    // Each is admitted (its header wait armed) before the next comes.
    ASSERT_TRUE(clock_.WaitForTimers(i + 1));
    // The step gives the connections different ages: they start waiting at 0, 1 and 2 ms, so which
    // one has waited longest is not left to chance.
    clock_.Advance(1ms);
  }
  // A fourth client is served; the first silent one was closed for it.
  auto r = Ask("GET", "/api/ping", Host());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(silent[0]->ClosedByServer());
  // The others still wait for their request and are served.
  ASSERT_TRUE(silent[2]->Send(RequestText("GET", "/api/ping", Host())));
  auto late = silent[2]->Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

// --- Routes.

TEST_F(ServerTest, StateAnswersTheRecord) {
  auto ok = Send("GET", "/api/state");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  auto v = json::Parse(ok->body);
  ASSERT_TRUE(v.ok()) << ok->body;
  // The answer must equal a snapshot taken directly from the application object, so a field added
  // there is covered without touching this test. It holds as long as nothing changes the
  // application between the request and this line.
  EXPECT_EQ(*v, json::ToJson(snapshot(*app_, StateSources{"1.2.3"})));
  EXPECT_EQ((*v)["me"]["id"], app_->identity().ID());
  EXPECT_EQ((*v)["server"], false);
}

// Puts jobs straight into the application's list and reads them back by group.
TEST_F(ServerTest, GroupRouteListsMembers) {
  app::Job a;
  a.id = "a";
  a.direction = "out";
  a.state = "queued";
  a.group_id = "g";
  app::Job b = a;
  b.id = "b";
  // The third job belongs to no group, so it must not turn up in any of the listings.
  app::Job loose = a;
  loose.id = "c";
  loose.group_id = "";
  app_->jobs().Add({a, b, loose});
  struct Case {
    std::string id;
    std::vector<std::string> jobs;
  };
  // A group without jobs is not an error: an id nobody uses answers 200 with an empty list.
  const Case cases[] = {{"g", {"a", "b"}}, {"auto-x", {}}, {"none", {}}};
  for (const Case& c : cases) {
    auto r = Send("GET", "/api/groups/" + c.id);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    auto v = json::Parse(r->body);
    ASSERT_TRUE(v.ok());
    std::vector<std::string> ids;
    for (const auto& j : (*v)["jobs"]) ids.push_back(j["id"]);
    EXPECT_EQ(ids, c.jobs) << c.id;
    // The list must be an array even when it is empty; comparing the ids alone would not show
    // that.
    EXPECT_TRUE((*v)["jobs"].is_array());
  }
}

// Each request carries the token, so the statuses speak about the assets and not about access. The
// last request repeats the first path without it.
TEST_F(ServerTest, AssetsServeWhatIsEmbeddedAndNothingElse) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // The font's content starts with a zero byte, so its length of 8 is given explicitly; built from
  // the literal alone, the string would end before it began. An escaped slash names the same file
  // as a plain one, while folder names and paths leading out of the folder are not found.
  const Case cases[] = {
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(\"ok\");\n"},
      {"/assets/style.css", 200, "text/css; charset=utf-8", "body{}\n"},
      {"/assets/fonts/a.woff2", 200, "font/woff2", std::string("\x00\x01\xff\xfeWOF2", 8)},
      {"/assets/fonts%2Fa.woff2", 200, "font/woff2", std::string("\x00\x01\xff\xfeWOF2", 8)},
      {"/assets/empty.txt", 200, "text/plain; charset=utf-8", ""},
      {"/assets/missing.js", 404, "", "404 page not found\n"},
      {"/assets/", 404, "", ""},
      {"/assets/../index.html", 404, "", ""},
      {"/assets/fonts", 404, "", ""},
  };
  for (const Case& c : cases) {
    auto r = Ask("GET", c.path, WithToken());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(r->header("content-type"), c.type) << c.path;
    }
    // For a 200 the body is compared even when it is expected to be empty, as for empty.txt. For a
    // 404 an empty text means the body is not checked.
    if (!c.body.empty() || c.status == 200) {
      EXPECT_EQ(r->body, c.body) << c.path;
    }
  }
  auto guarded = Ask("GET", "/assets/app.js", Host());
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 401) << "guarded on the desktop";
}

// Checks both tables against the same rules, so the test table cannot drift from the form of the
// real one.
TEST(EmbeddedAssets, TablesAreSortedAndTyped) {
  for (AssetTable table : {EmbeddedAssets(), TestAssets()}) {
    // Strictly ascending names also rule out duplicates.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].name, table[i].name);
    for (const Asset& a : table) EXPECT_EQ(a.content_type, ContentTypeFor(a.name)) << a.name;
  }
  ASSERT_EQ(TestAssets().size(), 6u);
  // All 8 bytes must be there, the zero byte at the front included.
  EXPECT_EQ(FindAsset(TestAssets(), "fonts/a.woff2")->bytes.size(), 8u);
  EXPECT_EQ(FindAsset(TestAssets(), "nope"), nullptr);
  // The extension is matched without regard to case. A dot in a folder name is no extension, so
  // a.b/c gets the general type just like a name without a dot.
  const std::pair<std::string_view, std::string_view> types[] = {
      {"a.HTML", "text/html; charset=utf-8"}, {"x/y.svg", "image/svg+xml"},          {"f.woff", "font/woff"},
      {"noext", "application/octet-stream"},  {"a.b/c", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(ContentTypeFor(name), type) << name;
}

// Works on the assets built into the program, not the test table: first a fixed list of files,
// then every name found in the page itself.
TEST(EmbeddedAssets, HoldEveryFileThePagesLoad) {
  for (std::string_view name : {"index.html", "login.html", "login.js", "i18n.js", "lang-fr.js", "lang-en.js",
                                "qrcode.js", "app.js", "style.css", "icon.svg"}) {
    const Asset* a = FindAsset(EmbeddedAssets(), name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_FALSE(a->bytes.empty()) << name;
  }
  // Every script and style the page names is embedded (the views live in
  // files of their own, each one a script tag).
  const Asset* page = FindAsset(EmbeddedAssets(), "index.html");
  // A view onto the embedded bytes without a copy; the length comes from the table since the data
  // need not end in a zero.
  const std::string_view html(reinterpret_cast<const char*>(page->bytes.data()), page->bytes.size());
  int named = 0;
  for (std::size_t at = html.find("\"/assets/"); at != std::string_view::npos;
       at = html.find("\"/assets/", at + 1)) {
    // The searched text is 9 characters long with its opening quote, so the name starts 9 further
    // on and runs to the closing quote: "/assets/app.js" in quotes gives app.js.
    const std::size_t from = at + 9;
    const std::string_view asset = html.substr(from, html.find('"', from) - from);
    EXPECT_NE(FindAsset(EmbeddedAssets(), asset), nullptr) << asset;
    ++named;
  }
  // Without a lower bound, a page in which the search found nothing would pass the loop above
  // unnoticed.
  EXPECT_GE(named, 16) << "the scripts of every view and the style sheet";
  // The QR-code library is its npm package's file, installed by the build.
  const Asset* qr = FindAsset(EmbeddedAssets(), "qrcode.js");
  const std::string_view text(reinterpret_cast<const char*>(qr->bytes.data()), qr->bytes.size());
  EXPECT_NE(text.find("var qrcode = function"), std::string_view::npos);
}

// The answer to a stage request comes only when the collecting window closes, so the request runs
// on a thread of its own while the test moves the clock.
TEST_F(ServerTest, StageCollectsPathsAndAnswersWhenTheStageCloses) {
  Slot<Result<LocalResponse>> first;
  std::thread t([&] { first.Set(Send("POST", "/api/stage", R"({"paths":["/a","/b"]})")); });
  AwaitStage();
  // This waits in real time. The fake clock stands still, so an answer here would mean that the
  // window was not waited for.
  EXPECT_FALSE(first.WaitFor(20ms)) << "the answer waits for the window";
  clock_.Advance(500ms);
  t.join();
  auto r = first.Get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  auto v = json::Parse(r->body);
  ASSERT_TRUE(v.ok());
  std::string id = (*v)["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  // The id in the answer leads to the collected paths, in the order they were sent.
  EXPECT_EQ(server_->stages().Get(id), (std::vector<std::string>{"/a", "/b"}));

  struct Case {
    std::string body;
    std::string error;
  };
  // A missing list counts as an empty one, whereas a list of the wrong type is an invalid request.
  // These are sent without a thread or a clock step, so they have to be answered without waiting
  // for a window.
  const Case cases[] = {
      {R"({"paths":[]})", "nothing_to_send"},
      {R"({})", "nothing_to_send"},
      {R"({"paths":"/a"})", "invalid_request"},
      {"not json", "invalid_request"},
  };
  for (const Case& c : cases) {
    auto bad = Send("POST", "/api/stage", c.body);
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->status, 400) << c.body;
    EXPECT_EQ(bad->body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
}

// Stages a folder, a path that does not exist and a file, and compares the listing as exact text,
// so the order of items and of their fields counts too.
TEST_F(ServerTest, StageListingLeavesOutWhatIsGone) {
  WriteAll(Path("file.txt"), "12345");
  std::filesystem::create_directory(Path("dir"));
  struct stat dir {};
  // The size a folder reports depends on the file system, so it is read here and not written into
  // the expected text.
  ASSERT_EQ(::stat(Path("dir").c_str(), &dir), 0);
  // Staging accepts the missing path without complaint; it is left out when the stage is listed.
  auto staged = StageNow(R"({"paths":[")" + Path("dir") + R"(","/missing",")" + Path("file.txt") + R"("]})");
  ASSERT_TRUE(staged.ok());
  auto id = json::Parse(staged->body);
  ASSERT_TRUE(id.ok()) << staged->body;
  auto listing = Send("GET", "/api/stage/" + std::string((*id)["id"]));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->body, R"({"items":[{"name":"dir","is_dir":true,"size":)" + std::to_string(dir.st_size) +
                               R"(},{"name":"file.txt","is_dir":false,"size":5}]})" + "\n");

  auto unknown = Send("GET", "/api/stage/" + std::string(32, '0'));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "{\"error\":\"stage_unknown\"}\n");
  auto bare = Send("GET", "/api/stage/");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status, 404) << "an empty segment matches no id";
}

// With two slashes at its end, the text after the path's last slash is empty. The listing must
// still show the folder as Trip.
TEST_F(ServerTest, AFolderStagedWithATrailingSlashIsListedByItsName) {
  std::filesystem::create_directory(Path("Trip"));
  auto staged = StageNow(R"({"paths":[")" + Path("Trip") + R"(//"]})");
  ASSERT_TRUE(staged.ok());
  auto id = json::Parse(staged->body);
  ASSERT_TRUE(id.ok()) << staged->body;
  auto listing = Send("GET", "/api/stage/" + std::string((*id)["id"]));
  ASSERT_TRUE(listing.ok());
  auto items = json::Parse(listing->body);
  ASSERT_TRUE(items.ok()) << listing->body;
  ASSERT_EQ((*items)["items"].size(), 1u) << listing->body;
  EXPECT_EQ((*items)["items"][0]["name"], "Trip");
  EXPECT_EQ((*items)["items"][0]["is_dir"], true);
}

TEST_F(ServerTest, AClientThatLeavesEndsItsRequest) {
  // A stage request waits for its window; its client stops sending. The
  // request ends at once, without an answer (the window never closes
  // here), and the connection with it.
  RawConn c(port_);
  ASSERT_TRUE(c.Send(RequestText("POST", "/api/stage", WithToken(), R"({"paths":["/gone"]})")));
  // The request has to be waiting in its stage before the client leaves; otherwise the test could
  // end it while it was still being read.
  AwaitStage();
  // Only the sending side is shut, so the test can still read and see that the server closes
  // without having written a byte.
  c.ShutdownSend();
  EXPECT_EQ(c.ReadUntilClose(), std::string());
  auto ping = Send("GET", "/api/ping");
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->status, 200);
}

// The quit callback must come 200 ms after the answer and not before: the clock stops at 199 ms
// for a check, then takes the last step. The wait for the timer makes sure those 200 ms are
// counted from the clock's present time.
TEST_F(ServerTest, QuitAnswersThenStopsAfterADelay) {
  auto r = Send("POST", "/api/quit");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(r->body.empty());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(199ms);
  EXPECT_FALSE(quit_.WaitFor(20ms));
  clock_.Advance(1ms);
  EXPECT_TRUE(quit_.WaitFor(runtime::testing::kBound));
}

// Stops the server while one request waits for its stage and another connection has sent nothing.
// Both must end without the clock moving.
TEST_F(ServerTest, ShutdownEndsWaitingRequestsAndIdleConnections) {
  Slot<Result<LocalResponse>> pending;
  std::thread t([&] { pending.Set(Send("POST", "/api/stage", R"({"paths":["/a"]})")); });
  RawConn idle(port_);
  AwaitStage();
  // One timer is the stage's window, the other the idle connection's wait for a head. Seeing both
  // means that the server has taken on the two connections before it is stopped.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  ctx_.Cancel(Error("shutdown"));
  auto st = served_.Get();
  EXPECT_TRUE(st.ok()) << st.error().text();
  t.join();
  auto r = pending.Get();
  // The waiting client gets a failed request and not a made-up answer; its connection just ends.
  EXPECT_FALSE(r.ok()) << "no answer when the program stops";
  EXPECT_TRUE(idle.ClosedByServer());
  served_.Set(Ok());  // for TearDown
}

// --- Event stream and windows.

class EventsTest : public ServerTest {
 protected:
  // Window actions are written to opened_ in place of being carried out, so the tests can check
  // which were tried and in what order.
  void Tweak(ServerConfig& c) override { RecordWindows(c); }

  // Sends the request and reads the head alone, leaving the connection open for NextEvent. The
  // checks are EXPECTs because an ASSERT cannot be used in a function that returns a value; that
  // is also why the head is tested again before its fields are read.
  std::unique_ptr<RawConn> OpenStream(const std::string& target = "/api/events") {
    auto c = std::make_unique<RawConn>(port_);
    EXPECT_TRUE(c->Send(RequestText("GET", target, WithToken())));
    auto head = c->ReadStreamHead();
    EXPECT_TRUE(head);
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->header("content-type"), "text/event-stream");
      EXPECT_EQ(head->header("cache-control"), "no-store");
      EXPECT_EQ(head->header("x-accel-buffering"), "no");
      EXPECT_EQ(head->header("x-frame-options"), "DENY");
    }
    return c;
  }
  // Gives the JSON of a state event and nothing for all else: no event, another kind of event,
  // data over more than one line, or text that does not parse. "event: state", a line break and
  // "data: {}" give an empty object.
  static std::optional<json::Value> StateOf(const std::optional<std::string>& ev) {
    const std::string prefix = "event: state\ndata: ";
    if (!ev || ev->rfind(prefix, 0) != 0) return std::nullopt;
    const std::string data = ev->substr(prefix.size());
    if (data.find('\n') != std::string::npos) return std::nullopt;
    auto v = json::Parse(data);
    if (!v.ok()) return std::nullopt;
    return *v;
  }
  // Signals a change and waits until the stream has taken it.
  void Change() {
    // The count is read before the signal is sent. Read afterwards, it might already include this
    // change, and the wait would then be for one that never comes.
    const std::uint64_t before = server_->eventCounters().bus_signals.load();
    app_->bus().Changed();
    ASSERT_TRUE(Reach(server_->eventCounters().bus_signals, before + 1));
  }
};

// Follows one stream on the fake clock. The counters tell when the stream has gone back to
// waiting, and the clock moves only then, so each limit is met to the millisecond.
TEST_F(EventsTest, StateAtOnceChangesCoalescedAndPings) {
  auto s = OpenStream();
  auto first = StateOf(s->NextEvent());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["version"], "1.2.3");
  ASSERT_TRUE(Reach(server_->eventCounters().idle_waits, 1));

  // Three changes within 150 ms: one event, 150 ms after the first.
  Change();
  // The first change has started the 150 ms wait; the later ones must fall into it and not start
  // their own.
  ASSERT_TRUE(Reach(server_->eventCounters().state_waits, 1));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(50ms);
  Change();
  clock_.Advance(50ms);
  Change();
  // The changes came at 0, 50 and 100 ms, and this brings the clock to 149 ms. Had a later change
  // restarted the wait, the event would come at 200 ms or after and not with the next step.
  clock_.Advance(49ms);
  EXPECT_EQ(server_->eventCounters().state_waits.load(), 1u);
  clock_.Advance(1ms);
  auto second = StateOf(s->NextEvent());
  ASSERT_TRUE(second);

  // Nothing more until the keep-alive, 15 s after the stream began.
  ASSERT_TRUE(Reach(server_->eventCounters().idle_waits, 2));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The 150 ms spent on the changes count towards the 15 seconds: 150 + 14,849 + 1 gives 15,000.
  // The state event in between does not put off the ping.
  clock_.Advance(15s - 150ms - 1ms);
  clock_.Advance(1ms);
  EXPECT_EQ(s->NextEvent(), ": ping");
  // Still one wait for a state, so the ping was not accompanied by another state event.
  EXPECT_EQ(server_->eventCounters().state_waits.load(), 1u);

  // A change after that is one more event.
  ASSERT_TRUE(Reach(server_->eventCounters().idle_waits, 3));
  Change();
  ASSERT_TRUE(Reach(server_->eventCounters().state_waits, 2));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(150ms);
  EXPECT_TRUE(StateOf(s->NextEvent()));
}

// A page opened with window=1 joins as the app window's page and is told the query through its
// stream.
TEST_F(EventsTest, ShowGoesToTheAppWindowPage) {
  auto s = OpenStream("/api/events?window=1");
  ASSERT_TRUE(StateOf(s->NextEvent()));
  // The page must have joined before the browser is asked for, or the query would go to a new
  // window.
  ASSERT_TRUE(Reach(server_->eventCounters().idle_waits, 1));
  server_->OpenBrowser("stage=abc");
  // The recording raise action answers false by default, and the page is given the query all the
  // same; no new window is opened for it.
  EXPECT_EQ(s->NextEvent(), "event: show\ndata: {\"query\":\"stage=abc\"}");
  // It raised the window first, and opened nothing.
  EXPECT_EQ(opened_.Take(), (std::vector<std::string>{"raise " + app_->root() + "/window"}));
}

// With no page joined, runs through what is tried and in which order, by the exact list of
// recorded actions.
TEST_F(EventsTest, OpenBrowserDecisionOrder) {
  const std::string profile = app_->root() + "/window";
  const std::string base = "http://" + addr_ + "/?t=";
  struct Case {
    std::string what;
    bool in_browser;
    bool raise;
    bool app_fails;
    std::string query;
    std::vector<std::string> want;  // with CODE for the launch code
  };
  // Raising comes first and is enough only when there is no query to deliver. Otherwise an app
  // window is opened, and if that fails the address goes to the browser, without window=1. With
  // the browser setting, neither raising nor the app window is tried.
  const Case cases[] = {
      {"raised, no query", false, true, true, "", {"raise " + profile}},
      {"raised, with a query",
       false,
       true,
       false,
       "stage=x",
       {"raise " + profile, "app " + base + "CODE&window=1&stage=x " + profile}},
      {"app window",
       false,
       false,
       false,
       "",
       {"raise " + profile, "app " + base + "CODE&window=1 " + profile}},
      {"app window fails",
       false,
       false,
       true,
       "stage=y",
       {"raise " + profile, "app " + base + "CODE&window=1&stage=y " + profile,
        "open " + base + "CODE&stage=y"}},
      {"browser setting", true, true, false, "stage=z", {"open " + base + "CODE&stage=z"}},
  };
  for (const Case& c : cases) {
    app::SettingsUpdate u;
    u.open_in_browser = c.in_browser;
    ASSERT_TRUE(app_->settings().Update(u).ok());
    opened_.raise = c.raise;
    opened_.app_window_fails = c.app_fails;
    server_->OpenBrowser(c.query);
    std::vector<std::string> got = opened_.Take();
    // Launch codes differ on each call, so they are replaced by a fixed word before the
    // comparison.
    for (auto& line : got) line = std::regex_replace(line, std::regex("t=[0-9a-f]{32}"), "t=CODE");
    EXPECT_EQ(got, c.want) << c.what;
  }
  // With the browser setting, a joined app-window page is not used.
  auto s = OpenStream("/api/events?window=1");
  ASSERT_TRUE(StateOf(s->NextEvent()));
  server_->OpenBrowser("stage=w");
  std::vector<std::string> got = opened_.Take();
  // A single line means that the window was not raised either, although its page is connected.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("open " + base, 0), 0u) << got[0];
}

TEST_F(EventsTest, AStreamEndsWhenItsClientLeaves) {
  auto s = OpenStream();
  ASSERT_TRUE(StateOf(s->NextEvent()));
  ASSERT_TRUE(Reach(server_->eventCounters().idle_waits, 1));
  s->Close();
  // The stream notices the closed connection on its own time, so the test waits for its end before
  // it looks at the signals.
  ASSERT_TRUE(Reach(server_->eventCounters().streams_ended, 1));
  // Changes no longer reach it.
  const std::uint64_t signals = server_->eventCounters().bus_signals.load();
  app_->bus().Changed();
  // A full request is served in between, which gives a signal wrongly taken by the old stream time
  // to be counted.
  auto ping = Send("GET", "/api/ping");
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(server_->eventCounters().bus_signals.load(), signals);
}

// An open stream has no end of its own, so it must not hold up the server's stop.
TEST_F(EventsTest, ServeReturnsPromptlyWithAStreamOpen) {
  auto s = OpenStream();
  ASSERT_TRUE(StateOf(s->NextEvent()));
  ctx_.Cancel(Error("shutdown"));
  // Without the clock moving: the stream ends with the program's context,
  // not at the end of the grace period.
  auto st = served_.Get();
  EXPECT_TRUE(st.ok()) << st.error().text();
  // The stream just stops; no last event is sent.
  EXPECT_EQ(s->NextEvent(), std::nullopt);
  EXPECT_TRUE(s->ClosedByServer());
  served_.Set(Ok());  // for TearDown
}

// --- Headless mode.

class HeadlessTest : public ServerTest {
 protected:
  // Setting headless switches the server's mode. The first text has the form of a stored password
  // entry, its parts divided by dollar signs, and none of these tests logs in with a password. The
  // second is the folder that the state later reports as share_root.
  void Tweak(ServerConfig& c) override {
    c.headless =
        Headless{"pbkdf2-sha256$600000$00112233445566778899aabbccddeeff$" + std::string(64, 'a'), "/srv"};
  }
};

// Goes through the differences from the desktop: any host name is accepted, assets and the login
// page need no credentials, and the cookie holds a session value in place of the token.
TEST_F(HeadlessTest, NoHostCheckSessionFromTokenAndPasswordLine) {
  const std::string session = server_->sessionValue();
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{64}"))) << session;
  // The cookie must not give the token away, so the two differ; a cookie with the token itself is
  // refused below.
  EXPECT_NE(session, kToken);
  struct Case {
    std::string what;
    std::string target;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"any host", "/api/state", {{"Host", "nas.example:47321"}, {kTokenHeader, kToken}}, 200},
      {"session cookie", "/api/state", {{"Host", "nas.example"}, {"Cookie", "vumo_session=" + session}}, 200},
      {"the desktop's cookie",
       "/api/state",
       {{"Host", "nas.example"}, {"Cookie", "vumo_session=" + kToken}},
       401},
      {"assets without login", "/assets/app.js", {{"Host", "nas.example"}}, 200},
      {"login page", "/", {{"Host", "nas.example"}}, 200},
  };
  for (const Case& c : cases) {
    auto r = Ask("GET", c.target, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
  auto login = Ask("GET", "/", {{"Host", "nas.example"}});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->body, "<!doctype html><title>login</title>\n");
  EXPECT_EQ(login->header("content-security-policy"), kPageCSP);

  auto landing = Ask("GET", "/?t=" + kToken, {{"Host", "nas.example"}});
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->status, 303);
  // The session cookie lasts 2,592,000 seconds, which is 30 days, against 3650 on the desktop.
  EXPECT_EQ(landing->header("set-cookie"),
            "vumo_session=" + session + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");

  // Desktop-only actions.
  for (const char* path : {"/api/quit", "/api/focus"}) {
    // The token is right, so the 403 comes from the mode and not from missing credentials.
    auto r = Ask("POST", path, {{"Host", "nas.example"}, {kTokenHeader, kToken}}, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(r->body, "{\"error\":\"unavailable_on_server\"}\n") << path;
  }
  EXPECT_FALSE(quit_.IsSet());

  // The state says so.
  auto state = Ask("GET", "/api/state", {{"Host", "nas.example"}, {kTokenHeader, kToken}});
  ASSERT_TRUE(state);
  auto v = json::Parse(state->body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["server"], true);
  EXPECT_EQ((*v)["share_root"], "/srv");
}

// The same request joins the hub on the desktop; here the stream works as usual but is not taken
// for an app window.
TEST_F(HeadlessTest, AppWindowPagesDoNotJoinTheHub) {
  RawConn c(port_);
  ASSERT_TRUE(c.Send(RequestText("GET", "/api/events?window=1", {{"Host", "nas"}, {kTokenHeader, kToken}})));
  ASSERT_TRUE(c.ReadStreamHead());
  // Once the first event has come the stream is running, so the check below does not merely ask
  // too early.
  ASSERT_TRUE(c.NextEvent());
  // False means that no page took the query.
  EXPECT_FALSE(server_->windows().show("stage=x"));
}

class NoPageTest : public ServerTest {
 protected:
  // An empty table leaves the server with no page to send for the root.
  void Tweak(ServerConfig& c) override { c.assets = AssetTable{}; }
};

TEST_F(NoPageTest, MissingPageIsAServerError) {
  // The token is sent because a request without credentials would be refused before the page was
  // looked up.
  auto r = Ask("GET", "/", WithToken());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "missing page\n");
}

}  // namespace
}  // namespace vumo::ui
