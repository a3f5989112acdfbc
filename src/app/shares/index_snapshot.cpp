#include "app/shares/index_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/fsutil.hpp"
#include "base/unique_fd.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"

namespace vumo::app::shares {
namespace {

Error Bad() { return Error("index_snapshot_bad"); }
Error TooBig() { return Error("index_too_big"); }

// The longest magic a snapshot may start with: anything longer is not ours.
constexpr std::size_t kMaxMagic = 64;
// Encoded bytes gathered before they are compressed.
constexpr std::size_t kEncodeChunk = 64 << 10;

std::int64_t Nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void PutUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutSvarint(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  PutUvarint(out, (u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
}

void PutString(std::string& out, std::string_view s) {
  PutUvarint(out, s.size());
  out.append(s);
}

bool WriteAllTo(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A gzip stream into a file, refusing to grow past the largest snapshot.
class gzipOut {
 public:
  gzipOut(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~gzipOut() {
    if (ready_) ::deflateEnd(&z_);
  }
  gzipOut(const gzipOut&) = delete;
  gzipOut& operator=(const gzipOut&) = delete;

  Status start() {
    // windowBits 15 + 16: a gzip header and trailer around the deflate data.
    if (::deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return Error("io_error", "deflateInit2 failed");
    ready_ = true;
    return Ok();
  }
  // Compresses the bytes (and empties them).
  Status put(std::string& bytes) {
    Status st = run(bytes, Z_NO_FLUSH);
    bytes.clear();
    return st;
  }
  Status finish() {
    std::string none;
    return run(none, Z_FINISH);
  }

 private:
  Status run(const std::string& bytes, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      const int rc = ::deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Error("io_error", "deflate failed");
      const std::size_t made = sizeof out_ - z_.avail_out;
      written_ += static_cast<std::int64_t>(made);
      if (written_ > kMaxSnapshotBytes) return TooBig();
      if (made > 0 && !WriteAllTo(fd_, out_, made)) return SysError("write", path_, errno);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return Ok();
    }
  }

  const int fd_;
  const std::string path_;
  z_stream z_{};
  bool ready_ = false;
  std::int64_t written_ = 0;
  unsigned char out_[64 << 10];
};

// The record inside a gzip stream read from a file, a few bytes at a time:
// the file through a 4,096-byte buffer, at most limit bytes inflated.
// Every read fails once anything went wrong (and stays failed).
class gzipIn {
 public:
  gzipIn(int fd, std::int64_t limit) : fd_(fd), limit_(limit) {}
  ~gzipIn() {
    if (ready_) ::inflateEnd(&z_);
  }
  gzipIn(const gzipIn&) = delete;
  gzipIn& operator=(const gzipIn&) = delete;

  bool start() {
    // windowBits 15 + 16: gzip only, its trailer checked at the end.
    ready_ = ::inflateInit2(&z_, 15 + 16) == Z_OK;
    return ready_;
  }

  bool byte(std::uint8_t& b) {
    if (pos_ == end_ && !refill()) return false;
    b = out_[pos_++];
    return true;
  }
  // Appends n bytes to out.
  bool append(std::string& out, std::size_t n) {
    while (n > 0) {
      if (pos_ == end_ && !refill()) return false;
      const std::size_t take = std::min(n, end_ - pos_);
      out.append(reinterpret_cast<const char*>(out_ + pos_), take);
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool uvarint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      // The tenth byte holds the last bit alone.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool svarint(std::int64_t& v) {
    std::uint64_t u = 0;
    if (!uvarint(u)) return false;
    v = static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
  }
  // A string of at most max bytes, appended to out.
  bool string(std::string& out, std::size_t max) {
    std::uint64_t n = 0;
    return uvarint(n) && n <= max && append(out, static_cast<std::size_t>(n));
  }
  // Whether the record ended exactly with the stream: no byte follows it,
  // the trailer's checksum and length hold, and the file ends there.
  bool atEnd() {
    if (pos_ != end_ || refill()) return false;
    if (!ended_ || failed_ || z_.avail_in != 0) return false;
    unsigned char more = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, &more, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 0;
    }
  }

 private:
  // Inflates the next bytes; false when there are none (the stream ended,
  // or it is damaged, cut short or too large).
  bool refill() {
    pos_ = end_ = 0;
    while (!ended_ && !failed_) {
      if (z_.avail_in == 0) {
        const ssize_t n = ::read(fd_, in_, sizeof in_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed_ = true;  // a read error, or the file ends before the trailer
          break;
        }
        z_.next_in = in_;
        z_.avail_in = static_cast<uInt>(n);
      }
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      const int rc = ::inflate(&z_, Z_NO_FLUSH);
      end_ = sizeof out_ - z_.avail_out;
      total_ += static_cast<std::int64_t>(end_);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failed_ = true;
      }
      if (total_ > limit_) failed_ = true;
      if (failed_) end_ = 0;
      if (end_ > 0) return true;
    }
    return false;
  }

  const int fd_;
  const std::int64_t limit_;
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
  bool failed_ = false;
  std::int64_t total_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  unsigned char in_[4096];
  unsigned char out_[16 << 10];
};

bool ValidName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// Reads what follows the header: the folders.
Result<loadedSnapshot> ReadFolders(gzipIn& in, std::size_t limit) {
  loadedSnapshot out;
  std::uint64_t folders = 0;
  // Every folder but "." is a name in its parent.
  if (!in.uvarint(folders) || folders == 0 || folders > std::uint64_t{limit} + 1) return Bad();
  std::size_t names_total = 0;
  // Every folder but "." is a sub-folder of one before it (a parent comes
  // before its contents), so folders never outnumber the sub-folders named
  // so far: empty folders cannot pile up past what their names paid for.
  std::size_t subdirs_total = 0;
  std::string chars;
  std::vector<std::size_t> ends;
  std::vector<std::string_view> names;
  std::vector<std::int64_t> subdirs;
  for (std::uint64_t i = 0; i < folders; ++i) {
    std::string rel;
    if (!in.string(rel, kMaxSnapshotPath)) return Bad();
    // "." first (the order puts it there), then each folder after the last.
    if (i == 0 ? rel != "." : !folderBefore(out.dirs.back().path, rel)) return Bad();
    if (i > subdirs_total) return Bad();
    std::int64_t mod = 0, scanned = 0;
    std::uint64_t n = 0;
    if (!in.svarint(mod) || !in.svarint(scanned) || !in.uvarint(n)) return Bad();
    if (n > limit - names_total) return TooBig();
    chars.clear();
    ends.clear();
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::size_t from = chars.size();
      if (!in.string(chars, kMaxSnapshotName)) return Bad();
      // Checked as it comes, so that a stream of rubbish names ends at the
      // first one instead of at the inflate limit.
      const std::string_view name(chars.data() + from, chars.size() - from);
      if (!ValidName(name)) return Bad();
      if (k > 0) {
        const std::size_t prev = ends.size() > 1 ? ends[ends.size() - 2] : 0;
        if (!(std::string_view(chars.data() + prev, from - prev) < name)) return Bad();
      }
      ends.push_back(chars.size());
    }
    std::uint64_t k = 0;
    if (!in.uvarint(k) || k > n) return Bad();
    subdirs.clear();
    for (std::uint64_t j = 0; j < k; ++j) {
      std::uint64_t at = 0;
      if (!in.uvarint(at) || at >= n) return Bad();
      subdirs.push_back(static_cast<std::int64_t>(at));
    }
    names.clear();
    for (std::size_t j = 0; j < ends.size(); ++j) {
      const std::size_t from = j == 0 ? 0 : ends[j - 1];
      names.emplace_back(chars.data() + from, ends[j] - from);
    }
    Result<indexedDir> dir = restoreIndexedDir(mod, scanned, names, subdirs);
    if (!dir) return dir.error();
    names_total += static_cast<std::size_t>(n);
    subdirs_total += subdirs.size();
    out.dirs.push_back({std::move(rel), std::move(*dir)});
  }
  return out;
}

}  // namespace

indexSnapshot snapshotOf(shareIndex& index) {
  indexSnapshot s;
  s.Magic = std::string(kSnapshotMagic);
  s.Version = kSnapshotVersion;
  s.Path = index.path;
  s.BuiltAt = index.builtAt;
  s.Dirs = index.dirs;
  index.dirty = false;
  return s;
}

Status writeIndexSnapshot(const std::string& path, const indexSnapshot& snapshot) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  VUMO_TRY_STATUS(MakeDirs(dir, 0700));
  const std::string tmp = dir + "/idx-" + crypto::HexEncode(crypto::RandomBytes(8)) + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return SysError("create", tmp, errno);
  struct removeTemp {
    const std::string& p;
    bool renamed = false;
    ~removeTemp() {
      if (!renamed) ::unlink(p.c_str());
    }
  } temp{tmp};

  {
    gzipOut gz(fd.get(), tmp);
    VUMO_TRY_STATUS(gz.start());
    std::string buf;
    PutString(buf, snapshot.Magic);
    PutUvarint(buf, static_cast<std::uint64_t>(snapshot.Version));
    PutString(buf, snapshot.Path);
    PutSvarint(buf, snapshot.BuiltAt);
    PutUvarint(buf, snapshot.Dirs.size());
    for (const indexedFolder& f : snapshot.Dirs) {
      PutString(buf, f.path);
      PutSvarint(buf, f.dir.modTime);
      PutSvarint(buf, f.dir.scannedAt);
      PutUvarint(buf, f.dir.size());
      for (std::size_t i = 0; i < f.dir.size(); ++i) PutString(buf, f.dir.name(i));
      PutUvarint(buf, f.dir.subdirs().size());
      for (std::int32_t s : f.dir.subdirs()) PutUvarint(buf, static_cast<std::uint64_t>(s));
      if (buf.size() >= kEncodeChunk) VUMO_TRY_STATUS(gz.put(buf));
    }
    VUMO_TRY_STATUS(gz.put(buf));
    VUMO_TRY_STATUS(gz.finish());
  }
  if (::fsync(fd.get()) != 0) return SysError("fsync", tmp, errno);
  if (::close(fd.release()) != 0) return SysError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename", path, errno);
  temp.renamed = true;
  return Ok();
}

Result<indexedDir> restoreIndexedDir(std::int64_t modTime, std::int64_t scannedAt,
                                     const std::vector<std::string_view>& names,
                                     const std::vector<std::int64_t>& subdirs) {
  // The bounds of a folder read from disk, which keep its offsets in 32 bits.
  if (names.size() > kIndexLimit) return Bad();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!ValidName(names[i]) || names[i].size() > kMaxSnapshotName) return Bad();
    if (i > 0 && !(names[i - 1] < names[i])) return Bad();
    bytes += names[i].size();
  }
  if (bytes > std::size_t{kMaxSnapshotInflated}) return Bad();
  std::vector<indexedDir::entry> entries;
  entries.reserve(names.size());
  for (std::string_view n : names) entries.push_back({n, false});
  for (std::size_t j = 0; j < subdirs.size(); ++j) {
    const std::int64_t at = subdirs[j];
    if (at < 0 || at >= static_cast<std::int64_t>(names.size()) || (j > 0 && at <= subdirs[j - 1]))
      return Bad();
    entries[static_cast<std::size_t>(at)].dir = true;
  }
  return indexedDir::make(entries, modTime, scannedAt);
}

