#include "app/shares/owner_search.hpp"

#include "app/core/app.hpp"
#include "app/shares/search.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::shares {

boost::asio::awaitable<Result<protocol::SearchResult>> answerSearch(App& app, const Share& share,
                                                                    const protocol::shareRequest& req) {
  auto walk = [share, path = req.path, query = req.query] {
    return searchShare(path, query, SystemNanos, share);
  };
  Result<protocol::SearchResult> found = co_await runtime::OffLoad(app.workers(), std::move(walk));
  co_return found;
}

}  // namespace vumo::app::shares
