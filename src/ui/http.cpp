#include "ui/http.hpp"

#include <strings.h>

#include "app/store/jsonfile.hpp"

namespace vumo::ui {

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return "";
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

void Response::set(std::string name, std::string value) {
  for (auto& h : headers) {
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

Response JSONResponse(int status, const json::Value& v) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.set("Cache-Control", "no-store");
  r.body = json::Dump(v);
  app::EscapeHtmlInJson(r.body);
  r.body += '\n';
  return r;
}

Response ErrorResponse(int status, std::string_view code) {
  return JSONResponse(status, json::Value{{"error", std::string(code)}});
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

Response PlainText(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

void Router::Handle(std::string_view pattern, Handler h) {
  auto space = pattern.find(' ');
  routes_.push_back(
      {std::string(pattern.substr(0, space)), std::string(pattern.substr(space + 1)), std::move(h)});
}

namespace {

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

bool MatchPath(std::string_view pattern, std::string_view path,
               std::vector<std::pair<std::string, std::string>>& params) {
  auto want = Segments(pattern);
  auto got = Segments(path);
  if (want.size() != got.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string_view w = want[i];
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return false;
      found.emplace_back(std::string(w.substr(1, w.size() - 2)), std::string(got[i]));
    } else if (w != got[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

const Handler* Router::Match(Request& r, Response& fallback) const {
  bool path_known = false;
  for (const auto& route : routes_) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!MatchPath(route.path, r.path, params)) continue;
    path_known = true;
    if (route.method == r.method || (route.method == "GET" && r.method == "HEAD")) {
      r.params = std::move(params);
      return &route.handler;
    }
  }
  fallback = path_known ? PlainText(405, "Method Not Allowed") : PlainText(404, "404 page not found");
  return nullptr;
}

}  // namespace vumo::ui
