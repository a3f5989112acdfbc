// The outgoing queue: local paths, uploads into the spool, photo-backup items.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <utility>

#include "app/common/names.hpp"
#include "app/engine/engine.hpp"
#include "app/engine/enqueue.hpp"
#include "base/fsutil.hpp"

namespace vumo::app {

namespace asio = boost::asio;

namespace {

// Pieces of an upload body copied at a time.
constexpr std::size_t kSpoolChunk = 256 * 1024;

// Closes (if open) and deletes a spool file that will not be used.
void DropSpool(int& fd, const std::string& path) {
  if (fd >= 0) ::close(fd);
  fd = -1;
  ::unlink(path.c_str());
}

}  // namespace

asio::awaitable<Result<int>> Engine::EnqueuePaths(std::string device_id, std::vector<std::string> paths,
                                                  LinkAllowed follow) {
  if (!host_.vumos().Get(device_id)) co_return Error("vumo_unknown");
  std::optional<Result<std::vector<Job>>> collected;
  Status saved = co_await offload([&] {
    collected.emplace(CollectPaths(device_id, paths, kMaxQueuedFiles, follow));
    if (!collected->ok()) return Ok();
    std::vector<std::string> ids;
    for (const Job& j : **collected) ids.push_back(j.id);
    host_.jobs().Add(**collected);
    // The user is told the files are queued: they must survive a crash from
    // now on, not only after the next regular save.
    Status st = host_.jobs().Flush();
    if (!st.ok()) {
      std::unordered_set<std::string> added(ids.begin(), ids.end());
      (void)host_.jobs().RemoveWhere([&](const Job& j) { return added.count(j.id) > 0; });
    }
    return st;
  });
  if (!collected->ok()) co_return collected->error();
  if (!saved.ok()) co_return saved.error();
  const int count = static_cast<int>((*collected)->size());
  host_.log().Info("files queued", {{"vumo", device_id}, {"count", count}});
  Kick();
  co_return count;
}

asio::awaitable<Result<Job>> Engine::EnqueueUpload(std::string device_id, std::string name,
                                                   std::string group_id, std::string group_name,
                                                   BodyReader& body) {
  co_return co_await enqueueUpload(std::move(device_id), std::move(name), std::move(group_id),
                                   std::move(group_name), std::nullopt, body, nullptr);
}

asio::awaitable<Result<Job>> Engine::EnqueueUploadTo(std::string device_id, std::string name,
                                                     std::string group_id, std::string group_name,
                                                     std::optional<ShareDest> dest, BodyReader& body) {
  co_return co_await enqueueUpload(std::move(device_id), std::move(name), std::move(group_id),
                                   std::move(group_name), std::move(dest), body, nullptr);
}

asio::awaitable<Result<Job>> Engine::enqueueBackup(std::string device_id, std::string name,
                                                   std::optional<ShareDest> dest, bool direct_only,
                                                   std::string backup_key, BodyReader& body) {
  // Named before the co_await: g++ 12 destroys a temporary passed into a
  // co_await expression twice.
  std::function<void(Job&)> adjust = [direct_only, key = std::move(backup_key)](Job& j) {
    j.direct_only = direct_only;
    j.backup_key = key;
  };
  co_return co_await enqueueUpload(std::move(device_id), std::move(name), "", "", std::move(dest), body,
                                   std::move(adjust));
}

asio::awaitable<Result<Job>> Engine::enqueueUpload(std::string device_id, std::string name,
                                                   std::string group_id, std::string group_name,
                                                   std::optional<ShareDest> dest, BodyReader& body,
                                                   std::function<void(Job&)> adjust) {
  // 1-2. The device, and a share destination it can write to.
  if (!host_.vumos().Get(device_id)) co_return Error("vumo_unknown");
  if (dest) {
    if (dest->share_id.empty() || !links_.cleanDestDir) co_return Error("dest_invalid");
    auto dir = links_.cleanDestDir(dest->dir);
    if (!dir) co_return Error("dest_invalid");
    dest->dir = *dir;
    bool writes = false;
    if (links_.awaitFeature) {
      writes = co_await links_.awaitFeature(device_id, "share_write");
    } else {
      writes = links_.vumoHas && links_.vumoHas(device_id, "share_write");
    }
    if (!writes) {
      const bool any = links_.hasFeatures && links_.hasFeatures(device_id);
      co_return Error(any ? "vumo_share_write_unsupported" : "vumo_no_answer");
    }
  }
  // 3.
  auto clean = SanitizeRelativePath(name);
  if (!clean) co_return clean.error();

  // The spool clean-up at start must not meet a file of an upload in
  // progress, so uploads begin once it is done.
  {
    runtime::Context ctx = host_.baseContext().value_or(runtime::Context::Background());
    Status st = co_await spool_ready_.Wait(ctx);
    if (!st.ok()) co_return st.error();
  }

  // 4. A spool file of its own, made exclusively, 0600.
  const std::string path = host_.spool() + "/" + NewJobID();
  int fd = -1;
  Status opened = co_await offload([&]() -> Status {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return SysError("open", path, errno);
    return Ok();
  });
  if (!opened.ok()) co_return opened.error();
  auto drop = [&] {
    DropSpool(fd, path);
    return Ok();
  };
  std::vector<std::uint8_t> buf(kSpoolChunk);
  for (bool ended = false; !ended;) {
    // The buffer is filled before it goes to a worker: a body arrives in
    // pieces of a network read, and a worker round trip for each would cost
    // more than the write.
    std::size_t filled = 0;
    while (filled < buf.size()) {
      auto n = co_await body.Read(std::span<std::uint8_t>(buf).subspan(filled));
      if (!n) {
        (void)co_await offload(drop);
        co_return n.error();
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) break;
    Status wrote = co_await offload([&]() -> Status {
      std::size_t off = 0;
      while (off < filled) {
        ssize_t w = ::write(fd, buf.data() + off, filled - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return SysError("write", path, errno);
        }
        off += static_cast<std::size_t>(w);
      }
      return Ok();
    });
    if (!wrote.ok()) {
      (void)co_await offload(drop);
      co_return wrote.error();
    }
  }
  // 5. Closed, and its information read back.
  SourceInfo info;
  Status closed = co_await offload([&]() -> Status {
    int f = std::exchange(fd, -1);
    if (::close(f) != 0) return SysError("close", path, errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return Ok();
  });
  if (!closed.ok()) {
    (void)co_await offload(drop);
    co_return closed.error();
  }

  // 6-7. The job.
  if (!group_id.empty() && group_name.empty()) {
    auto slash = clean->find('/');
    if (slash != std::string::npos) group_name = clean->substr(0, slash);
  }
  Job job = newOutgoingJob(device_id, path, *clean, info, std::move(group_id), std::move(group_name));
  job.spooled = true;
  if (dest) {
    job.share_id = dest->share_id;
    job.share_dir = dest->dir;
  }
  if (adjust) adjust(job);

  // 8. Stored, and on disk before the caller hears of it.
  const std::string id = job.id;
  Status saved = co_await offload([&] {
    host_.jobs().Add({std::move(job)});
    Status st = host_.jobs().Flush();
    if (!st.ok()) {
      (void)host_.jobs().Remove(id);
      ::unlink(path.c_str());
    }
    return st;
  });
  if (!saved.ok()) co_return saved.error();
  Kick();
  auto stored = host_.jobs().Get(id);
  if (!stored) co_return Error("job_unknown");
  co_return *stored;
}

}  // namespace vumo::app
