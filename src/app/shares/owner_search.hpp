#pragma once
// The owner's answer to a "search" request of a share session: every hit of
// the request's query below its folder, unpaged (the server cuts the page),
// from the share's name index, or by walking the share's folder whenever the
// index cannot answer.

#include <boost/asio/awaitable.hpp>

#include "app/core/services.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// The indexed search of req.path for req.query in the share (its blocking
// work on the worker pool), with the application's clock.
boost::asio::awaitable<Result<protocol::SearchResult>> answerSearch(App& app, const Share& share,
                                                                    const protocol::shareRequest& req);

}  // namespace vumo::app::shares
