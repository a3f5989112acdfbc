#pragma once
// Share sessions: a sealed request-and-reply stream over one data pipe
// between the device that browses (the opener) and the device whose shares
// it browses (the owner). This header holds what both sides share: the
// application's session state (the opener's sessions and openings, the
// owner's memory of recent fetches), the limits in time, and the seam
// through which the owner hands the operations of other parts (listing,
// search, pictures, byte ranges, clipboard items) their requests. The opener
// is client.hpp, the owner server.hpp, the remote calls remote.hpp.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/services.hpp"
#include "app/shares/index_registry.hpp"
#include "app/shares/listing.hpp"
#include "app/shares/range_cache.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/share.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::shares {

// How long each step of a session may take. The program uses these; tests
// shorten them.
struct SessionTimes {
  // From "share_open" to the owner's salt.
  runtime::Duration opening = std::chrono::seconds(25);
  // From a request to its reply: past it the session is given up.
  runtime::Duration request = std::chrono::seconds(30);
  // One ask as a whole, a new session and the one retry included.
  runtime::Duration ask = std::chrono::seconds(60);
  // The owner's opening of its end of the pipe.
  runtime::Duration owner_pipe = std::chrono::seconds(30);
  // How long the owner remembers a fetch by its id.
  runtime::Duration fetch_memory = std::chrono::minutes(10);
};

// Request tasks one served session runs at once.
inline constexpr std::size_t kRequestSlots = 4;
// The owner's salt: 16 to 64 bytes; this device sends 32.
inline constexpr std::size_t kMinSessionSalt = 16;
inline constexpr std::size_t kMaxSessionSalt = 64;
// The longest fetch id the owner keeps in its memory (the opener's are 32
// hexadecimal digits).
inline constexpr std::size_t kMaxFetchIdBytes = 64;

// Ends a context when the scope it belongs to ends (its timer with it).
struct cancelOnExit {
  runtime::Context ctx;
  ~cancelOnExit() { ctx.Cancel(); }
};

// A reply, or what an operation answers: the head and the body.
struct shareAnswer {
  protocol::shareResponse head;
  Bytes body;
};

// The most entries of one search page.
inline constexpr std::int64_t kMaxSearchPage = 100;

// One page of a whole search result of n hits: from offset (clamped to 0..n),
// at most min(limit, 100) hits; "total" n and "next" the page's end while
// hits remain after it, else 0. "partial" is kept.
protocol::SearchResult searchPage(protocol::SearchResult all, std::int64_t offset, std::int64_t limit);

// The owner's operations that other parts serve, each given the share the
// request names (it exists and admits the asking device) and the request.
// An empty member answers "share_request_invalid".
struct ShareOps {
  template <class T>
  using Op =
      std::function<boost::asio::awaitable<Result<T>>(App&, const Share&, const protocol::shareRequest&)>;
  // "list": one page of a folder.
  Op<protocol::RemoteListing> list;
  // "search": every hit, unpaged (the server cuts the page).
  Op<protocol::SearchResult> search;
  // "image": the JPEG bytes of a thumbnail or preview.
  Op<Bytes> image;
  // "range": the bytes read, with "size" and "mtime" in the head.
  Op<shareAnswer> range;
  // "clip": a clipboard item from the asking device (no share needed).
  std::function<boost::asio::awaitable<Status>(App&, const std::string& device, Bytes body,
                                               const protocol::shareRequest&)>
      clip;
};

// What the first asker of a fetch id found; those who ask again wait for it
// and answer the same.
struct fetchRecord {
  runtime::SteadyTime at{};
  std::int64_t count = 0;
  std::string err;
  runtime::Event done;
};

// The owner's memory of recent fetches, keyed by asking device, "/" and
// fetch id.
class fetchMemory {
 public:
  fetchMemory(runtime::Clock& clock, runtime::Duration keep) : clock_(clock), keep_(keep) {}
  // Forgets the records claimed longer ago than the memory keeps them; then
  // the key's record, and whether this caller claimed it first (it must
  // then fill it in and set done).
  std::pair<std::shared_ptr<fetchRecord>, bool> claim(const std::string& key);

 private:
  runtime::Clock& clock_;
  const runtime::Duration keep_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<fetchRecord>> records_;
};

class shareClient;
struct shareOpening;

// The application's share sessions (App::shareSessions()).
class AppShareSessions final : public ShareSessions {
 public:
  AppShareSessions(App& app, ShareOps ops, SessionTimes times);

  App& app;
  const ShareOps ops;
  const SessionTimes times;
  fetchMemory fetches;
  // The owner's sorted listings of large folders.
  listingCache listings;
  // The opener's chunks of other devices' files.
  rangeCache chunks;
  // The owner's name indexes of its shares, one per share.
  const std::shared_ptr<shareIndexes> indexes;

  // shareMu: the open sessions and those being opened, by session key
  // (client.hpp). Never held while waiting for anything.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<shareClient>> clients;
  std::map<std::string, std::shared_ptr<shareOpening>> openings;
};

// The application's share sessions; none when the wiring has not built them.
AppShareSessions* SessionsOf(App& app);

std::shared_ptr<ShareSessions> NewAppShareSessions(App& app, ShareOps ops = {}, SessionTimes times = {});

// What the program's wiring attaches: the sessions, the owner's handler of
// "share_open" and the dispatcher's hooks (failed openings, a forgotten
// device's sessions).
void WireShareSessions(Wiring& w, ShareOps ops = {}, SessionTimes times = {});

}  // namespace vumo::app::shares
