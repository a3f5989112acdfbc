/*
 * Turns the raw text of a request into values a route can use, builds the common answers and picks
 * the handler for a method and path. Query strings and paths are split on their separators first
 * and unescaped afterwards, so an escaped separator stays data. Handle fills the router's table;
 * Match searches it and stores the wildcard segments in Request::params, where param looks them
 * up. Body bytes come through BodyReader::Read, which ReadUpTo calls until the end or its limit;
 * the position lives in the reader, so a later call goes on where the last one stopped.
 */
#include "ui/http.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "app/store/jsonfile.hpp"

namespace vumo::ui {
namespace {

// The views need not end in a NUL, so the sizes are compared first; equal sizes make a.size() a
// valid bound for both.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<Result<std::size_t>> Read(const runtime::Context& ctx, MutByteView buf) override {
    // An ended context fails the read even when text is left, and leaves pos_ where it was.
    if (auto st = ctx.Check(); !st.ok()) co_return st.error();
    // pos_ never passes text_.size(), so the subtraction cannot wrap; at the end n is 0, which
    // callers take as the end of the body.
    const std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  const std::string text_;
  std::size_t pos_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" to bytes, and "+" to a space when plus_is_space; none for a
// malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" passes at i = 0 (2 < 3), while "%4" fails (2 >= 2).
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a "/". The byte goes straight to out and is not scanned
      // again, so "%2541" becomes "%41", not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A path segment as routes compare it: unescaped when it can be, as sent
// otherwise.
std::string SegmentText(std::string_view raw) {
  auto u = Unescape(raw, false);
  return u ? *u : std::string(raw);
}

// Keeps empty segments, since the router tells paths apart by them: "/" gives one empty segment,
// "/a/" gives "a" and "". A path without a leading "/" gives no segments at all, which Match
// treats as matching nothing.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) {
      out.emplace_back(path.substr(pos));
      break;
    }
    out.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

bool IsWildcard(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Takes an unsigned char so that bytes from 0x80 up fall under the upper bound instead of turning
// negative.
bool CookieNameByte(unsigned char c) {
  // A token character (no separators, controls or spaces).
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool CookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::shared_ptr<BodyReader> MemoryBody(std::string text) {
  return std::make_shared<StringBody>(std::move(text));
}

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.name, name)) return h.value;
  }
  return "";
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

// Parses the whole query again on each call. A key sent without a value reads as "", the same as
// an absent key.
std::string Request::queryValue(std::string_view name) const {
  QueryValues q = ParseQuery(query);
  auto it = q.find(std::string(name));
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& h : headers) {
    if (!SameName(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      // rest moves on before any of the checks below, so a skipped part cannot be looked at twice
      // and the loop ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      if (k.empty() || !std::all_of(k.begin(), k.end(), [](char c) { return CookieNameByte(c); })) continue;
      // The quotes come off before the value check, because CookieValueByte rejects a quote: b="x
      // y" is found as x y, while a lone quote inside the value drops the cookie.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), [](char c) { return CookieValueByte(c); })) continue;
      // A part with a bad name or value was skipped above, so a later well-formed cookie of the
      // same name can still be found.
      if (k == name) return std::string(v);
    }
  }
  return std::nullopt;
}

