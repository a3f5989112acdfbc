/*
 * Passes a request's path and query to the indexed share search, stamped with the application's
 * wall clock, and hands back its result or error unchanged.
 */
#include "app/shares/owner_search.hpp"

#include "app/core/app.hpp"
#include "app/shares/index_registry.hpp"

namespace vumo::app::shares {

boost::asio::awaitable<Result<protocol::SearchResult>> answerSearch(App& app, const Share& share,
                                                                    const protocol::shareRequest& req) {
  Result<protocol::SearchResult> found =
      co_await searchShareIndexed(app, req.path, req.query, WallNanos(app.clock()), share);
  co_return found;
}

}  // namespace vumo::app::shares
