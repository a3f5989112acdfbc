#include "app/shares/name_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

#include "app/engine/enqueue.hpp"
#include "app/media/kinds.hpp"
#include "app/shares/fold.hpp"
#include "base/fsutil.hpp"

namespace vumo::app::shares {
namespace {

// How many folders ahead of the walk their blobs are asked for.
constexpr std::ptrdiff_t kPrefetchAhead = 4;

Error TooBig() { return Error("index_too_big"); }
Error TooSlow() { return Error("index_too_slow"); }
Error RootMissing() { return Error("index_root_missing"); }

std::int64_t Nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether folder a is folder b or holds it.
bool Within(std::string_view a, std::string_view b) {
  if (a == ".") return true;
  return b.size() >= a.size() && b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

// The first element of b below a (a holds b, a != b).
std::string_view ChildToward(std::string_view a, std::string_view b) {
  const std::string_view rest = a == "." ? b : b.substr(a.size() + 1);
  return rest.substr(0, rest.find('/'));
}

// Runs work on n threads, the caller's one of them, and returns when all
// have ended. A thread that cannot be started leaves its share to the
// others: work must take its items from a shared source.
void RunWorkers(std::size_t n, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}

// One entry read from a folder: where its name lies in the scratch buffer.
struct rawEntry {
  std::uint32_t off;
  std::uint32_t len;
  bool dir;
};

// What each reading thread reuses from folder to folder, so that reading a
// folder allocates only its record.
struct readScratch {
  std::string names;
  std::vector<rawEntry> entries;
  std::vector<indexedDir::entry> sorted;
};

}  // namespace

std::string_view indexedDir::name(std::size_t i) const {
  const std::uint32_t start = i == 0 ? 0 : table()[i - 1];
  return {chars() + start, table()[i] - start};
}

std::string_view indexedDir::folded(std::size_t i) const {
  const std::uint32_t* ends = table() + n_;
  const std::uint32_t start = i == 0 ? 0 : ends[i - 1] + 1;
  return {chars() + names_bytes_ + start, ends[i] - start};
}

std::span<const std::int32_t> indexedDir::subdirs() const {
  // A signed and an unsigned integer of one size may name the same memory.
  return {reinterpret_cast<const std::int32_t*>(table() + 2 * std::size_t{n_}), k_};
}

bool indexedDir::isDir(std::size_t i) const {
  const auto subs = subdirs();
  return std::binary_search(subs.begin(), subs.end(), static_cast<std::int32_t>(i));
}

void indexedDir::matching(const std::vector<std::string>& words, std::vector<std::uint32_t>& out) const {
  if (words.empty()) {
    for (std::uint32_t i = 0; i < n_; ++i) out.push_back(i);
    return;
  }
  const std::string_view all = blob();
  std::size_t at = findWord(all, words[0]);
  if (at == std::string_view::npos) return;
  for (std::size_t w = 1; w < words.size(); ++w) {
    if (findWord(all, words[w]) == std::string_view::npos) return;
  }
  const std::uint32_t* ends = table() + n_;
  while (at != std::string_view::npos) {
    // The name where the occurrence lies (each name's end is its zero byte).
    const auto i = static_cast<std::uint32_t>(std::upper_bound(ends, ends + n_, at) - ends);
    if (i >= n_) break;
    if (matchesAll(folded(i), words)) out.push_back(i);
    at = findWord(all, words[0], std::size_t{ends[i]} + 1);
  }
}

std::optional<std::size_t> indexedDir::find(std::string_view want) const {
  std::size_t lo = 0, hi = n_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (name(mid) < want) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < n_ && name(lo) == want) return lo;
  return std::nullopt;
}

std::size_t indexedDir::heapBytes() const {
  if (!arena_) return 0;
  // The block, and the count of its owners allocated with it.
  return (2 * std::size_t{n_} + k_) * sizeof(std::uint32_t) + names_bytes_ + blob_bytes_ + 2 * sizeof(void*);
}

indexedDir indexedDir::make(std::span<const entry> names, std::int64_t modTime, std::int64_t scannedAt) {
  thread_local std::string blob;
  thread_local std::vector<std::uint32_t> fold_ends;
  blob.clear();
  fold_ends.clear();
  std::size_t names_bytes = 0;
  std::uint32_t k = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    names_bytes += names[i].name.size();
    foldNameInto(names[i].name, blob);
    fold_ends.push_back(static_cast<std::uint32_t>(blob.size()));
    blob.push_back('\0');
    if (names[i].dir) ++k;
  }
  indexedDir d;
  d.modTime = modTime;
  d.scannedAt = scannedAt;
  d.n_ = static_cast<std::uint32_t>(names.size());
  d.k_ = k;
  d.names_bytes_ = static_cast<std::uint32_t>(names_bytes);
  d.blob_bytes_ = static_cast<std::uint32_t>(blob.size());
  const std::size_t word_count = 2 * names.size() + k;
  const std::size_t char_words =
      (names_bytes + blob.size() + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t);
  // One allocation, the block and its count of owners together.
  std::shared_ptr<std::uint32_t[]> arena =
      std::make_shared_for_overwrite<std::uint32_t[]>(std::max<std::size_t>(word_count + char_words, 1));
  d.arena_ = arena;
  std::uint32_t* name_ends = arena.get();
  std::copy(fold_ends.begin(), fold_ends.end(), name_ends + names.size());
  std::uint32_t* subs = name_ends + 2 * names.size();
  char* chars = reinterpret_cast<char*>(arena.get() + word_count);
  std::size_t off = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::memcpy(chars + off, names[i].name.data(), names[i].name.size());
    off += names[i].name.size();
    name_ends[i] = static_cast<std::uint32_t>(off);
    if (names[i].dir) *subs++ = static_cast<std::uint32_t>(i);
  }
  if (!blob.empty()) std::memcpy(chars + names_bytes, blob.data(), blob.size());
  return d;
}

