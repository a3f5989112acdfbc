// The routes of shared folders: this device's shares (add, change who may
// browse and write, remove) and other devices' shares (their list, a
// folder's page, searches, fetches and pictures).

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "app/shares/ranges.hpp"
#include "app/shares/remote.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "runtime/executor.hpp"
#include "ui/server.hpp"

namespace vumo::ui {

namespace asio = boost::asio;

namespace {

struct ShareAddRequest {
  std::string path;
  std::vector<std::string> vumos;
};
VUMO_JSON_FIELDS(ShareAddRequest, json::F("path", &R::path), json::F("vumos", &R::vumos))

struct RemoteFetchRequest {
  std::string share;
  std::vector<std::string> paths;
};
VUMO_JSON_FIELDS(RemoteFetchRequest, json::F("share", &R::share), json::F("paths", &R::paths))

// A query number; one that does not parse counts as 0.
std::int64_t QueryInt(const Request& req, std::string_view name) {
  const std::string text = req.queryValue(name);
  std::int64_t v = 0;
  // The whole text has to be a number: "12" gives 12, while "12x", "+5", an empty or missing value
  // and one too large for 64 bits give 0. A negative number such as -5 does parse and is passed
  // on.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// A remote operation's failure: 502 with its code; the search routes tell
// the refusal of the request itself apart with 400.
Response RemoteFailure(const Error& e, bool search = false) {
  // For a search, share_request_invalid means that the query itself was refused, so it is told
  // apart from a failure on the way to the other device. Without the flag the same code goes out
  // as 502.
  if (search && e.is("share_request_invalid")) return ErrorResponse(400, e.code());
  return ErrorResponse(502, e.code());
}

// The path as the registry will take it (trimmed, absolute, lexically
// clean), so that the share root is checked on the folder that is shared;
// none when the registry would refuse it anyway.
std::optional<std::string> ShareFolder(std::string_view path) {
  const std::string_view trimmed = utf8::TrimSpace(path);
  // A relative path is refused because it would depend on the working directory. A NUL byte is
  // refused because system calls would end the path there, and the folder checked would differ
  // from the folder opened.
  if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string_view::npos)
    return std::nullopt;
  return CleanPath(trimmed);
}

// The limit of a search across shares: 1 to 50, anything else 12.
std::int64_t SearchAllLimit(const Request& req) {
  const std::int64_t limit = QueryInt(req, "limit");
  // A limit out of range is replaced and not clamped: 50 stays 50, but 51 gives 12. A missing or
  // malformed limit arrives from QueryInt as 0 and gives 12 as well.
  return limit >= 1 && limit <= 50 ? limit : 12;
}

}  // namespace

// Copies the configured actions and fills the unset ones with the real operations, so a
// configuration can replace a single action and keep the rest. The lambdas refer to the
// application object itself, which therefore has to outlive them. Handlers keep the returned copy
// in a local, so the callable is still there while its operation is awaited.
RemoteActions Server::remote() const {
  RemoteActions r = config_.remote;
  app::App& a = *config_.app;
  namespace sh = app::shares;
  if (!r.shares) r.shares = [&a](std::string v) { return sh::RemoteShares(a, std::move(v)); };
  if (!r.list) {
    r.list = [&a](std::string v, std::string s, std::string p, std::int64_t o, std::string sort) {
      return sh::RemoteList(a, std::move(v), std::move(s), std::move(p), o, std::move(sort));
    };
  }
  if (!r.search) {
    r.search = [&a](std::string v, std::string s, std::string p, std::string q, std::int64_t o,
                    std::int64_t l) {
      return sh::RemoteSearchPage(a, std::move(v), std::move(s), std::move(p), std::move(q), o, l);
    };
  }
  if (!r.search_all) {
    r.search_all = [&a](std::string v, std::string q, std::int64_t l) {
      return sh::RemoteSearchAll(a, std::move(v), std::move(q), l);
    };
  }
  if (!r.fetch) {
    r.fetch = [&a](std::string v, std::string s, std::vector<std::string> p) {
      return sh::RemoteFetch(a, std::move(v), std::move(s), std::move(p));
    };
  }
  if (!r.image) {
    // Takes the request's context, which the listing and search actions do not, so that the work
    // can be tied to the request that asked for it.
    r.image = [&a](runtime::Context c, std::string v, std::string s, std::string p, std::string k) {
      return sh::RemoteImage(a, std::move(c), std::move(v), std::move(s), std::move(p), std::move(k));
    };
  }
  if (!r.chunk) {
    r.chunk = [&a](runtime::Context c, std::string v, std::string s, std::string p, std::int64_t n) {
      return sh::RemoteChunk(a, std::move(c), std::move(v), std::move(s), std::move(p), n);
    };
  }
  return r;
}

asio::awaitable<Response> Server::handleShareAdd(Request& req) {
  ShareAddRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  // The cleaned path is used for both the root check and Add. With a share root of /srv,
  // "/srv/../etc" is therefore judged as "/etc" and not by its first letters.
  std::optional<std::string> folder = ShareFolder(body.path);
  if (!folder) co_return ErrorResponse(400, "share_path_invalid");
  if (!allowedPath(*folder)) co_return ErrorResponse(400, "path_outside_share_root");
  app::App& a = *config_.app;
  const std::string& path = *folder;
  std::vector<std::string>& vumos = body.vumos;
  Result<app::Share> added =
      co_await runtime::OffLoad(a.workers(), [&] { return a.shares().Add(path, vumos); });
  if (!added) co_return ErrorResponse(400, added.error().code());
  // What is stored is the folder with a final link resolved: a link swapped
  // in since the check must not share a folder outside the root either.
  if (!allowedPath(added->path)) {
    const std::string id = added->id;
    (void)co_await runtime::OffLoad(a.workers(), [&] { return a.shares().Remove(id); });
    co_return ErrorResponse(400, "path_outside_share_root");
  }
  // Reached only when the share was added and passed both checks, so a refused request does not
  // announce a change.
  a.bus().Changed();
  co_return JSONResponse(200, json::Value{{"id", added->id}});
}

asio::awaitable<Response> Server::handleShareUpdate(Request& req) {
  // Decoded straight into the registry's own change type, so its JSON fields are defined with that
  // type and not here.
  app::ShareUpdate change;
  if (auto bad = co_await Decode(req, change)) co_return std::move(*bad);
  const std::string id = req.param("id");
  app::App& a = *config_.app;
  Result<app::Share> updated =
      co_await runtime::OffLoad(a.workers(), [&] { return a.shares().Update(id, change); });
  // Returns before Changed, so a refused update is answered without announcing a change.
  if (!updated) co_return ErrorResponse(400, updated.error().code());
  a.bus().Changed();
  co_return NoContent();
}

asio::awaitable<Response> Server::handleShareRemove(Request& req) {
  const std::string id = req.param("id");
  app::App& a = *config_.app;
  // The worker borrows id, a copy held in this frame, so it stays valid until Remove is done.
  Status st = co_await runtime::OffLoad(a.workers(), [&] { return a.shares().Remove(id); });
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  a.bus().Changed();
  co_return NoContent();
}

asio::awaitable<Response> Server::handleRemoteShares(Request& req) {
  const RemoteActions r = remote();
  Result<std::vector<protocol::RemoteShare>> shares = co_await r.shares(req.param("vumo"));
  if (!shares) co_return RemoteFailure(shares.error());
  co_return JSONResponse(200, json::Value{{"shares", json::ToJson(*shares)}});
}

asio::awaitable<Response> Server::handleRemoteList(Request& req) {
  const RemoteActions r = remote();
  Result<protocol::RemoteListing> page =
      co_await r.list(req.param("vumo"), req.queryValue("share"), req.queryValue("path"),
                      QueryInt(req, "offset"), req.queryValue("sort"));
  if (!page) co_return RemoteFailure(page.error());
  co_return JSONResponse(200, json::ToJson(*page));
}

asio::awaitable<Response> Server::handleRemoteSearch(Request& req) {
  const RemoteActions r = remote();
  Result<protocol::SearchResult> found =
      co_await r.search(req.param("vumo"), req.queryValue("share"), req.queryValue("path"),
                        req.queryValue("q"), QueryInt(req, "offset"), QueryInt(req, "limit"));
  if (!found) co_return RemoteFailure(found.error(), true);
  co_return JSONResponse(200, json::ToJson(*found));
}

asio::awaitable<Response> Server::handleRemoteSearchAll(Request& req) {
  const RemoteActions r = remote();
  Result<std::vector<app::shares::SearchGroup>> groups =
      co_await r.search_all(req.param("vumo"), req.queryValue("q"), SearchAllLimit(req));
  if (!groups) co_return RemoteFailure(groups.error(), true);
  co_return JSONResponse(200, json::Value{{"groups", json::ToJson(*groups)}});
}

asio::awaitable<Response> Server::handleRemoteFetch(Request& req) {
  RemoteFetchRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  const RemoteActions r = remote();
  // The answer gives the number that the fetch reports as queued; it does not wait for the files
  // to arrive.
  Result<std::int64_t> queued = co_await r.fetch(req.param("vumo"), body.share, body.paths);
  if (!queued) co_return RemoteFailure(queued.error());
  co_return JSONResponse(200, json::Value{{"queued", *queued}});
}

asio::awaitable<Response> Server::handleRemoteImage(Request& req) {
  const RemoteActions r = remote();
  Result<Bytes> jpeg = co_await r.image(req.ctx, req.param("vumo"), req.queryValue("share"),
                                        req.queryValue("path"), req.queryValue("kind"));
  // The page dropped the request (the user scrolled on): nobody to answer.
  if (req.ctx.Cancelled()) {
    Response gone;
    gone.no_answer = true;
    co_return gone;
  }
  if (!jpeg) co_return RemoteFailure(jpeg.error());
  Response resp;
  resp.status = 200;
  resp.set("Content-Type", "image/jpeg");
  // Lets the user's own browser keep the picture for 86400 seconds, which is 24 hours, while
  // "private" keeps it out of shared caches.
  resp.set("Cache-Control", "private, max-age=86400");
  // The bytes come from another device, so the browser is told to hold to the declared image type
  // and not guess one from the content.
  resp.set("X-Content-Type-Options", "nosniff");
  resp.body.assign(jpeg->begin(), jpeg->end());
  co_return resp;
}

}  // namespace vumo::ui
