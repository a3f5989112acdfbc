/*
 * Turns a folder of a share into sorted pages for another device. A request cleans the path, opens
 * the folder beneath the share's root, reads and sorts its entries and cuts one page. Later pages
 * first ask the session-wide cache, which answers when the folder's present modification time
 * equals the stored one; a miss falls back to a full read. The cache guards its records with its
 * own lock; the other functions keep no state between calls. Folder and cache times are Unix
 * nanoseconds, entry times milliseconds.
 */
#include "app/shares/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "app/common/tables.hpp"
#include "app/core/app.hpp"
#include "app/engine/enqueue.hpp"
#include "app/media/kinds.hpp"
#include "app/shares/confined.hpp"
#include "app/shares/fold.hpp"
#include "app/shares/owner_ops.hpp"
#include "app/shares/relpath.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::shares {
namespace {

Error Missing() { return Error("share_entry_missing"); }

// Keeps full precision because the cache tests folder times for equality; rounding would make two
// close changes look the same.
std::int64_t UnixNs(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// The division drops the remainder: 1 s and 2,999,999 ns give 1002.
std::int64_t UnixMs(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1'000'000;
}

// Wall time rather than a steady clock, since the cache subtracts folder modification times from
// it.
std::int64_t WallNs(runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
}

int Compare(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Steps 1 and 2 of both orders: folders first, then the sort word's key.
int CompareHead(std::string_view sort, const protocol::RemoteEntry& a, const protocol::RemoteEntry& b) {
  // Decided before the sort word is looked at, so folders lead in "oldest" and "largest" too.
  if (a.dir != b.dir) return a.dir ? -1 : 1;
  auto first = [](bool a_first, bool b_first) { return a_first ? -1 : (b_first ? 1 : 0); };
  if (sort == "newest") return first(a.mtime > b.mtime, a.mtime < b.mtime);
  if (sort == "oldest") return first(a.mtime<b.mtime, a.mtime> b.mtime);
  if (sort == "largest") return first(a.size > b.size, a.size < b.size);
  return 0;
}

// The share's folder as a root that takes no link anywhere: a listing never
// shows links, so no path the page can ask for goes through one.
bool OpenRoot(const Share& share, ConfinedRoot& root) {
  return ConfinedRoot::Open(share.path, root, ConfinedRoot::Links::kNone) == 0;
}

// The folder at the cleaned path, opened (never through a link, the last
// element included), and its status.
bool OpenFolder(const ConfinedRoot& root, const std::string& rel, Fd& fd, struct stat& st) {
  // O_DIRECTORY makes the open itself fail on anything but a folder.
  if (root.OpenFile(rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, fd) != 0) return false;
  // Asks the descriptor, not the path, so the time belongs to the very folder read next, even if
  // it is renamed meanwhile.
  return ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The visible entries of the opened folder; false when it cannot be read.
bool ReadEntries(Fd folder, const listingEnv& env, std::vector<protocol::RemoteEntry>& out) {
  DIR* d = ::fdopendir(folder.get());
  if (d == nullptr) return false;
  // From here closedir closes the descriptor; keeping it in the Fd as well would close it twice.
  // When fdopendir fails, the Fd still owns it.
  folder.release();
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared each round because the calls below may leave it set.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name = e->d_name;
    // The link test here is a shortcut: some file systems report an unknown type, and those links
    // are dropped by the status check below.
    if (name == "." || name == ".." || e->d_type == DT_LNK || ignoredName(name)) continue;
    struct stat st {};
    // An entry deleted since readdir returned it fails here and is skipped, so the listing goes
    // on.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) continue;
    protocol::RemoteEntry entry;
    entry.name = std::string(name);
    entry.dir = dir;
    entry.mtime = UnixMs(st.st_mtim);
    if (!dir) {
      entry.size = static_cast<std::int64_t>(st.st_size);
      entry.image = media::IsPreviewable(name);
      entry.video = env.videos && media::IsVideo(name);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  // After an error midway, out holds a partial list, which the caller must discard.
  return ok;
}

Result<dirListing> readCleanDir(const std::string& rel, const Share& share, const listingEnv& env) {
  ConfinedRoot root;
  if (!OpenRoot(share, root)) return Missing();
  Fd fd;
  struct stat st {};
  if (!OpenFolder(root, rel, fd, st)) return Missing();
  dirListing out;
  // Taken before the entries are read: a change during the read moves the folder's time on, so the
  // stored list no longer matches at the next lookup.
  out.mod_time = UnixNs(st.st_mtim);
  if (!ReadEntries(std::move(fd), env, out.entries)) return Missing();
  return out;
}

std::optional<std::int64_t> cleanDirModTime(const std::string& rel, const Share& share) {
  ConfinedRoot root;
  if (!OpenRoot(share, root)) return std::nullopt;
  Fd fd;
  struct stat st {};
  if (!OpenFolder(root, rel, fd, st)) return std::nullopt;
  return UnixNs(st.st_mtim);
}

}  // namespace

// Maps any unknown word to "", so such requests share one cached list with the order by name.
std::string listingOrder(std::string_view sort) {
  for (std::string_view word : kListingOrders) {
    if (sort == word) return std::string(word);
  }
  return "";
}

// The last step parts names that differ in case alone: "A.txt" comes before "a.txt", as byte 65 is
// below 97.
int compareKeyed(std::string_view sort, const keyedEntry& a, const keyedEntry& b) {
  if (int c = CompareHead(sort, a.entry, b.entry)) return c;
  if (int c = Compare(a.lower, b.lower)) return c;
  return Compare(a.entry.name, b.entry.name);
}

bool entryLess(const keyedEntry& a, const keyedEntry& b, std::string_view sort) {
  if (int c = CompareHead(sort, a.entry, b.entry)) return c < 0;
  return a.lower < b.lower;
}

std::vector<protocol::RemoteEntry> sortEntries(std::vector<protocol::RemoteEntry> entries,
                                               std::string_view sort) {
  std::vector<keyedEntry> keyed;
  keyed.reserve(entries.size());
  for (protocol::RemoteEntry& e : entries) {
    // Must be computed before the entry is moved from on the next line.
    std::string lower = lowerName(e.name);
    keyed.push_back({std::move(e), std::move(lower)});
  }
  // std::sort may reorder equal elements, so the comparison has to be total for pages cut from
  // separate reads to agree.
  std::sort(keyed.begin(), keyed.end(),
            [sort](const keyedEntry& a, const keyedEntry& b) { return compareKeyed(sort, a, b) < 0; });
  std::vector<protocol::RemoteEntry> out;
  out.reserve(keyed.size());
  for (keyedEntry& k : keyed) out.push_back(std::move(k.entry));
  return out;
}

protocol::RemoteListing cutPage(const std::vector<protocol::RemoteEntry>& sorted, std::int64_t offset) {
  const auto n = static_cast<std::int64_t>(sorted.size());
  const std::int64_t from = std::clamp<std::int64_t>(offset, 0, n);
  // With 2,500 entries, offset 1000 gives 1000 to 2000 and next 2000; offset 2000 ends at 2500
  // with next 0. A real next is at least 1000, so 0 is free to mean the end.
  const std::int64_t end = std::min<std::int64_t>(from + static_cast<std::int64_t>(kListingPage), n);
  protocol::RemoteListing page;
  page.entries.assign(sorted.begin() + from, sorted.begin() + end);
  page.total = n;
  page.next = end < n ? end : 0;
  return page;
}

std::optional<protocol::RemoteListing> listingCache::page(const std::string& key, std::int64_t mod_time,
                                                          const std::string& sort, std::int64_t offset,
                                                          std::int64_t now) {
  std::shared_ptr<const std::vector<protocol::RemoteEntry>> list;
  {
    std::lock_guard lk(mu_);
    auto rec =
        std::find_if(records_.begin(), records_.end(), [&](const cachedListing& r) { return r.key == key; });
    // The last test also refuses a folder time later than the read, as the difference is then
    // negative.
    if (rec == records_.end() || rec->mod_time != mod_time || now - rec->read_at > kListingCacheLifeNs ||
        rec->read_at - rec->mod_time < kListingSettleNs) {
      return std::nullopt;
    }
    auto it = rec->sorted.find(sort);
    if (it == rec->sorted.end()) return std::nullopt;
    // Sharing ownership keeps the list alive if another thread drops the record once the lock is
    // released.
    list = it->second;
  }
  // The list is never changed once stored, so the page is cut outside the
  // lock.
  return cutPage(*list, offset);
}

void listingCache::store(const std::string& key, std::int64_t mod_time, const std::string& sort,
                         std::vector<protocol::RemoteEntry> sorted, std::int64_t now) {
  auto list = std::make_shared<const std::vector<protocol::RemoteEntry>>(std::move(sorted));
  std::lock_guard lk(mu_);
  auto rec =
      std::find_if(records_.begin(), records_.end(), [&](const cachedListing& r) { return r.key == key; });
  if (rec != records_.end() && rec->mod_time == mod_time && now - rec->read_at <= kListingCacheLifeNs) {
    rec->sorted[sort] = std::move(list);
    // Renews the life of the whole record, its other orders included, but not its place in the
    // queue.
    rec->read_at = now;
    return;
  }
  // Runs before the count below, so a stale record does not cost a live one its place, and a key
  // has at most one record.
  std::erase_if(records_, [&](const cachedListing& r) {
    return r.key == key || now - r.read_at > kListingCacheLifeNs;
  });
  if (records_.size() >= kListingCacheFolders) records_.pop_front();
  cachedListing fresh;
  fresh.key = key;
  fresh.mod_time = mod_time;
  fresh.read_at = now;
  fresh.sorted[sort] = std::move(list);
  records_.push_back(std::move(fresh));
}

std::size_t listingCache::size() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

Result<dirListing> readShareDir(std::string_view path, const Share& share, const listingEnv& env) {
  Result<std::string> rel = shareRelPath(path);
  if (!rel) return rel.error();
  return readCleanDir(*rel, share, env);
}

std::optional<std::int64_t> dirModTime(std::string_view rel, const Share& share) {
  auto clean = shareRelPath(rel);
  if (!clean) return std::nullopt;
  return cleanDirModTime(*clean, share);
}

Result<protocol::RemoteListing> listSharePaged(std::string_view path, std::int64_t offset,
                                               std::string_view sort, runtime::Clock& clock,
                                               const Share& share, listingCache& cache,
                                               const listingEnv& env) {
  // Both cache calls use this normalised word, so a list is found under the name it was stored by.
  const std::string order = listingOrder(sort);
  Result<std::string> clean = shareRelPath(path);
  if (!clean) return clean.error();
  const std::string& rel = *clean;
  // The share's folder is part of the key, so a share pointed at another folder does not find the
  // old one's lists.
  const std::string key = share.id + "|" + share.path + "|" + rel;
  // Taken before the folder is read, so a change made while it is read can
  // never look older than the read.
  const std::int64_t now = WallNs(clock);
  if (offset > 0) {
    // The folder is opened even for a cached page, so one that has vanished is reported missing.
    std::optional<std::int64_t> mod_time = cleanDirModTime(rel, share);
    if (!mod_time) return Missing();
    if (auto hit = cache.page(key, *mod_time, order, offset, now)) return std::move(*hit);
  }
  Result<dirListing> read = readCleanDir(rel, share, env);
  if (!read) return read.error();
  std::vector<protocol::RemoteEntry> sorted = sortEntries(std::move(read->entries), order);
  // Copies its entries, so it must come before the list is moved into the cache. Exactly 1,000
  // entries fit one page and are not stored.
  protocol::RemoteListing page = cutPage(sorted, offset);
  if (sorted.size() > kListingPage) cache.store(key, read->mod_time, order, std::move(sorted), now);
  return page;
}

ShareOps::Op<protocol::RemoteListing> ListOp() {
  return [](App& app, const Share& share,
            const protocol::shareRequest& req) -> boost::asio::awaitable<Result<protocol::RemoteListing>> {
    AppShareSessions* sessions = SessionsOf(app);
    if (!sessions) co_return Error("share_request_invalid");
    // Captures by reference, which holds because the coroutine's frame lives on while it waits
    // below; app, share and req are references themselves and must outlive the whole operation.
    auto list = [&] {
      const listingEnv env{!media::ffmpegBinary().empty()};
      return listSharePaged(req.path, req.offset, req.sort, app.clock(), share, sessions->listings, env);
    };
    Result<protocol::RemoteListing> page = co_await runtime::OffLoad(app.workers(), std::move(list));
    co_return page;
  };
}

}  // namespace vumo::app::shares
