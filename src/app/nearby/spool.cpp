/*
 * Stores uploads on disk, each in a folder of its own, and maps their tokens to paths under mu_.
 * Spool checks the name, reserves a place, then alternates between reading the body and writing
 * through the workers; a token is registered only once its file is written and closed. takeSpooled
 * looks paths up, while dropSpooled and Clear forget tokens first and delete files afterwards. The
 * mutex is not held during disk work or across an await.
 */
#include "app/nearby/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "app/common/names.hpp"
#include "app/store/job.hpp"
#include "base/fsutil.hpp"

namespace vumo::app {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// An empty token would make the path the spool folder itself, and ".." its parent, so neither may
// reach removeTree.
bool tokenNamesFolder(std::string_view token) {
  return !token.empty() && token.find_first_of("/\\.") == std::string_view::npos;
}

}  // namespace

NearbySpool::NearbySpool(std::string dir, runtime::WorkerPool* workers, std::int64_t max_bytes)
    : dir_(std::move(dir)), workers_(workers), max_bytes_(max_bytes) {}

void NearbySpool::Clear() {
  {
    std::lock_guard lock(mu_);
    spooled_.clear();
  }
  removeTree(dir_);
}

boost::asio::awaitable<Result<std::string>> NearbySpool::Spool(std::string_view given, BodyReader& body) {
  // 1. Only the last element of the name counts.
  auto clean = SanitizeRelativePath(LastNameElement(given));
  // The cleaned name is joined to the token's folder as one file name, so it must not contain a
  // separator.
  if (!clean || clean->find('/') != std::string::npos) co_return Error("nearby_name");

  // 2. A place among the waiting uploads, held while the copy runs so that
  // concurrent uploads cannot pass the limit together.
  {
    std::lock_guard lock(mu_);
    // Copies in progress count too: 199 registered and 1 being copied refuse the next upload.
    if (spooled_.size() + reserved_ >= kMaxSpooled) co_return Error("nearby_too_many");
    ++reserved_;
  }
  // Gives the place back on every way out, early returns and exceptions included.
  struct Release {
    NearbySpool* self;
    ~Release() {
      std::lock_guard lock(self->mu_);
      --self->reserved_;
    }
  } release{this};

  // 3-4. The token's folder and the file in it.
  const std::string token = NewJobID();
  const std::string folder = dir_ + "/" + token;
  const std::string path = folder + "/" + *clean;
  int fd = -1;
  Status opened = co_await runtime::OffLoad(workers_, [&]() -> Status {
    if (Status st = MakeDirs(folder, 0700); !st.ok()) return st;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The error is built before the folder is removed, because the removal may change errno.
      Error err = SysError("open", path, errno);
      removeTree(folder);
      return err;
    }
    return Ok();
  });
  if (!opened.ok()) co_return opened.error();

  // 5. At most one byte past the limit is read, enough to know it is passed.
  std::optional<Error> failure;
  std::vector<std::uint8_t> buf(kChunk);
  std::int64_t copied = 0;
  for (bool ended = false; !ended && !failure;) {
    std::size_t filled = 0;
    while (filled < buf.size() && copied + static_cast<std::int64_t>(filled) <= max_bytes_) {
      // With a limit of 100000 the first room is 100001. A body of exactly 100000 bytes leaves
      // room for 1 more, and the next read returns 0 and ends it; one byte more makes filled
      // 100001, which is refused below. The loop condition keeps room at 1 or above, so a read of
      // 0 means the end.
      const auto room = static_cast<std::size_t>(std::min<std::int64_t>(
          static_cast<std::int64_t>(buf.size() - filled), max_bytes_ + 1 - copied - std::int64_t(filled)));
      auto n = co_await body.Read(std::span<std::uint8_t>(buf).subspan(filled, room));
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (failure) break;
    if (copied + static_cast<std::int64_t>(filled) > max_bytes_) {
      failure = Error("nearby_too_big");
      break;
    }
    // Reached when the body ends on a chunk boundary or is empty; an empty upload is still stored
    // as an empty file.
    if (filled == 0) break;
    Status wrote = co_await runtime::OffLoad(workers_, [&]() -> Status {
      if (const int err = WriteFull(fd, ByteView(buf.data(), filled)); err != 0)
        return SysError("write", path, err);
      return Ok();
    });
    if (!wrote.ok()) failure = wrote.error();
    copied += static_cast<std::int64_t>(filled);
  }
  Status closed = co_await runtime::OffLoad(workers_, [&]() -> Status {
    // Runs on failure as well, so the descriptor is released before the folder goes. A close error
    // counts only if nothing failed earlier, which keeps the first cause.
    const bool ok = ::close(std::exchange(fd, -1)) == 0;
    if (!failure && !ok) failure = SysError("close", path, errno);
    if (failure) removeTree(folder);
    return Ok();
  });
  (void)closed;
  if (failure) co_return *failure;

  // 6.
  std::lock_guard lock(mu_);
  // Registered before release gives the reservation back, so the total never dips in between. This
  // lock is declared later and thus destroyed first, which lets release lock mu_ again.
  spooled_[token] = path;
  co_return token;
}

Result<std::vector<std::string>> NearbySpool::takeSpooled(const std::vector<std::string>& tokens) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  paths.reserve(tokens.size());
  for (const std::string& t : tokens) {
    auto it = spooled_.find(t);
    if (it == spooled_.end()) return Error("nearby_source");
    paths.push_back(it->second);
  }
  return paths;
}

void NearbySpool::dropSpooled(const std::vector<std::string>& tokens) {
  {
    std::lock_guard lock(mu_);
    for (const std::string& t : tokens) spooled_.erase(t);
  }
  for (const std::string& t : tokens) {
    if (tokenNamesFolder(t)) removeTree(dir_ + "/" + t);
  }
}

std::size_t NearbySpool::size() const {
  std::lock_guard lock(mu_);
  return spooled_.size();
}

}  // namespace vumo::app
