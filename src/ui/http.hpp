#pragma once
// Requests and answers of the local web server, as the routes see them: no
// HTTP library types, so routes are plain functions of a Request. A request
// arrives with its head only; its body is read by the route that needs it
// (Decode for JSON, ReadUpTo or the body reader itself for raw uploads), so
// every check of the chain runs before a single body byte is taken.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::ui {

// The most a JSON request value may take, in bytes.
inline constexpr std::size_t kMaxRequestBody = 1u << 20;  // 1 MiB
// A JSON body must have arrived within this long.
inline constexpr runtime::Duration kJsonBodyTimeout = std::chrono::seconds(30);
// Nesting depth allowed in a JSON request value.
inline constexpr int kMaxRequestDepth = 64;

struct Header {
  std::string name;
  std::string value;
};

// The body of a request, read on demand.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads some bytes of the body into buf (not empty); 0 at the end of the
  // body. Fails when ctx ends, when the client stalls or leaves, or when
  // the body is malformed; once failed, every later read fails.
  virtual boost::asio::awaitable<Result<std::size_t>> Read(const runtime::Context& ctx, MutByteView buf) = 0;
};

// A body held in memory (requests built by tests, and the empty body).
std::shared_ptr<BodyReader> MemoryBody(std::string text);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // after "?", empty when none
  std::vector<Header> headers;
  std::shared_ptr<BodyReader> body = MemoryBody("");
  // Path segments matched by "{name}" in the route's pattern.
  std::vector<std::pair<std::string, std::string>> params;
  // Ends with the program's context (and with the server's shutdown), and
  // when the client goes away while its request is served.
  runtime::Context ctx = runtime::Context::Background();
  // Whether the answer may be a stream (StreamBody); false where the
  // caller can only take a whole answer.
  bool can_stream = false;

  // The first value of the header (names compare without case); "" when
  // absent.
  std::string header(std::string_view name) const;
  // The segment matched by "{name}"; "" when there is none.
  std::string param(std::string_view name) const;
  // The first value of the query parameter; "" when absent.
  std::string queryValue(std::string_view name) const;
  // The value of the first cookie of that name among the Cookie headers.
  std::optional<std::string> cookie(std::string_view name) const;

  // Reads the body until its end or until `limit` bytes are in hand,
  // whichever comes first; the rest stays unread.
  boost::asio::awaitable<Result<std::string>> ReadUpTo(const runtime::Context& ctx, std::size_t limit);
};

// Where a streamed answer goes.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends the text to the client at once; fails when the client is gone.
  virtual boost::asio::awaitable<Status> Write(std::string_view text) = 0;
};
using StreamBody = std::function<boost::asio::awaitable<void>(StreamWriter&)>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Set by a route that answers with a stream: the head goes out first,
  // then this runs until the stream ends (the body above is not used).
  StreamBody stream;
  // Set by a route that gives no answer at all (the caller has gone): the
  // connection is closed without writing anything.
  bool no_answer = false;

  void set(std::string name, std::string value);
  // Adds a header even when one of that name is there (Set-Cookie).
  void add(std::string name, std::string value);
  // The first value of the header; "" when absent.
  std::string header(std::string_view name) const;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The JSON answer: "Content-Type: application/json", "Cache-Control:
// no-store", the value with HTML-significant characters escaped and one final
// newline.
Response JSONResponse(int status, const json::Value& v);
// The same for JSON text that is already written and escaped.
Response JSONTextResponse(int status, std::string text);
// {"error": code}.
Response ErrorResponse(int status, std::string_view code);
Response NoContent();
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the text
// and a newline.
Response PlainText(int status, std::string_view text);

// The first JSON value of text; whatever follows it is not looked at. An
// empty text, a malformed or truncated value, invalid UTF-8 in a string or
// nesting deeper than kMaxRequestDepth fail with "json_invalid". Its work
// is linear in the text (`work` counts it, for tests).
Result<json::Value> DecodeFirstValue(std::string_view text, json::ParseWork* work = nullptr);

// Reads the body through a limit of kMaxRequestBody and decodes its first
// JSON value into the route's record (unknown keys ignored, missing ones
// left as they are). On failure the answer is 400 {"error":
// "invalid_request"}, returned for the route to give; `out` is then
// unchanged.
template <class T>
boost::asio::awaitable<std::optional<Response>> Decode(Request& r, T& out) {
  runtime::Context ctx = r.ctx.WithTimeout(kJsonBodyTimeout, Error("body_timeout"));
  Result<std::string> text = co_await r.ReadUpTo(ctx, kMaxRequestBody);
  if (!text.ok()) co_return ErrorResponse(400, "invalid_request");
  auto v = DecodeFirstValue(*text);
  if (!v.ok()) co_return ErrorResponse(400, "invalid_request");
  if constexpr (json::detail::Record<T>) {
    if (!v->is_object()) co_return ErrorResponse(400, "invalid_request");
  }
  T decoded = out;
  if (!json::FromJson(*v, decoded).ok()) co_return ErrorResponse(400, "invalid_request");
  out = std::move(decoded);
  co_return std::nullopt;
}

// A parsed query string: keys to their values in order of appearance.
// Pairs split on "&", key and value split on the first "=", both
// unescaped ("+" is a space, "%XX" a byte); a pair with a malformed escape
// or a ";" is dropped, as are empty pairs.
using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues ParseQuery(std::string_view query);
// The standard encoding: keys sorted, every value of a key in order,
// "key=value" joined with "&", both escaped (letters, digits and "-_.~"
// kept, a space as "+", every other byte as "%XX").
std::string EncodeQuery(const QueryValues& values);
std::string QueryEscape(std::string_view text);
// A path or path segment with "%XX" turned into bytes ("+" stays); none
// for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view text);

// The host of a Host header: what is before the port when the header
// splits into host and port ("[::1]:80" gives "::1"), else the whole
// header.
std::string HostOfHeader(std::string_view host);

// Method-and-path patterns. "GET /api/state" matches that path exactly;
// "{name}" matches one non-empty segment; a pattern ending in "/" matches
// every path below it ("GET /assets/"); "/{$}" matches the root only. A
// GET pattern also answers HEAD. Of several matching patterns the most
// specific wins (a literal segment over "{name}", an exact pattern over one
// that ends in "/", a longer prefix over a shorter). An unknown path gets
// the router's 404, a known path with another method its 405 (with
// "Allow"), both plain text.
class Router {
 public:
  void Handle(std::string_view pattern, Handler h);
  // The handler of the request, with the request's params filled; nullptr
  // with `fallback` set to the router's own answer.
  const Handler* Match(Request& r, Response& fallback) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // after the leading "/"
    bool prefix = false;                // the pattern ends in "/"
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace vumo::ui
