/*
 * Turns each question about another device's shares into a request passed to askShare, then picks
 * the matching part out of the answer. Arguments are checked before a request is built, and errors
 * travel back as return values. The search across shares is built from the others: it lists the
 * shares, lets a few workers run the single-share search, and waits until the last one signals.
 * The workers share one record, in which each result sits at the index of its share, so the order
 * of completion does not matter.
 */
#include "app/shares/remote.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/core/app.hpp"
#include "app/shares/client.hpp"
#include "app/shares/fold.hpp"
#include "app/shares/relpath.hpp"
#include "app/store/job.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app::shares {

namespace asio = boost::asio;
using runtime::Context;

namespace {

Error Invalid() { return Error("share_request_invalid"); }

// The query rule and the owner's "search", checked before any search.
asio::awaitable<Status> searchable(App& app, const std::string& device, const std::string& query) {
  // The query comes first because checking it needs no wait. Both strings are references into the
  // caller's coroutine frame, which stays alive while it awaits this one.
  auto words = queryWords(query);
  if (!words) co_return words.error();
  bool search = co_await app.awaitFeature(device, "search");
  if (!search) co_return Error("share_search_unsupported");
  co_return Ok();
}

// State shared by the workers and the coroutine that waits for them, held by shared_ptr. mu guards
// next, running and the results. next is the first share not yet taken, and running counts the
// workers that have not finished.
struct searchAll {
  std::mutex mu;
  std::size_t next = 0;
  std::size_t running = 0;
  // Sized before the first worker starts and never resized after that. A slot stays empty until
  // its search has ended, with a result or an error.
  std::vector<std::optional<Result<protocol::SearchResult>>> results;
  runtime::Event done;
};

// Takes the next share to search until none is left.
asio::awaitable<void> searchWorker(std::shared_ptr<App> app, std::string device,
                                   std::shared_ptr<const std::vector<protocol::RemoteShare>> shares,
                                   std::string query, std::int64_t limit, std::shared_ptr<searchAll> all) {
  const std::string root;
  for (;;) {
    std::size_t i = 0;
    {
      // Held only to claim an index, never across the co_await below, where the coroutine may
      // resume on another thread. With 6 shares, four workers take 0 to 3, the first two to finish
      // take 4 and 5, and then all of them leave the loop.
      std::lock_guard lk(all->mu);
      if (all->next >= shares->size()) break;
      i = all->next++;
    }
    const std::string& share = (*shares)[i].id;
    Result<protocol::SearchResult> r = co_await RemoteSearchPage(*app, device, share, root, query, 0, limit);
    std::lock_guard lk(all->mu);
    all->results[i].emplace(std::move(r));
  }
  bool last = false;
  {
    std::lock_guard lk(all->mu);
    // Counting down and testing under one lock makes exactly one worker the last. By then every
    // result has been stored.
    last = --all->running == 0;
  }
  if (last) all->done.Set();
}

}  // namespace

asio::awaitable<Result<std::vector<protocol::RemoteShare>>> RemoteShares(App& app, std::string device) {
  protocol::shareRequest req;
  req.op = protocol::shareop::kShares;
  Result<shareAnswer> r = co_await askShare(app, std::move(device), std::move(req));
  if (!r) co_return r.error();
  co_return std::move(r->head.shares);
}

asio::awaitable<Result<protocol::RemoteListing>> RemoteList(App& app, std::string device, std::string share,
                                                            std::string path, std::int64_t offset,
                                                            std::string sort) {
  if (sort != "" && sort != "newest" && sort != "oldest" && sort != "largest") co_return Invalid();
  protocol::shareRequest req;
  req.op = protocol::shareop::kList;
  req.share = std::move(share);
  req.path = std::move(path);
  req.offset = offset;
  req.sort = std::move(sort);
  Result<shareAnswer> r = co_await askShare(app, std::move(device), std::move(req));
  if (!r) co_return r.error();
  // An answer without a listing becomes an empty page, not an error.
  co_return r->head.listing.value_or(protocol::RemoteListing{});
}

asio::awaitable<Result<protocol::SearchResult>> RemoteSearchPage(App& app, std::string device,
                                                                 std::string share, std::string path,
                                                                 std::string query, std::int64_t offset,
                                                                 std::int64_t limit) {
  Status ok = co_await searchable(app, device, query);
  if (!ok.ok()) co_return ok.error();
  protocol::shareRequest req;
  req.op = protocol::shareop::kSearch;
  req.share = std::move(share);
  req.path = std::move(path);
  req.query = std::move(query);
  // A negative offset is sent as 0, while the limit goes out as given.
  req.offset = std::max<std::int64_t>(offset, 0);
  req.limit = limit;
  // Kept because req is moved away in the next call and the paging below needs the offset that was
  // sent.
  const std::int64_t page_offset = req.offset;
  Result<shareAnswer> r = co_await askShare(app, std::move(device), std::move(req));
  if (!r) co_return r.error();
  if (!r->head.search) co_return Error("share_search_unsupported");
  protocol::SearchResult result = std::move(*r->head.search);
  // An owner that answered every hit at once.
  const auto n = static_cast<std::int64_t>(result.entries.size());
  // With a limit of 50, an answer of 120 entries and a total of 120 is cut to its page here. A
  // page of 50 out of 120 is left alone, and so is any answer when the limit is 0 or less.
  if (limit > 0 && limit < n && n == result.total) result = searchPage(std::move(result), page_offset, limit);
  co_return result;
}