bool folderBefore(std::string_view a, std::string_view b) {
  if (a == ".") return b != ".";
  if (b == ".") return false;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // "/" ends an element, so it goes before every byte a name may hold.
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

Result<indexedDir> readIndexedDir(const ConfinedRoot& root, std::string_view path, std::int64_t scannedAt) {
  Fd fd;
  if (int err = root.OpenFile(path, O_RDONLY | O_DIRECTORY, 0, fd)) {
    return RootError("open", path, err == ENOTDIR ? ENOENT : err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("open", path, ENOENT);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
  if (!dir) return SysError("list", path, errno);
  fd.release();
  DIR* d = dir.get();

  thread_local readScratch s;
  s.names.clear();
  s.entries.clear();
  int list_err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      list_err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || ignoredName(name)) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat est {};
      if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_DIR && type != DT_REG) continue;  // links, devices, pipes, sockets
    if (s.entries.size() >= kIndexLimit) return TooBig();
    s.entries.push_back({static_cast<std::uint32_t>(s.names.size()), static_cast<std::uint32_t>(name.size()),
                         type == DT_DIR});
    s.names.append(name);
  }
  dir.reset();
  if (list_err != 0 && s.entries.empty()) return SysError("list", path, list_err);

  std::sort(s.entries.begin(), s.entries.end(), [](const rawEntry& a, const rawEntry& b) {
    return std::string_view(s.names.data() + a.off, a.len) < std::string_view(s.names.data() + b.off, b.len);
  });
  s.sorted.clear();
  for (const rawEntry& e : s.entries)
    s.sorted.push_back({std::string_view(s.names.data() + e.off, e.len), e.dir});
  return indexedDir::make(s.sorted, Nanos(st.st_mtim), scannedAt);
}

std::size_t indexWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 2, 8);
}

namespace {

// The shared state of one parallel scan. Folders to read are taken from a
// stack (the last one added first), so the workers go deep before they go
// wide and the queue stays short.
class indexScan {
 public:
  indexScan(std::vector<std::string> paths, std::size_t limit, const NanoClock& clock, std::int64_t deadline)
      : limit_(limit), clock_(clock), deadline_(deadline), queue_(std::move(paths)) {}

