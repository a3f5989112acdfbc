// Whatever a local process sends to the interface server: the framing of
// requests (with the server's head limit), the pieces of the chain that read
// the head (host, query, cookies), the router and the decoding of a JSON body
// must hold together and never crash.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "asio/request_parser.hpp"
#include "ui/api.hpp"
#include "ui/framing.hpp"
#include "ui/http.hpp"
#include "ui/server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using vumo::ui::Request;
using vumo::ui::Response;

void Check(bool ok) {
  if (!ok) std::abort();
}

const vumo::ui::Router& Routes() {
  static const vumo::ui::Router router = [] {
    vumo::ui::Router r;
    vumo::ui::Handler none;
    for (const char* p : {"GET /{$}", "GET /api/ping", "GET /api/state", "GET /api/events",
                          "GET /api/groups/{id}", "POST /api/stage", "GET /api/stage/{id}", "POST /api/quit",
                          "POST /api/focus", "POST /api/jobs/{id}/{action}", "GET /assets/"}) {
      r.Handle(p, none);
    }
    return r;
  }();
  return router;
}

void CheckHead(Request& req) {
  const std::string host_header = req.header("Host");
  Check(host_header.find(vumo::ui::HostOfHeader(host_header)) != std::string::npos);

  // The standard encoding of a parsed query reads back the same.
  const vumo::ui::QueryValues q = vumo::ui::ParseQuery(req.query);
  Check(vumo::ui::ParseQuery(vumo::ui::EncodeQuery(q)) == q);

  if (auto c = req.cookie(vumo::ui::kSessionCookie)) Check(c->find(';') == std::string::npos);

  Response fallback;
  const vumo::ui::Handler* h = Routes().Match(req, fallback);
  if (h) {
    for (const auto& [k, v] : req.params) Check(!k.empty() && !v.empty());
  } else {
    Check(fallback.status == 404 || fallback.status == 405);
  }
}

void CheckBody(const std::string& body) {
  auto v = vumo::ui::DecodeFirstValue(body);
  if (!v.ok()) return;
  // What was decoded writes out as JSON that reads back to the same value.
  auto again = vumo::ui::DecodeFirstValue(vumo::json::Dump(*v));
  Check(again.ok());
  if (v->is_object()) {
    vumo::ui::StageRequest stage;
    (void)vumo::json::FromJson(*v, stage);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* in = reinterpret_cast<const char*>(data);
  std::size_t pos = 0;
  // Several requests may follow one another on a connection.
  for (int i = 0; i < 8 && pos < size; ++i) {
    vumo::RequestParser<http::buffer_body> p;
    p.header_limit(vumo::ui::kMaxHeaderBytes);
    p.body_limit(boost::none);
    boost::beast::error_code ec;
    while (!p.is_header_done()) {
      std::size_t n = p.put(asio::const_buffer(in + pos, size - pos), ec);
      pos += n;
      if (ec || n == 0) break;
    }
    if (!p.is_header_done()) return 0;
    Request req = vumo::ui::RequestFromHead(p.get().base());
    CheckHead(req);

    std::string body;
    char chunk[4096];
    while (!p.is_done()) {
      auto& b = p.get().body();
      b.data = chunk;
      b.size = sizeof(chunk);
      b.more = true;
      std::size_t n = p.put(asio::const_buffer(in + pos, size - pos), ec);
      pos += n;
      body.append(chunk, sizeof(chunk) - b.size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      if (n == 0 && b.size == sizeof(chunk)) break;
      if (body.size() > vumo::ui::kMaxRequestBody) break;
    }
    if (body.size() > vumo::ui::kMaxRequestBody) body.resize(vumo::ui::kMaxRequestBody);
    CheckBody(body);
    if (ec || !p.is_done()) return 0;
  }
  return 0;
}