Result<loadedSnapshot> readIndexSnapshot(const std::string& path, std::string_view share_path,
                                         std::size_t limit, std::int64_t inflate_limit) {
  // Not blocking: a pipe in its place is refused, not waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSnapshotBytes) return Bad();
  gzipIn in(fd.get(), inflate_limit);
  if (!in.start()) return Bad();
  std::string magic, folder;
  std::uint64_t version = 0;
  std::int64_t built = 0;
  if (!in.string(magic, kMaxMagic) || magic != kSnapshotMagic) return Bad();
  if (!in.uvarint(version) || version != static_cast<std::uint64_t>(kSnapshotVersion)) return Bad();
  if (!in.string(folder, share_path.size()) || folder != share_path) return Bad();
  if (!in.svarint(built)) return Bad();
  Result<loadedSnapshot> got = ReadFolders(in, limit);
  if (!got) return got.error();
  if (!in.atEnd()) return Bad();
  got->builtAt = built;
  return got;
}

void pruneSnapshots(const std::string& dir, const std::set<std::string>& known, std::int64_t now) {
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    while (dirent* e = ::readdir(d.get())) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
  }
  std::sort(names.begin(), names.end());
  struct saved {
    std::string path;
    std::int64_t size;
    std::int64_t at;
  };
  std::vector<saved> kept;
  std::int64_t total = 0;
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (n.ends_with(".tmp")) {
      if (::lstat(path.c_str(), &st) == 0 && now - Nanos(st.st_mtim) > kStrayTempNs) ::unlink(path.c_str());
    } else if (n.ends_with(kSnapshotSuffix)) {
      if (!known.contains(n.substr(0, n.size() - kSnapshotSuffix.size()))) {
        ::unlink(path.c_str());
      } else if (::lstat(path.c_str(), &st) == 0) {
        kept.push_back({path, static_cast<std::int64_t>(st.st_size), Nanos(st.st_mtim)});
        total += static_cast<std::int64_t>(st.st_size);
      }
    }
  }
  while (total > kMaxSnapshotsTotal && !kept.empty()) {
    // The oldest; of equal times the first by name (min_element keeps it).
    auto oldest = std::min_element(kept.begin(), kept.end(),
                                   [](const saved& a, const saved& b) { return a.at < b.at; });
    ::unlink(oldest->path.c_str());
    total -= oldest->size;
    kept.erase(oldest);
  }
}

}  // namespace vumo::app::shares