  // The next folder to read, or nullopt when this worker should stop:
  // nothing is left and nobody may add more, or the scan failed.
  std::optional<std::string> next() {
    std::unique_lock lock(mu_);
    while (queue_.empty() && busy_ > 0 && !result_.failure) wake_.wait(lock);
    if (queue_.empty() || result_.failure) {
      wake_.notify_all();
      return std::nullopt;
    }
    std::string path = std::move(queue_.back());
    queue_.pop_back();
    ++busy_;
    return path;
  }

  // What reading path gave.
  void done(std::string path, Result<indexedDir> dir) {
    std::lock_guard lock(mu_);
    --busy_;
    try {
      if (dir) {
        result_.count += dir->size();
        for (std::int32_t i : dir->subdirs())
          queue_.push_back(JoinRel(path, dir->name(static_cast<std::size_t>(i))));
        result_.found.push_back({std::move(path), std::move(*dir)});
        if (result_.count > limit_ && !result_.failure) result_.failure = TooBig();
      } else if (dir.error().is("index_too_big")) {
        if (!result_.failure) result_.failure = TooBig();
      } else if (path == "." && !result_.failure) {
        result_.failure = RootMissing();
      }
    } catch (const std::bad_alloc&) {
      // More than this process can hold.
      if (!result_.failure) result_.failure = TooBig();
    }
    if (!result_.failure && clock_() > deadline_) result_.failure = TooSlow();
    wake_.notify_all();
  }

  indexScanResult take() { return std::move(result_); }

 private:
  const std::size_t limit_;
  const NanoClock& clock_;
  const std::int64_t deadline_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::string> queue_;
  std::size_t busy_ = 0;
  indexScanResult result_;
};

}  // namespace

indexScanResult scanIndexTree(const ConfinedRoot& root, std::vector<std::string> paths, std::size_t limit,
                              const NanoClock& clock, std::int64_t deadline) {
  indexScan scan(std::move(paths), limit, clock, deadline);
  RunWorkers(indexWorkers(), [&] {
    while (std::optional<std::string> path = scan.next()) {
      // A worker's failure must still reach done, or the others would wait
      // for it for ever; running out of memory is more than an index can
      // hold.
      Result<indexedDir> dir = TooBig();
      try {
        dir = readIndexedDir(root, *path, clock());
      } catch (const std::bad_alloc&) {
      }
      scan.done(std::move(*path), std::move(dir));
    }
  });
  return scan.take();
}

shareIndex::shareIndex(std::string folder, std::size_t most, std::int64_t now)
    : path(std::move(folder)), limit(most), usedAt(now) {}

Status shareIndex::build(const NanoClock& clock, std::int64_t budget) {
  ConfinedRoot root;
  if (ConfinedRoot::Open(path, root, ConfinedRoot::Links::kNone) != 0) return RootMissing();
  const std::int64_t start = clock();
  indexScanResult scan = scanIndexTree(root, {"."}, limit, clock, start + budget);
  if (scan.failure) return *scan.failure;
  std::sort(scan.found.begin(), scan.found.end(),
            [](const indexedFolder& a, const indexedFolder& b) { return folderBefore(a.path, b.path); });
  scan.found.shrink_to_fit();
  dirs = std::move(scan.found);
  count = scan.count;
  builtAt = checkedAt = start;
  return Ok();
}