asio::awaitable<Result<std::vector<SearchGroup>>> RemoteSearchAll(App& app, std::string device,
                                                                  std::string query, std::int64_t limit) {
  // Checked here as well as in each page search, so that a bad query fails before the shares are
  // even asked for.
  Status ok = co_await searchable(app, device, query);
  if (!ok.ok()) co_return ok.error();
  Result<std::vector<protocol::RemoteShare>> listed = co_await RemoteShares(app, device);
  if (!listed) co_return listed.error();
  if (listed->size() > kSearchAllShares) listed->resize(kSearchAllShares);
  // The workers only read this list, so it needs no lock, and shared ownership keeps it alive for
  // each of them.
  auto shares = std::make_shared<const std::vector<protocol::RemoteShare>>(std::move(*listed));
  std::vector<SearchGroup> groups;
  // Without this return no worker would start, done would never be set and the wait below would
  // not end.
  if (shares->empty()) co_return groups;

  auto all = std::make_shared<searchAll>();
  all->results.resize(shares->size());
  // Set in full before the first worker starts; counting up while spawning could let an early
  // finisher see zero and signal too soon. Two shares get two workers, ten get four.
  all->running = std::min(kSearchAllAtOnce, shares->size());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The count is copied to n because workers may already be lowering running while this loop goes
  // on.
  for (std::size_t i = 0, n = all->running; i < n; ++i) {
    runtime::Spawn(ex, "share search",
                   searchWorker(app.shared_from_this(), device, shares, query, limit, all));
  }
  (void)co_await all->done.Wait(Context::Background());

  // All workers are past their last access to the results, so they are read without the lock.
  std::optional<Error> first_error;
  for (std::size_t i = 0; i < shares->size(); ++i) {
    Result<protocol::SearchResult>& r = *all->results[i];
    if (!r) {
      // Going by index makes this the first failure in share order, not in time. It is returned
      // only if no share has hits; otherwise the groups are returned and the failure is not
      // reported.
      if (!first_error) first_error = r.error();
      continue;
    }
    if (r->total <= 0) continue;
    groups.push_back(
        {(*shares)[i].id, (*shares)[i].name, std::move(r->entries), r->total, r->next, r->partial});
  }
  if (groups.empty() && first_error) co_return *first_error;
  co_return groups;
}

asio::awaitable<Result<std::int64_t>> RemoteFetch(App& app, std::string device, std::string share,
                                                  std::vector<std::string> paths) {
  if (paths.empty() || paths.size() > kMaxFetchPaths) co_return Invalid();
  std::optional<Vumo> vumo = app.vumos().Get(device);
  // A device without a record passes this check, and the request itself decides.
  if (vumo && vumo->refused) co_return Error("vumo_receive_off_local");
  protocol::shareRequest req;
  req.op = protocol::shareop::kFetch;
  req.share = std::move(share);
  req.paths = std::move(paths);
  // Made once per call, so repeats of this request carry the same id, while a new call to
  // RemoteFetch counts as a new fetch.
  req.fetch_id = NewJobID();
  Result<shareAnswer> r = co_await askShare(app, std::move(device), std::move(req));
  if (!r) co_return r.error();
  co_return r->head.queued;
}

asio::awaitable<Result<Bytes>> RemoteImage(App& app, Context ctx, std::string device, std::string share,
                                           std::string path, std::string kind) {
  if (kind != "thumb" && kind != "preview") co_return Invalid();
  runtime::AsyncSemaphore& slots = app.remoteImages();
  Status got = co_await slots.Acquire(ctx);
  if (!got.ok()) co_return got.error();
  // Created only once a slot has been acquired, and alive until the coroutine returns, so the slot
  // stays taken for the whole request.
  runtime::SemaphoreGuard slot(slots);
  // ctx may have ended during the wait for a slot; nothing is sent then.
  if (Status live = ctx.Check(); !live.ok()) co_return live.error();
  protocol::shareRequest req;
  req.op = protocol::shareop::kImage;
  req.share = std::move(share);
  req.path = std::move(path);
  req.kind = std::move(kind);
  Result<shareAnswer> r = co_await askShare(app, std::move(device), std::move(req));
  if (!r) co_return r.error();
  if (r->body.empty()) co_return Error("image_unsupported");
  co_return std::move(r->body);
}

}  // namespace vumo::app::shares
