// The relay's HTTP calls as anyone on the network may make them. The input
// is one or more raw requests, each after a mode byte, parsed as a
// connection parses them and answered by the relay's handler against a
// fresh database in which device A is registered (B too, as a target).
// The mode byte's low two bits say how the request is signed: as it came,
// by A, by A with a time outside the window, or by C (registered only once a
// request in the same input registers it); the first mode byte's next two
// bits choose open, password or invitation registration. In the target, the
// body and the Authorization header, "@A", "@B" and "@C" stand for the
// device ids, "@a" and "@c" for the cards of A and C, "@t" for an invitation
// token and "@h" for its hash.
//
// Every answer must be well formed (never a 500, JSON bodies that parse,
// refusals as {"error": code}); a signed call must never succeed without a
// signature the relay checked, must refuse an unknown device and a stale
// time with the right code, and must never be refused for its signature
// when it was signed correctly. A signature header that parses is exactly
// its own canonical form.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "asio/request_parser.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "protocol/identity.hpp"
#include "relay/server_internal.hpp"

namespace {

using namespace vumo;
using namespace vumo::relay;
using namespace vumo::relay::server;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %.400s\n", what, detail.c_str());
  std::abort();
}
void Check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) Fail(what, detail);
}

class NullSink final : public applog::Sink {
 public:
  void Write(std::string_view) override {}
};

protocol::Identity FixedIdentity(std::uint8_t seed) {
  Bytes sign(32, seed), kx(32, static_cast<std::uint8_t>(seed + 1));
  auto id = protocol::IdentityFromSeeds(sign, kx);
  if (!id.ok()) std::abort();
  return std::move(*id);
}

struct World {
  protocol::Identity a = FixedIdentity(1);
  protocol::Identity b = FixedIdentity(3);
  protocol::Identity c = FixedIdentity(5);
  std::string token = crypto::Base64UrlEncode(Bytes(32, 7));
  std::string token_hash;
  std::filesystem::path dir;

  World() {
    auto raw = crypto::Base64UrlDecode(token);
    auto d = crypto::Sha256Digest(ByteView(*raw));
    token_hash = crypto::HexEncode(ByteView(d.data(), d.size()));
    char tmpl[] = "/tmp/vumo-relay-http-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string Expand(std::string_view in) const {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      char next = i + 1 < in.size() ? in[i + 1] : 0;
      std::string sub;
      if (in[i] == '@') {
        if (next == 'A') sub = a.ID();
        if (next == 'B') sub = b.ID();
        if (next == 'C') sub = c.ID();
        if (next == 'a') sub = json::EncodeCompact(a.Card("fuzz a"));
        if (next == 'c') sub = json::EncodeCompact(c.Card("fuzz c"));
        if (next == 't') sub = token;
        if (next == 'h') sub = token_hash;
      }
      if (sub.empty()) {
        out += in[i];
      } else {
        out += sub;
        ++i;
      }
    }
    return out;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

const std::set<std::string_view> kSignedPaths = {"/v1/invites", "/v1/observed", "/v1/limits",
                                                 "/v1/report",  "/v1/device",   "/v1/wake-token"};

bool SignedPath(std::string_view path) {
  if (kSignedPaths.count(path)) return true;
  return path.rfind("/v1/invites/", 0) == 0 && path.size() > 12 && path.size() <= 12 + 64 &&
         path.find('/', 12) == std::string_view::npos;
}

std::string ErrorCode(const Response& res) {
  auto v = json::Parse(res.body());
  if (!v.ok() || !v->is_object() || !v->contains("error") || !(*v)["error"].is_string()) return "";
  return (*v)["error"].get<std::string>();
}

// A header that parses is the canonical text of what it parsed to.
void CheckAuthHeader(std::string_view value) {
  auto claim = ParseAuthHeader(value);
  if (!claim.ok()) {
    Check(claim.error().is("auth_invalid"), "auth header error", std::string(value));
    return;
  }
  std::string again = "Vumo " + claim->device_id + " " + std::to_string(claim->time) + " " +
                      crypto::Base64UrlEncode(claim->signature);
  Check(again == value, "auth header not canonical", std::string(value));
}

enum class Signer { kAsGiven, kA, kAStale, kC };

class Harness {
 public:
  explicit Harness(int registration) : w_(TheWorld()) {
    static const char* kModes[] = {"open", "password", "invite", "open"};
    config_.registration = kModes[registration & 3];
    config_.join_key = "fuzz-join-key";
    std::error_code ec;
    for (const char* f : {"relay.db", "relay.db-wal", "relay.db-shm"})
      std::filesystem::remove(w_.dir / f, ec);
    auto store = Store::Open((w_.dir / "relay.db").string());
    if (!store.ok()) Fail("store", store.error().detail());
    const auto now = NowSeconds();
    for (const auto* id : {&w_.a, &w_.b}) {
      auto card = id->Card("fuzz");
      if (!(*store)->Register(card, now, 0).ok()) std::abort();
      registered_.insert(card.id);
    }
    relay_.emplace(config_, std::move(*store), log_);
  }

  ~Harness() {
    relay_->workers.join();
    relay_.reset();
  }