Result<std::vector<std::size_t>> shareIndex::staleDirs(const ConfinedRoot& root, const NanoClock& clock,
                                                       std::int64_t deadline) const {
  std::atomic<std::size_t> position{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> out_of_memory{false};
  std::mutex mu;
  std::vector<std::size_t> stale;
  RunWorkers(indexWorkers(), [&] {
    for (;;) {
      if (stop.load()) return;
      const std::size_t i = position.fetch_add(1);
      if (i >= dirs.size()) return;
      if (i % 64 == 0 && clock() > deadline) {
        stop.store(true);
        return;
      }
      const indexedFolder& f = dirs[i];
      try {
        struct stat st {};
        const bool fresh = root.Stat(f.path, false, st) == 0 && S_ISDIR(st.st_mode) &&
                           Nanos(st.st_mtim) == f.dir.modTime &&
                           f.dir.scannedAt - f.dir.modTime >= kIndexSettleNs;
        if (!fresh) {
          std::lock_guard lock(mu);
          stale.push_back(i);
        }
      } catch (const std::bad_alloc&) {
        out_of_memory.store(true);
        stop.store(true);
        return;
      }
    }
  });
  if (out_of_memory.load()) return TooBig();
  if (stop.load()) return TooSlow();
  return stale;
}

Status shareIndex::refresh(const ConfinedRoot& root, const NanoClock& clock) {
  const std::int64_t start = clock();
  const std::int64_t deadline = start + kIndexRefreshBudgetNs;
  auto stale = staleDirs(root, clock, deadline);
  if (!stale) return stale.error();
  if (!stale->empty()) dirty = true;

  // Every change is worked out first and made only once nothing failed.
  std::vector<std::pair<std::size_t, indexedDir>> reread;
  std::vector<bool> gone(dirs.size(), false);
  std::vector<std::string> added;
  std::unordered_set<std::string> seen;
  for (std::size_t i : *stale) {
    const std::string& p = dirs[i].path;
    Result<indexedDir> d = readIndexedDir(root, p, clock());
    if (!d) {
      if (p == ".") return RootMissing();
      gone[i] = true;
      continue;
    }
    for (std::int32_t s : d->subdirs()) {
      std::string child = JoinRel(p, d->name(static_cast<std::size_t>(s)));
      if (!find(child) && seen.insert(child).second) added.push_back(std::move(child));
    }
    reread.emplace_back(i, std::move(*d));
  }
  indexScanResult scan;
  if (!added.empty()) {
    scan = scanIndexTree(root, std::move(added), limit, clock, deadline);
    if (scan.failure) return *scan.failure;
  }

  for (auto& [i, d] : reread) dirs[i].dir = std::move(d);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) dirs[kept] = std::move(dirs[i]);
    ++kept;
  }
  dirs.resize(kept);
  if (!scan.found.empty()) {
    std::sort(scan.found.begin(), scan.found.end(),
              [](const indexedFolder& a, const indexedFolder& b) { return folderBefore(a.path, b.path); });
    const std::size_t old = dirs.size();
    dirs.insert(dirs.end(), std::make_move_iterator(scan.found.begin()),
                std::make_move_iterator(scan.found.end()));
    std::inplace_merge(
        dirs.begin(), dirs.begin() + static_cast<std::ptrdiff_t>(old), dirs.end(),
        [](const indexedFolder& a, const indexedFolder& b) { return folderBefore(a.path, b.path); });
  }
  prune();
  if (count > limit) return TooBig();
  checkedAt = start;
  return Ok();
}

void shareIndex::prune() {
  // In folderBefore order a folder comes after its parent, and the folders
  // kept above it are a stack of its ancestors.
  std::vector<indexedFolder> kept;
  kept.reserve(dirs.size());
  std::vector<std::size_t> above;
  for (indexedFolder& f : dirs) {
    if (f.path == ".") {
      above.assign(1, kept.size());
      kept.push_back(std::move(f));
      continue;
    }
    while (!above.empty() && !Within(kept[above.back()].path, f.path)) above.pop_back();
    if (above.empty()) continue;
    const indexedFolder& parent = kept[above.back()];
    const std::string_view child = ChildToward(parent.path, f.path);
    // The parent must list it as a folder, and be its very parent.
    if (child.size() + (parent.path == "." ? 0 : parent.path.size() + 1) != f.path.size()) continue;
    const std::optional<std::size_t> at = parent.dir.find(child);
    if (!at || !parent.dir.isDir(*at)) continue;
    above.push_back(kept.size());
    kept.push_back(std::move(f));
  }
  kept.shrink_to_fit();
  dirs = std::move(kept);
  count = 0;
  for (const indexedFolder& f : dirs) count += f.dir.size();
}

