#pragma once
// The owner's answer to a "search" request of a share session: every hit of
// the request's query below its folder, unpaged (the server cuts the page).
// It walks the share's folder on disk; the name index answers instead once
// the index registry is there to keep one per share.

#include <boost/asio/awaitable.hpp>

#include "app/core/services.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// The walk search of req.path for req.query in the share, on the worker
// pool (it reads the disk), with the system clock.
boost::asio::awaitable<Result<protocol::SearchResult>> answerSearch(App& app, const Share& share,
                                                                    const protocol::shareRequest& req);

}  // namespace vumo::app::shares
