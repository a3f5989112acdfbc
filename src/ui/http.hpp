#pragma once
// Requests and answers of the local web server, as the routes see them: no
// HTTP library types, so routes are plain functions of a Request.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "runtime/context.hpp"

namespace vumo::ui {

inline constexpr std::size_t kMaxRequestBody = 1u << 20;  // 1 MiB

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // after "?", empty when none
  std::vector<Header> headers;
  std::string body;
  // Path segments matched by "{name}" in the route's pattern.
  std::vector<std::pair<std::string, std::string>> params;
  // Ends with the program's context (and with the server's shutdown).
  runtime::Context ctx = runtime::Context::Background();

  // The first value of the header (names compare without case); "" when
  // absent.
  std::string header(std::string_view name) const;
  // The segment matched by "{name}"; "" when there is none.
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Set by a route that gives no answer at all (the caller has gone): the
  // connection is closed without writing anything.
  bool no_answer = false;

  void set(std::string name, std::string value);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The JSON answer: "Content-Type: application/json", "Cache-Control:
// no-store", the value with HTML-significant characters escaped and one final
// newline.
Response JSONResponse(int status, const json::Value& v);
// {"error": code}.
Response ErrorResponse(int status, std::string_view code);
Response NoContent();
// "text/plain; charset=utf-8", the text and a newline.
Response PlainText(int status, std::string_view text);

// Decodes the body as one JSON value into the route's record (unknown keys
// ignored, missing ones left as they are). On failure the answer is 400
// {"error": "invalid_request"}, returned for the route to give.
template <class T>
std::optional<Response> DecodeBody(const Request& r, T& out) {
  auto v = json::Decode<T>(r.body, kMaxRequestBody);
  if (!v.ok()) return ErrorResponse(400, "invalid_request");
  out = std::move(*v);
  return std::nullopt;
}

// Method-and-path patterns ("GET /api/state", "GET /api/stage/{id}"; a
// name in braces matches one non-empty path segment). A GET pattern also
// answers HEAD. An unknown path gets the router's 404, a known path with another
// method its 405, both plain text.
class Router {
 public:
  void Handle(std::string_view pattern, Handler h);
  // The handler of the request, with the request's params filled; nullptr
  // with `fallback` set to the router's own answer.
  const Handler* Match(Request& r, Response& fallback) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace vumo::ui