const indexedDir* shareIndex::find(std::string_view folder) const {
  auto it =
      std::lower_bound(dirs.begin(), dirs.end(), folder,
                       [](const indexedFolder& f, std::string_view p) { return folderBefore(f.path, p); });
  if (it == dirs.end() || it->path != folder) return nullptr;
  return &it->dir;
}

bool shareIndex::walk(std::string_view start, const std::vector<std::string>& query,
                      const Visitor& visit) const {
  // The longest word first: it is the likeliest to be missing.
  std::vector<std::string> words = query;
  std::stable_sort(words.begin(), words.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto it = std::lower_bound(dirs.begin(), dirs.end(), start, [](const indexedFolder& f, std::string_view p) {
    return folderBefore(f.path, p);
  });
  // The folders with matching names not all visited yet, outermost first,
  // each with its matching positions in one shared pool: the innermost's
  // are the last ones, and only the innermost visits names. It visits them
  // up to the element toward the next folder of the walk that it holds,
  // then that folder's turn comes; a folder's remaining names follow once
  // its subtree is done.
  struct open {
    const indexedFolder* f;
    std::size_t begin;
    std::size_t next;
  };
  std::vector<open> opened;
  std::vector<std::uint32_t> pool;
  auto visitUpTo = [&](open& o, const std::string_view* upto) {
    for (; o.next < pool.size(); ++o.next) {
      const std::string_view name = o.f->dir.name(pool[o.next]);
      if (upto && name > *upto) return true;
      if (!visit(o.f->path, name)) return false;
    }
    return true;
  };
  auto close = [&] {
    const bool go_on = visitUpTo(opened.back(), nullptr);
    pool.resize(opened.back().begin);
    opened.pop_back();
    return go_on;
  };
  for (; it != dirs.end() && Within(start, it->path); ++it) {
    while (!opened.empty() && !Within(opened.back().f->path, it->path)) {
      if (!close()) return false;
    }
    if (!opened.empty()) {
      const std::string_view toward = ChildToward(opened.back().f->path, it->path);
      if (!visitUpTo(opened.back(), &toward)) return false;
    }
    // The folders' blobs lie apart on the heap: ask for the ones a few
    // folders ahead while this one is tested, so the test rarely waits for
    // memory.
    if (dirs.end() - it > kPrefetchAhead) {
      const std::string_view ahead = (it + kPrefetchAhead)->dir.blob();
      for (std::size_t off = 0; off < ahead.size() && off < 256; off += 64)
        __builtin_prefetch(ahead.data() + off);
    }
    const std::size_t begin = pool.size();
    it->dir.matching(words, pool);
    if (pool.size() > begin) opened.push_back({&*it, begin, begin});
  }
  while (!opened.empty()) {
    if (!close()) return false;
  }
  return true;
}

std::optional<protocol::SearchResult> shareIndex::search(const ConfinedRoot& root, std::string_view start,
                                                         const std::vector<std::string>& words,
                                                         const NanoClock& clock) const {
  if (!find(start)) return std::nullopt;
  const std::int64_t deadline = clock() + kSearchBudgetNs;
  const bool video = !media::ffmpegBinary().empty();
  protocol::SearchResult out;
  std::size_t calls = 0;
  walk(start, words, [&](std::string_view folder, std::string_view name) {
    if (++calls % 64 == 0 && clock() > deadline) {
      out.partial = true;
      return false;
    }
    struct stat st {};
    if (root.Stat(JoinRel(folder, name), false, st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
      return true;
    if (out.entries.size() >= kMaxSearchHits) {
      out.partial = true;
      return false;
    }
    out.entries.push_back(searchHit(name, st, folder == "." ? "" : std::string(folder), video));
    return true;
  });
  orderHits(out.entries);
  out.total = static_cast<std::int64_t>(out.entries.size());
  out.next = 0;
  return out;
}

std::size_t shareIndex::heapBytes() const {
  std::size_t n = dirs.capacity() * sizeof(indexedFolder);
  for (const indexedFolder& f : dirs) {
    n += f.dir.heapBytes();
    if (f.path.capacity() > std::string().capacity()) n += f.path.capacity() + 1;
  }
  return n;
}

}  // namespace vumo::app::shares
