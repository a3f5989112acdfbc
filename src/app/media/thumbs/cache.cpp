/*
 * Keeps pictures as plain files with no index in memory: path() maps a key to its file, and
 * modification times alone tell what was used last. write() adds to two counters: written_ decides
 * when the next trim starts, and size_ is an estimate that roomy() and size() read. trim() walks
 * the folder, replaces the estimate by what it found and, when over the limit, deletes from the
 * oldest on. No mutex is held: the counters are atomic, a rename puts each picture in place, and
 * trimming_ admits one trim at a time.
 */
#include "app/media/thumbs/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fsutil.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempSuffix = ".tmp";

// A file seen by a trim.
struct cachedFile {
  std::string path;
  std::int64_t size = 0;
  runtime::WallTime used{};
};

runtime::WallTime MTime(const struct stat& st) {
  return runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Whether the bytes are a whole JPEG as our encoder writes one: the start
// of image at the front, the end of image at the back.
bool WholeJpeg(const Bytes& b) {
  // Four bytes at least, so that the two markers cannot overlap: FF D8 FF D9 is the shortest input
  // that passes.
  return b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

bool ReadAll(const std::string& path, Bytes& out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; fstat then turns away
  // whatever is not a regular file. O_NOFOLLOW makes the open fail when the last element is a
  // symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::int64_t thumbCacheLimit(const char* env) {
  std::string_view v = env ? std::string_view(env) : std::string_view();
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t from = v.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return kDefaultThumbCacheLimit;
  v = v.substr(from, v.find_last_not_of(kSpace) - from + 1);
  std::int64_t mb = 0;
  // from_chars stops at the first character that does not fit, so comparing end rejects "64MB"
  // (stopped after 64) and "1.5" (after 1). The bound INT64_MAX / kMiB keeps the final product
  // from overflowing.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mb);
  // More MiB than bytes can count is no limit a user meant either.
  if (ec != std::errc() || end != v.data() + v.size() || mb < 1 || mb > INT64_MAX / kMiB)
    return kDefaultThumbCacheLimit;
  return mb * kMiB;
}

std::shared_ptr<thumbCache> thumbCache::New(Options opts) {
  if (!opts.log) opts.log = applog::Default();
  if (!opts.clock) opts.clock = &runtime::Clock::System();
  return std::shared_ptr<thumbCache>(new thumbCache(std::move(opts)));
}

std::string thumbCache::path(const std::string& key) const {
  return opts_.dir + "/" + key.substr(0, 4) + "/" + key + ".jpg";
}

bool thumbCache::has(const std::string& key) const {
  struct stat st {};
  return ::stat(path(key).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<Bytes> thumbCache::read(const std::string& key) {
  const std::string p = path(key);
  Bytes data;
  if (!ReadAll(p, data)) return std::nullopt;
  if (!WholeJpeg(data)) {
    // Cut short (a crash before the disk had it all): gone, so that the
    // next answer renders it again.
    ::unlink(p.c_str());
    return std::nullopt;
  }
  (void)::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
  return data;
}

void thumbCache::write(const std::string& key, ByteView jpeg) {
  const std::string final_path = path(key);
  std::error_code ec;
  fs::create_directories(fs::path(final_path).parent_path(), ec);
  if (ec) return;
  // A name of this write's own, made exclusively: two renders of one key
  // never write into the same file, and the trim finds a leftover by its
  // suffix.
  std::string temp = final_path + ".XXXXXX" + std::string(kTempSuffix);
  // The X's must stand right before the suffix, whose length (4) is passed along. The file lies in
  // the same folder as the final one, so the rename replaces an older picture in one step.
  const int fd = ::mkostemps(temp.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd < 0) return;
  const bool wrote = ::fchmod(fd, 0644) == 0 && WriteFull(fd, jpeg) == 0;
  // Closed even after a failed write, so the descriptor is not leaked, and checked because some
  // file systems report a write error only here.
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed || ::rename(temp.c_str(), final_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  const auto n = static_cast<std::int64_t>(jpeg.size());
  // A picture stored again under its key is added in full once more; the recount of the next trim
  // evens this out.
  size_.fetch_add(n);
  // fetch_add returns the value before the addition, hence the + n: with 60 MiB counted, a write
  // of 4 MiB reaches 64 MiB and starts the trim.
  if (written_.fetch_add(n) + n >= kTrimAfterWritten) startTrim();
}

void thumbCache::startTrim() {
  if (!opts_.workers) {
    trim();
    return;
  }
  boost::asio::post(opts_.workers->executor(), [self = shared_from_this()] { self->trim(); });
}

void thumbCache::trim() {
  if (trimming_.exchange(true)) return;
  // Clears the flag on every way out, the early return within the limit included; a flag left set
  // would turn all later trims away.
  struct clear {
    std::atomic<bool>& flag;
    ~clear() { flag.store(false); }
  } cleared{trimming_};
  // Reset before the walk, so that bytes written while it runs count towards the next trim.
  written_.store(0);

  const runtime::WallTime now = opts_.clock->WallNow();
  std::vector<cachedFile> files;
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(opts_.dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    struct stat st {};
    // A file can vanish between the listing and this call, as when a temporary one is renamed into
    // place; it is passed over.
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const runtime::WallTime used = MTime(st);
    if (p.ends_with(kTempSuffix) && now - used > kStaleTempAge) {
      ::unlink(p.c_str());
      continue;
    }
    files.push_back({p, static_cast<std::int64_t>(st.st_size), used});
    total += static_cast<std::int64_t>(st.st_size);
  }
  size_.store(total);
  if (total <= opts_.limit) return;

  // 80 % of the limit, rounded down.
  const std::int64_t target = opts_.limit / 5 * 4 + opts_.limit % 5 * 4 / 5;
  std::sort(files.begin(), files.end(),
            [](const cachedFile& a, const cachedFile& b) { return a.used < b.used; });
  std::int64_t removed = 0;
  std::int64_t freed = 0;
  for (const cachedFile& f : files) {
    if (total <= target) break;
    // A file that cannot be removed stays in total, so the loop goes on to newer ones to reach the
    // target.
    if (::unlink(f.path.c_str()) != 0) continue;
    ++removed;
    freed += f.size;
    total -= f.size;
  }
  size_.store(total);
  opts_.log->Info("thumbnail cache trimmed",
                  {{"removed", removed}, {"freed_bytes", freed}, {"size_bytes", total}});
}

bool thumbCache::roomy(double fraction) const {
  return static_cast<double>(opts_.limit) * fraction > static_cast<double>(size_.load());
}

boost::asio::awaitable<void> thumbCache::Run(runtime::Context ctx) {
  std::shared_ptr<thumbCache> self = shared_from_this();
  auto once = [self] {
    self->trim();
    return true;
  };
  (void)co_await runtime::OffLoad(opts_.workers, once);
  runtime::Ticker ticker(ctx.clock(), kTrimEvery);
  for (;;) {
    if (!(co_await ticker.Wait(ctx)).ok()) co_return;
    (void)co_await runtime::OffLoad(opts_.workers, once);
  }
}

}  // namespace vumo::app::media
