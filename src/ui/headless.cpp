// Headless server mode: the password login with its limiter, the guest
// pairing routes that a visitor of the login page may use, and the rule
// that keeps every local path inside the share root.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "runtime/executor.hpp"
#include "ui/password.hpp"
#include "ui/server.hpp"

namespace vumo::ui {

namespace asio = boost::asio;

namespace {

struct LoginRequest {
  std::string password;
};
VUMO_JSON_FIELDS(LoginRequest, json::F("password", &R::password))

constexpr std::int64_t kLoginCookieAge = 2'592'000;  // 30 days, in seconds

// A check that reserve allowed always settles: one that never finished (the
// client went away, the work failed) counts as failed.
class Reservation {
 public:
  explicit Reservation(LoginLimiter& l) : limiter_(l) {}
  ~Reservation() {
    if (!settled_) limiter_.settle(false);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  void settle(bool ok) {
    settled_ = true;
    limiter_.settle(ok);
  }

 private:
  LoginLimiter& limiter_;
  bool settled_ = false;
};

}  // namespace

std::optional<std::string> ResolveExisting(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    abs = std::string(cwd) + "/" + abs;
  }
  // Cleaned lexically first, as routes clean the paths they use: with no
  // ".." left, the kernel's walk and the text mean the same folder.
  const std::string clean = CleanPath(abs);
  std::vector<std::string> elems;
  for (std::size_t i = 1; i < clean.size();) {
    const std::size_t j = std::min(clean.find('/', i), clean.size());
    elems.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  // The longest prefix that exists is resolved; what follows it does not
  // exist yet and is joined as it stands.
  for (std::size_t n = elems.size();; --n) {
    std::string prefix;
    for (std::size_t i = 0; i < n; ++i) prefix += "/" + elems[i];
    if (prefix.empty()) prefix = "/";
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf)) {
      std::string out = buf;
      for (std::size_t i = n; i < elems.size(); ++i) {
        if (out.back() != '/') out += '/';
        out += elems[i];
      }
      return out;
    }
    if (errno != ENOENT || n == 0) return std::nullopt;
  }
}

bool Server::allowedPath(const std::string& path) const {
  if (!confined()) return true;
  if (utf8::TrimSpace(path).empty()) return false;
  const auto root = ResolveExisting(config_.headless->share_root);
  const auto resolved = ResolveExisting(path);
  if (!root || !resolved) return false;
  const std::string rel = std::filesystem::path(*resolved).lexically_relative(*root).string();
  if (rel.empty()) return false;  // no relative form at all
  return rel != ".." && !rel.starts_with("../");
}

Result<std::string> Server::localPath(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return Error("invalid_request");
  if (!confined()) return std::string(path);
  if (utf8::TrimSpace(path).empty()) return Error("path_outside_share_root");
  std::string clean = CleanPath(path);
  if (!allowedPath(clean)) return Error("path_outside_share_root");
  return clean;
}

asio::awaitable<Response> Server::handleLogin(Request& req) {
  if (req.header(kGuardHeader) != "1") co_return ErrorResponse(403, "csrf");
  // The limiter is asked before the body is read: while it refuses, a
  // client without the password costs the server no reading or decoding,
  // and at most as many bodies as it allows checks are read at once.
  if (!logins_.reserve()) co_return ErrorResponse(429, "login_rate_limited");
  Reservation held(logins_);
  LoginRequest body;
  if (auto bad = co_await Decode(req, body)) {
    held.settle(true);  // no password was tried: nothing to count
    co_return std::move(*bad);
  }
  const std::string& line = config_.headless->password_hash;
  const std::string& password = body.password;
  // The derivation takes its time (600,000 rounds): off the I/O threads.
  const bool ok =
      co_await runtime::OffLoad(config_.app->workers(), [&] { return checkPassword(line, password); });
  held.settle(ok);
  if (!ok) {
    config_.log->Info("ui login refused");
    co_return ErrorResponse(401, "login_invalid");
  }
  Response r = NoContent();
  r.add("Set-Cookie", std::string(kSessionCookie) + "=" + sessionValue() + "; Path=/; Max-Age=" +
                          std::to_string(kLoginCookieAge) + "; HttpOnly; SameSite=Strict");
  co_return r;
}

asio::awaitable<Response> Server::handleGuestPairStart(Request& req) {
  if (req.header(kGuardHeader) != "1") co_return ErrorResponse(403, "csrf");
  Status st = co_await config_.app->pairing().StartGuest(req.ctx);
  if (!st.ok()) {
    const std::string& code = st.error().code();
    co_return ErrorResponse(code == "guest_pair_limited" ? 429 : 409, code);
  }
  config_.log->Info("guest pairing opened");
  co_return JSONResponse(200, json::ToJson(config_.app->pairing().GuestStatus()));
}

asio::awaitable<Response> Server::handleGuestPairStatus(Request& req) {
  if (req.header(kGuardHeader) != "1") co_return ErrorResponse(403, "csrf");
  co_return JSONResponse(200, json::ToJson(config_.app->pairing().GuestStatus()));
}

}  // namespace vumo::ui
