/*
 * Copies a parsed request head into a Request, and turns a Response into a library message whose
 * body and length suit its status and HEAD.
 */
#include "ui/framing.hpp"

namespace vumo::ui {

namespace http = boost::beast::http;

Request RequestFromHead(const http::request_header<>& head) {
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  // Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c".
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : head) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return r;
}

http::response<http::string_body> ToMessage(Response& resp, bool head, bool keep_alive) {
  http::response<http::string_body> out;
  out.result(static_cast<unsigned>(resp.status));
  out.version(11);
  for (const auto& h : resp.headers) out.insert(h.name, h.value);
  out.body() = std::move(resp.body);
  out.keep_alive(keep_alive);
  if (resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200)) {
    out.body().clear();
  } else {
    out.prepare_payload();
  }
  // The body goes only after prepare_payload has counted it, so a 5-byte body still announces 5.
  if (head) {
    out.body().clear();
    // A streamed answer whose length the route gave: the length a GET gets.
    if (const std::string length = resp.header("Content-Length"); resp.stream && !length.empty()) {
      // Overwrites the length that prepare_payload took from resp.body alone.
      out.set(http::field::content_length, length);
    }
  }
  return out;
}

}  // namespace vumo::ui
