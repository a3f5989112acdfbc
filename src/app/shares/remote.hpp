#pragma once
// What this device asks of another device's shares, each as one request on
// a share session (client.hpp): its shares, a folder's page, a search of
// one share or of all, a fetch of files and folders (sent back as ordinary
// transfers) and a picture. Local checks come first and send nothing when
// they fail; a code the owner sent back is returned as it came.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "protocol/share.hpp"
#include "runtime/context.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// The hits of one share in a search across a device's shares.
struct SearchGroup {
  std::string share;
  std::string name;
  std::vector<protocol::RemoteEntry> entries;
  std::int64_t total = 0;
  std::int64_t next = 0;
  bool partial = false;

  friend bool operator==(const SearchGroup&, const SearchGroup&) = default;
};
VUMO_JSON_FIELDS(SearchGroup, json::F("share", &R::share), json::F("name", &R::name),
                 json::F("entries", &R::entries), json::F("total", &R::total), json::F("next", &R::next),
                 json::F("partial", &R::partial, json::kOmitEmpty))

// A search across shares covers this many of them, this many at once.
inline constexpr std::size_t kSearchAllShares = 24;
inline constexpr std::size_t kSearchAllAtOnce = 4;

// The device's shares that this device may browse (empty when none).
boost::asio::awaitable<Result<std::vector<protocol::RemoteShare>>> RemoteShares(App& app, std::string device);

// One page of a folder; the sort word must be "", "newest", "oldest" or
// "largest" ("share_request_invalid" before anything is sent).
boost::asio::awaitable<Result<protocol::RemoteListing>> RemoteList(App& app, std::string device,
                                                                   std::string share, std::string path,
                                                                   std::int64_t offset, std::string sort);

// One page of a search in one share: the query rule ("share_request_invalid")
// and the owner's "search" ("share_search_unsupported") are checked first; a
// reply without a result is "share_search_unsupported" too. An owner that
// sent every hit at once is paged here.
boost::asio::awaitable<Result<protocol::SearchResult>> RemoteSearchPage(App& app, std::string device,
                                                                        std::string share, std::string path,
                                                                        std::string query,
                                                                        std::int64_t offset,
                                                                        std::int64_t limit);

// The first page of a search in each of the device's first 24 shares, four
// at a time: a group for each share with hits, in the owner's order. When no
// share has a hit and a search failed, the first failure (in share order).
boost::asio::awaitable<Result<std::vector<SearchGroup>>> RemoteSearchAll(App& app, std::string device,
                                                                         std::string query,
                                                                         std::int64_t limit);

// Asks the device to send 1 to 1,000 paths of the share; the number of files
// it queued. "vumo_receive_off_local" when this device refuses files from
// it. A retry after a lost reply carries the same fetch id, which the owner
// answers from its memory instead of queuing again.
boost::asio::awaitable<Result<std::int64_t>> RemoteFetch(App& app, std::string device, std::string share,
                                                         std::vector<std::string> paths);

// A thumbnail or preview ("thumb", "preview"), as JPEG bytes; at most four
// such requests are on their way at once, the others wait for a slot (or the
// end of ctx). "image_unsupported" when the owner sent no bytes.
boost::asio::awaitable<Result<Bytes>> RemoteImage(App& app, runtime::Context ctx, std::string device,
                                                  std::string share, std::string path, std::string kind);

}  // namespace vumo::app::shares