  void Handle(Request req, Signer signer) {
    std::string_view target(req.target().data(), req.target().size());
    const std::string path(target.substr(0, target.find('?')));
    std::string signed_by;
    if (signer != Signer::kAsGiven) {
      const auto& id = signer == Signer::kC ? w_.c : w_.a;
      auto when = std::chrono::system_clock::now();
      if (signer == Signer::kAStale) when -= std::chrono::seconds(kAuthWindowSeconds + 60);
      req.set(http::field::authorization, id.AuthHeader(std::string_view(req.method_string()), path, when));
      signed_by = id.ID();
    }
    if (auto h = req.find(http::field::authorization); h != req.end())
      CheckAuthHeader(std::string_view(h->value()));

    if (websocket::is_upgrade(req)) {
      // The upgrade itself needs a connection; its check is the same.
      auto device = relay_->Authenticate(req, path);
      const int status = device.ok() ? 200 : static_cast<int>(Refuse(req, device.error()).result_int());
      CheckSigned(signer, signed_by, status, device.ok() ? "" : device.error().code(), true, req);
      return;
    }

    std::optional<Response> res;
    const std::string remote = "192.0.2.1";
    asio::co_spawn(ioc_, HandleHttp(*relay_, req, remote), [&](std::exception_ptr e, Response r) {
      if (e) Fail("handler threw", std::string(target));
      res = std::move(r);
    });
    ioc_.run();
    ioc_.restart();
    Check(res.has_value(), "no answer", std::string(target));
    CheckResponse(req, *res);
    const int status = static_cast<int>(res->result_int());
    const std::string code = ErrorCode(*res);
    if (SignedPath(path) || path == "/v1/register")
      CheckSigned(signer, signed_by, status, code, SignedPath(path), req);
    Track(req, path, status, signed_by);
  }

 private:
  void CheckResponse(const Request& req, const Response& res) {
    const std::string what = std::string(req.method_string()) + " " + std::string(req.target());
    const int status = static_cast<int>(res.result_int());
    Check(status != 500, "relay answered 500", what + " " + res.body());
    Check(std::string(res[http::field::server]) == "vumo-relay", "answer without the server name", what);
    Check(res.keep_alive() == req.keep_alive(), "answer changed keep-alive", what);
    if (status == 204) {
      Check(res.body().empty(), "body on no content", what);
      return;
    }
    auto length = res.find(http::field::content_length);
    Check(length != res.end() && std::string(length->value()) == std::to_string(res.body().size()),
          "content length", what);
    if (res.body().empty()) return;
    Check(std::string(res[http::field::content_type]) == "application/json", "body that is not JSON", what);
    auto v = json::Parse(res.body());
    Check(v.ok(), "answer body does not parse", what + " " + res.body());
    if (status >= 400) {
      const std::string code = ErrorCode(res);
      Check(!code.empty() && code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos,
            "refusal without a code", what + " " + res.body());
    } else {
      Check(!(v->is_object() && v->contains("error")), "success with an error", what + " " + res.body());
    }
  }

  // signed_path: a call under the device's own signature (not registration).
  void CheckSigned(Signer signer, const std::string& signed_by, int status, const std::string& code,
                   bool signed_path, const Request& req) {
    const std::string what = std::string(req.method_string()) + " " + std::string(req.target()) + " -> " +
                             std::to_string(status) + " " + code;
    const bool ok = status >= 200 && status < 300;
    if (signer == Signer::kAsGiven) {
      // Nothing in the input can make a signature of a registered key.
      Check(!ok, "signed call succeeded without a signature", what);
      return;
    }
    if (!signed_path) return;  // registration checks the body first
    if (signer == Signer::kAStale) {
      if (registered_.count(signed_by)) {
        Check(status == 401 && code == "auth_expired", "stale signature not refused", what);
      } else {
        Check(status == 404 && code == "device_unknown", "removed device not refused", what);
      }
      return;
    }
    if (!registered_.count(signed_by)) {
      Check(status == 404 && code == "device_unknown", "unknown device not refused", what);
      return;
    }
    Check(status != 401, "correct signature refused", what);
  }

  // Registrations and removals change who is known.
  void Track(const Request& req, const std::string& path, int status, const std::string& signed_by) {
    if (status < 200 || status >= 300) return;
    if (path == "/v1/register") {
      auto body = json::Decode<protocol::RegisterRequest>(req.body(), kMaxBody);
      Check(body.ok() && body->card.Valid(), "registered a device without a valid card", req.body());
      registered_.insert(body->card.id);
    }
    if (path == "/v1/device" && req.method() == http::verb::delete_) registered_.erase(signed_by);
  }

  World& w_;
  Config config_;
  applog::Logger log_{std::make_shared<NullSink>(), applog::Level::kError};
  std::optional<Relay> relay_;
  asio::io_context ioc_;
  std::set<std::string> registered_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 256 * 1024) return 0;
  const World& w = TheWorld();
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Harness h((data[0] >> 2) & 3);
  std::uint8_t mode = data[0];
  std::string_view rest = input;
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    RequestParser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxBody);
    parser.eager(true);
    beast::error_code ec;
    while (!rest.empty() && !parser.is_done()) {
      std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
      if (ec || used == 0) break;
      rest.remove_prefix(used);
    }
    if (ec || !parser.is_done()) return 0;
    // The stand-ins are filled in after parsing, so that lengths in the
    // input stay right.
    Request req = parser.release();
    req.target(w.Expand(std::string_view(req.target().data(), req.target().size())));
    req.body() = w.Expand(req.body());
    if (req.has_content_length()) req.content_length(req.body().size());
    if (auto a = req.find(http::field::authorization); a != req.end())
      req.set(http::field::authorization, w.Expand(std::string_view(a->value())));
    h.Handle(std::move(req), static_cast<Signer>(mode & 3));
    // The next request's mode byte.
    if (rest.empty()) break;
    mode = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
  }
  return 0;
}