// A result of exactly `limit` bytes does not tell whether more of the body follows. A failed read
// gives the error alone; the bytes gathered so far are dropped.
boost::asio::awaitable<Result<std::string>> Request::ReadUpTo(const runtime::Context& ctx,
                                                              std::size_t limit) {
  std::string out;
  std::vector<std::uint8_t> chunk(std::min<std::size_t>(limit, 64 * 1024));
  while (out.size() < limit) {
    // Caps the last read so out never exceeds limit: with a limit of 100000 and a first read of
    // 65536 bytes, the next asks for at most 34464.
    const std::size_t want = std::min(chunk.size(), limit - out.size());
    Result<std::size_t> n = co_await body->Read(ctx, MutByteView(chunk.data(), want));
    if (!n.ok()) co_return n.error();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  co_return out;
}

// Replaces the value in place, keeping the header's position and the spelling of its name. Just
// the first match changes; further ones put there by add stay.
void Response::set(std::string name, std::string value) {
  for (auto& h : headers) {
    if (SameName(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

void Response::add(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.name, name)) return h.value;
  }
  return "";
}

Response JSONResponse(int status, const json::Value& v) {
  std::string text = json::Dump(v);
  // Must happen before the text is handed on, since JSONTextResponse does no escaping.
  app::EscapeHtmlInJson(text);
  return JSONTextResponse(status, std::move(text));
}

Response JSONTextResponse(int status, std::string text) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.set("Cache-Control", "no-store");
  r.body = std::move(text);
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

Result<json::Value> DecodeFirstValue(std::string_view text, json::ParseWork* work) {
  // The program's own reader: its work grows with the text alone, however
  // many members an object has (bodies come from clients that may lie).
  auto v = json::ParseFirst(text, kMaxRequestDepth, work);
  if (!v.ok()) return Error("json_invalid");
  return v;
}

std::optional<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }

QueryValues ParseQuery(std::string_view query) {
  QueryValues out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The ";" is looked for in the raw pair, so one sent as "%3B" is kept in the value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    // A pair without "=" counts as a key with an empty value: "a=1&b&a=2" gives a the values "1"
    // and "2", and b one empty value.
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    out[*k].push_back(std::move(*v));
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The shift below needs an unsigned value: byte 0xC3 gives digits 12 and 3, so "%C3", where a
    // negative char would index outside kHex.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      // Each pair writes at least "=", so out is non-empty after the first one even when its key
      // and value are both empty.
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string HostOfHeader(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::string(host);
  std::string_view name;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    // "[host]:port" only: the bracket closes just before the last colon.
    if (close == std::string_view::npos || close + 1 != colon) return std::string(host);
    // For "[::1]:80" the last colon is at 5 and the bracket closes at 4, so three characters from
    // 1 on are taken: "::1". A bare "[::1]" fails the test above and comes back with its brackets.
    name = host.substr(1, close - 1);
  } else {
    name = host.substr(0, colon);
    // More than one colon without brackets is not a host and port: "::1" is returned whole.
    if (name.find(':') != std::string_view::npos) return std::string(host);
  }
  std::string_view port = host.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::string(host);
  if (name.find_first_of("[]") != std::string_view::npos) return std::string(host);
  return std::string(name);
}

// The pattern must be a method, one space and a path starting with "/"; a path without it yields
// no segments and matches no request. Adding a route may move the stored ones, so handler pointers
// obtained from Match do not outlive a later call.
void Router::Handle(std::string_view pattern, Handler h) {
  const std::size_t space = pattern.find(' ');
  Route r;
  r.method = std::string(pattern.substr(0, space));
  std::string_view path = pattern.substr(space + 1);
  r.segments = SplitPath(path);
  if (!r.segments.empty() && r.segments.back() == "{$}") {
    r.segments.back().clear();  // the trailing slash, and nothing after it
  } else if (!r.segments.empty() && r.segments.back().empty()) {
    // "/assets/" is stored as the single segment "assets" with prefix set; "/" is stored with no
    // segments and so takes any path that starts with "/".
    r.segments.pop_back();
    r.prefix = true;
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

namespace {

struct Candidate {
  std::size_t index;
  std::vector<std::pair<std::string, std::string>> params;
};

}  // namespace

const Handler* Router::Match(Request& r, Response& fallback) const {
  const std::vector<std::string> raw = SplitPath(r.path);
  std::vector<std::string> got;
  got.reserve(raw.size());
  // Unescaping comes after the split, so "/a%2Fb" is one segment "a/b" and a param may contain a
  // "/".
  for (const auto& s : raw) got.push_back(SegmentText(s));

  auto matches = [&](const Route& route, std::vector<std::pair<std::string, std::string>>& params) {
    if (raw.empty()) return false;
    // A prefix route needs at least one segment beyond its own: "/assets/" and "/assets/x" match
    // "GET /assets/", but "/assets" does not.
    if (route.prefix ? got.size() <= route.segments.size() : got.size() != route.segments.size())
      return false;
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
      const std::string& w = route.segments[i];
      if (IsWildcard(w)) {
        if (got[i].empty()) return false;
        params.emplace_back(w.substr(1, w.size() - 2), got[i]);
      } else if (w != got[i]) {
        return false;
      }
    }
    return true;
  };
  // True when a is more specific than b (both match the same path).
  auto more_specific = [this](std::size_t a, std::size_t b) {
    const Route& x = routes_[a];
    const Route& y = routes_[b];
    if (x.prefix != y.prefix) return !x.prefix;
    if (x.segments.size() != y.segments.size()) return x.segments.size() > y.segments.size();
    for (std::size_t i = 0; i < x.segments.size(); ++i) {
      const bool wx = IsWildcard(x.segments[i]);
      const bool wy = IsWildcard(y.segments[i]);
      // The first position where just one side is a wildcard decides: for "/a/b", "/a/{x}" beats
      // "/{y}/b".
      if (wx != wy) return !wx;
    }
    return false;
  };

  std::optional<Candidate> best;
  std::set<std::string> allowed;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    // Fresh for each route, because a match that fails halfway may already have added params.
    std::vector<std::pair<std::string, std::string>> params;
    if (!matches(route, params)) continue;
    // Recorded before the method is compared, so that allowed ends up with the methods of all
    // routes matching the path; if it is empty, the path itself is unknown.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
    if (route.method != r.method && !(route.method == "GET" && r.method == "HEAD")) continue;
    // Of two equally specific routes neither beats the other, so the one registered first stays.
    if (!best || more_specific(i, best->index)) best = Candidate{i, std::move(params)};
  }
  if (best) {
    r.params = std::move(best->params);
    // Points into routes_, so it is valid as long as the router lives and its table is unchanged.
    // fallback is left untouched here.
    return &routes_[best->index].handler;
  }
  if (allowed.empty()) {
    fallback = PlainText(404, "404 page not found");
  } else {
    fallback = PlainText(405, "Method Not Allowed");
    std::string list;
    // The set is sorted and free of duplicates, so a path with GET and POST routes gives "GET,
    // HEAD, POST".
    for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
    fallback.set("Allow", list);
  }
  return nullptr;
}

}  // namespace vumo::ui
