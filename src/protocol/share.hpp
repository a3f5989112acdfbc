#pragma once
// Share sessions: the opening envelope, and the heads of the sealed request
// and reply messages that travel over a session's pipe, with the records of
// remote shares, listings and search results that the replies carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "json/json.hpp"

namespace vumo::protocol {

// Body of "share_open", from the browsing device to the owner of the shares.
struct ShareOpen {
  std::string session_id;  // id of the session and of its pipe
  Bytes salt;              // the opener's 32 random bytes, first half of the session salt
  bool stream = false;     // open the pipe as a stream of the multiplexed direct link

  friend bool operator==(const ShareOpen&, const ShareOpen&) = default;
};
VUMO_JSON_FIELDS(ShareOpen, json::F("session_id", &R::session_id), json::F("salt", &R::salt),
                 json::F("stream", &R::stream, json::kOmitEmpty))

// Operation words of share requests.
namespace shareop {
inline constexpr const char* kShares = "shares";
inline constexpr const char* kList = "list";
inline constexpr const char* kSearch = "search";
inline constexpr const char* kFetch = "fetch";
inline constexpr const char* kImage = "image";
inline constexpr const char* kRange = "range";
inline constexpr const char* kClip = "clip";
}  // namespace shareop

// The head of every request, from the opener; which fields an operation
// uses is told beside each. All but "id" and "op" are left out when empty.
struct shareRequest {
  std::uint64_t id = 0;  // chosen by the opener, from 1 up per session
  std::string op;
  std::string share;               // every operation but "shares"
  std::string path;                // share-relative: list, search, image, range
  std::int64_t offset = 0;         // list, search
  std::vector<std::string> paths;  // fetch
  std::string fetch_id;            // fetch
  std::string kind;                // image ("thumb", "preview"); clip
  std::string sort;                // list: "", "newest", "oldest", "largest"
  std::string query;               // search
  std::int64_t limit = 0;          // search
  std::int64_t start = 0;          // range
  std::int64_t length = 0;         // range
  std::string mime;                // clip

  friend bool operator==(const shareRequest&, const shareRequest&) = default;
};
VUMO_JSON_FIELDS(shareRequest, json::F("id", &R::id), json::F("op", &R::op),
                 json::F("share", &R::share, json::kOmitEmpty), json::F("path", &R::path, json::kOmitEmpty),
                 json::F("offset", &R::offset, json::kOmitEmpty),
                 json::F("paths", &R::paths, json::kOmitEmpty),
                 json::F("fetch_id", &R::fetch_id, json::kOmitEmpty),
                 json::F("kind", &R::kind, json::kOmitEmpty), json::F("sort", &R::sort, json::kOmitEmpty),
                 json::F("query", &R::query, json::kOmitEmpty), json::F("limit", &R::limit, json::kOmitEmpty),
                 json::F("start", &R::start, json::kOmitEmpty),
                 json::F("length", &R::length, json::kOmitEmpty), json::F("mime", &R::mime, json::kOmitEmpty))

// A share of the other device that this device may browse.
struct RemoteShare {
  std::string id;
  std::string name;
  bool writable = false;  // this device is one of its writers

  friend bool operator==(const RemoteShare&, const RemoteShare&) = default;
};
VUMO_JSON_FIELDS(RemoteShare, json::F("id", &R::id), json::F("name", &R::name),
                 json::F("writable", &R::writable, json::kOmitEmpty))

// One entry of a remote listing or search.
struct RemoteEntry {
  std::string name;
  bool dir = false;
  std::int64_t size = 0;   // bytes; 0 for folders
  std::int64_t mtime = 0;  // Unix milliseconds
  bool image = false;      // a previewable picture
  bool video = false;      // a video whose frames the owner can render
  // Search hits only, where it is always there ("" for the share's root):
  // the share-relative folder that holds the entry.
  std::optional<std::string> parent;

  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};
VUMO_JSON_FIELDS(RemoteEntry, json::F("name", &R::name), json::F("dir", &R::dir), json::F("size", &R::size),
                 json::F("mtime", &R::mtime), json::F("image", &R::image, json::kOmitEmpty),
                 json::F("video", &R::video, json::kOmitEmpty),
                 json::F("parent", &R::parent, json::kOmitEmpty))

// One page of a folder's entries.
struct RemoteListing {
  std::vector<RemoteEntry> entries;
  std::int64_t total = 0;  // entries in the whole folder
  std::int64_t next = 0;   // offset of the next page; 0 on the last

  friend bool operator==(const RemoteListing&, const RemoteListing&) = default;
};
VUMO_JSON_FIELDS(RemoteListing, json::F("entries", &R::entries), json::F("total", &R::total),
                 json::F("next", &R::next))

// A search's hits, or one page of them.
struct SearchResult {
  std::vector<RemoteEntry> entries;
  std::int64_t total = 0;
  std::int64_t next = 0;
  bool partial = false;  // a limit cut the search short

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};
VUMO_JSON_FIELDS(SearchResult, json::F("entries", &R::entries), json::F("total", &R::total),
                 json::F("next", &R::next), json::F("partial", &R::partial, json::kOmitEmpty))

// The head of every reply, from the owner. All but "id" are left out when
// empty.
struct shareResponse {
  std::uint64_t id = 0;  // the request answered
  std::string error;     // the error code, on failure only
  std::vector<RemoteShare> shares;
  std::optional<RemoteListing> listing;
  std::optional<SearchResult> search;
  std::int64_t queued = 0;  // fetch: files queued
  std::int64_t size = 0;    // range: the file's size
  std::int64_t mtime = 0;   // range: its modification time, Unix nanoseconds

  friend bool operator==(const shareResponse&, const shareResponse&) = default;
};
VUMO_JSON_FIELDS(shareResponse, json::F("id", &R::id), json::F("error", &R::error, json::kOmitEmpty),
                 json::F("shares", &R::shares, json::kOmitEmpty),
                 json::F("listing", &R::listing, json::kOmitEmpty),
                 json::F("search", &R::search, json::kOmitEmpty),
                 json::F("queued", &R::queued, json::kOmitEmpty), json::F("size", &R::size, json::kOmitEmpty),
                 json::F("mtime", &R::mtime, json::kOmitEmpty))

}  // namespace vumo::protocol
