/*
 * Looks for newer releases, downloads the chosen archive and hands it to the configured apply
 * function. Run checks on a timer or after Poke, and Check records a newer release as "available";
 * Start then claims it and spawns install, which moves through "downloading" and "restarting", or
 * ends in "failed". Checks and installs can overlap, so mu_ guards the status, the chosen file and
 * the check times, and it is released before any await or changed callback. File work and apply
 * run on the worker pool, away from the coroutines.
 */
#include "app/update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <filesystem>

#include "app/net/http_client.hpp"
#include "app/net/relay_url.hpp"
#include "base/fsutil.hpp"
#include "base/unique_fd.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"

namespace vumo::app::update {
namespace {

namespace asio = boost::asio;

// In these two states an install owns the status: Check leaves it alone and Start refuses.
bool Busy(const std::string& state) { return state == "downloading" || state == "restarting"; }

// Changes ASCII letters only, whatever the locale. The manifest may write its digest in either
// case, so it is lowered before it is compared.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool Loopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace

// The object must be owned by a shared_ptr, because Start calls shared_from_this.
std::shared_ptr<Updater> Updater::New(UpdaterConfig config, UpdaterDeps deps) {
  return std::shared_ptr<Updater>(new Updater(std::move(config), std::move(deps)));
}

Updater::Updater(UpdaterConfig config, UpdaterDeps deps)
    : config_(std::move(config)), deps_(std::move(deps)) {
  status_.manual = config_.manual;
  status_.manual_reason = config_.manual_reason;
}

UpdateStatus Updater::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

// The caller holds mu_. Returns whether anything differs, so that the caller can call
// deps_.changed after unlocking; the manual fields are filled in again because the new status
// starts blank.
bool Updater::setStatusLocked(std::string state, std::string version, std::string error) {
  UpdateStatus next;
  next.state = std::move(state);
  next.version = std::move(version);
  next.error = std::move(error);
  next.manual = config_.manual;
  next.manual_reason = config_.manual_reason;
  if (next == status_) return false;
  status_ = std::move(next);
  return true;
}

void Updater::setStatus(std::string state, std::string version, std::string error) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    changed = setStatusLocked(std::move(state), std::move(version), std::move(error));
  }
  // Called without the lock, so a callback that reads status() does not wait on a mutex its own
  // thread holds.
  if (changed && deps_.changed) deps_.changed();
}

// Only wakes Run; dueForPoke there decides whether a check follows.
void Updater::Poke() { wake_.Notify(); }

bool Updater::dueForPoke() {
  std::lock_guard lk(mu_);
  // Before the first check a poke is always due; afterwards only once kPokeMinAge has passed since
  // the last check began.
  return !last_check_ || deps_.clock->Now() - *last_check_ >= kPokeMinAge;
}

Result<std::string> Updater::urlOf(const std::string& name) const {
  const std::string url = net::HttpURL(deps_.server_url ? deps_.server_url() : "", "/" + name);
  auto ep = net::ParseEndpoint(url);
  if (!ep) return ep.error();
  // Applies to the manifest and the archive alike. Plain http is left for a server on the same
  // machine.
  if (!ep->tls && !Loopback(ep->host)) return Error("server_url_invalid", "updates come over https only");
  return url;
}

asio::awaitable<void> Updater::Run(runtime::Context ctx) {
  {
    std::lock_guard lk(mu_);
    // Kept so that an install begun by Start runs under this loop's context instead of the
    // background one.
    run_ctx_ = ctx;
  }
  const std::string dir = config_.dir;
  auto wipe = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  // Clears archives and partial files left by an earlier run, before the first check. Errors are
  // ignored, so a directory that cannot be removed does not stop the loop.
  co_await runtime::OffLoad(deps_.workers, wipe);
  runtime::SteadyTime next = deps_.clock->Now() + kFirstCheck;
  for (;;) {
    auto woken = co_await wake_.WaitUntil(ctx, next);
    if (!woken) co_return;
    // A poke that comes too early leaves next as it was, so repeated pokes cannot push the timed
    // check back.
    if (*woken && !dueForPoke()) continue;
    {
      std::lock_guard lk(mu_);
      // Set before the check, so a failed one also holds back the pokes that follow it.
      last_check_ = deps_.clock->Now();
    }
    Status st = co_await Check(ctx);
    if (!st.ok() && deps_.log) deps_.log->Info("update check failed", {{"error", st.error()}});
    // Counted from the end of the check, so a slow answer does not bring the next check closer.
    next = deps_.clock->Now() + kCheckEvery;
  }
}

asio::awaitable<Result<UpdateManifest>> Updater::fetchManifest(const runtime::Context& ctx) {
  auto url = urlOf(kManifestName);
  if (!url) co_return url.error();
  net::HttpRequest req;
  req.method = "GET";
  req.url = *url;
  req.max_body = kManifestBytes;
  runtime::Context bounded = ctx.WithTimeout(kManifestTimeout);
  auto answer = co_await net::HttpDo(bounded, deps_.tls, std::move(req));
  bounded.Cancel();
  if (!answer) co_return answer.error();
  // The body of any other answer, such as an error page, is not parsed.
  if (answer->status != 200) {
    co_return Error("update_manifest_invalid", "status " + std::to_string(answer->status));
  }
  co_return ReadManifest(answer->body, config_.public_key);
}

asio::awaitable<Status> Updater::Check(runtime::Context ctx) {
  auto m = co_await fetchManifest(ctx);
  if (!m) co_return m.error();
  bool changed = false;
  bool log_available = false;
  {
    std::lock_guard lk(mu_);
    // Tested after the fetch, since Start may have claimed an install while this coroutine waited.
    // Otherwise a check that succeeds also replaces "failed", giving "available" or "none".
    if (Busy(status_.state)) co_return Ok();
    if (NewerVersion(m->version, config_.current)) {
      auto it = m->files.find(config_.platform);
      const bool usable = it != m->files.end() && UsableFile(it->second);
      // A manual update is announced even without an archive for this platform, as Start will not
      // install it. Otherwise the missing archive is an error, and the status and chosen file stay
      // as they were.
      if (!config_.manual && !usable) {
        co_return Error("update_manifest_invalid", "no usable archive for " + config_.platform);
      }
      chosen_ = it != m->files.end() ? it->second : UpdateFile{};
      changed = setStatusLocked("available", m->version, "");
      // Checks repeat while the same release is on offer; this keeps it to one log line per
      // version.
      if (logged_version_ != m->version) {
        logged_version_ = m->version;
        log_available = true;
      }
    } else {
      // Emptied together with the status, so Start cannot install a release that is no longer
      // offered.
      chosen_ = UpdateFile{};
      changed = setStatusLocked("none", "", "");
    }
  }
  if (log_available && deps_.log) deps_.log->Info("update available", {{"version", m->version}});
  if (changed && deps_.changed) deps_.changed();
  co_return Ok();
}

Status Updater::Start() {
  Release chosen;
  runtime::Context ctx = runtime::Context::Background();
  {
    std::lock_guard lk(mu_);
    if (config_.manual) return Error("update_manual");
    if (Busy(status_.state)) return Error("update_busy");
    // "failed" is accepted because chosen_ survives a failed install, so a retry needs no new
    // check.
    if ((status_.state != "available" && status_.state != "failed") || chosen_.name.empty()) {
      return Error("update_unavailable");
    }
    // Set under the same lock as the tests above, so of two Starts at once the second sees
    // "downloading" and gets "update_busy".
    setStatusLocked("downloading", status_.version, "");
    chosen = Release{status_.version, chosen_};
    // Start may come before Run has stored its context; the install then uses the background one.
    if (run_ctx_) ctx = *run_ctx_;
  }
  if (deps_.changed) deps_.changed();
  runtime::Spawn(deps_.executor, "update install", installTask(shared_from_this(), ctx, std::move(chosen)));
  return Ok();
}

asio::awaitable<Updater::Release> Updater::latestFile(const runtime::Context& ctx, Release chosen) {
  auto m = co_await fetchManifest(ctx);
  // Fetching again is an attempt to improve on the choice, so any failure falls back to the
  // release already checked instead of failing the install.
  if (!m || !NewerVersion(m->version, config_.current)) co_return chosen;
  auto it = m->files.find(config_.platform);
  if (it == m->files.end() || !UsableFile(it->second)) co_return chosen;
  co_return Release{m->version, it->second};
}

// Holds self as a parameter, which lives in the coroutine's frame, so the updater outlasts the
// install even if its other owners let go.
asio::awaitable<void> Updater::installTask(std::shared_ptr<Updater> self, runtime::Context ctx,
                                           Release chosen) {
  co_await self->install(std::move(ctx), std::move(chosen));
}

asio::awaitable<void> Updater::install(runtime::Context ctx, Release chosen) {
  Release release = co_await latestFile(ctx, chosen);
  if (release.version != chosen.version) {
    if (deps_.log) {
      deps_.log->Info("newer release published since check",
                      {{"checked", chosen.version}, {"version", release.version}});
    }
    setStatus("downloading", release.version, "");
  }
  auto path = co_await download(ctx, release.file);
  Status st = Ok();
  if (path) {
    // Set before apply runs. When apply succeeds nothing changes it again, so later checks and
    // Starts stand aside.
    setStatus("restarting", release.version, "");
    if (deps_.log) deps_.log->Info("update downloaded, restarting", {{"version", release.version}});
    auto apply = [this, archive = *path, version = release.version]() -> Status {
      if (!config_.apply) return Error("update_unavailable", "nothing installs updates here");
      Status applied = config_.apply(archive, version);
      // An archive that could not be installed is of no further use.
      if (!applied.ok()) ::unlink(archive.c_str());
      return applied;
    };
    st = co_await runtime::OffLoad(deps_.workers, apply);
  } else {
    st = path.error();
  }
  if (!st.ok()) {
    if (deps_.log)
      deps_.log->Error("failed to update", {{"version", release.version}, {"error", st.error()}});
    // The status carries only the error's code, while the log line has the whole error.
    setStatus("failed", release.version, st.error().code());
  }
}

// Streams the archive into a ".part" file and hashes it on the way; it gets its final name only
// after size and digest match. The path returned is therefore that of a verified archive.
asio::awaitable<Result<std::string>> Updater::download(const runtime::Context& ctx, const UpdateFile& file) {
  if (!UsableFile(file)) co_return Error("update_unavailable", "no usable archive");
  auto url = urlOf(file.name);
  if (!url) co_return url.error();
  const std::string final_path = config_.dir + "/" + file.name;
  const std::string part = final_path + ".part";
  struct Sink {
    UniqueFd fd;
    crypto::Sha256 hash;
    std::int64_t received = 0;
  };
  // Shared by this coroutine and the jobs on the workers, so the descriptor, hash and count live
  // as long as any of them.
  auto sink = std::make_shared<Sink>();
  auto open_part = [dir = config_.dir, part, sink]() -> Status {
    VUMO_TRY_STATUS(MakeDirs(dir, 0700));
    // O_TRUNC discards an older partial file, and O_NOFOLLOW makes the open fail if the name is a
    // symbolic link.
    sink->fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!sink->fd) return SysError("create", part, errno);
    return Ok();
  };
  if (Status st = co_await runtime::OffLoad(deps_.workers, open_part); !st.ok()) co_return st.error();

  net::HttpRequest req;
  req.method = "GET";
  req.url = *url;
  // The signed size bounds the transfer, so an endless answer cannot fill the disk.
  req.max_body = static_cast<std::size_t>(file.size);
  runtime::WorkerPool* workers = deps_.workers;
  req.sink = [sink, part, workers](std::string_view piece) -> asio::awaitable<Status> {
    auto write = [sink, part, piece]() -> Status {
      // The hash and count advance only after the whole piece is written, so they describe what
      // the file holds.
      if (const int err = WriteFull(sink->fd.get(), AsBytes(piece)); err != 0)
        return SysError("write", part, err);
      sink->hash.Update(piece);
      sink->received += static_cast<std::int64_t>(piece.size());
      return Ok();
    };
    // Awaited because the job holds a view of the piece, not a copy, and the pieces must be
    // written and hashed in order.
    Status st = co_await runtime::OffLoad(workers, write);
    co_return st;
  };
  runtime::Context bounded = ctx.WithTimeout(kDownloadTimeout);
  auto answer = co_await net::HttpDo(bounded, deps_.tls, std::move(req));
  bounded.Cancel();

  auto finish = [sink, part, final_path, file, answer = std::move(answer)]() -> Result<std::string> {
    auto fail = [&](Error e) -> Error {
      sink->fd.reset();
      ::unlink(part.c_str());
      return e;
    };
    if (!answer) {
      // More than the signed size is not the signed archive.
      if (answer.error().is("body_too_large")) return fail(Error("update_checksum", answer.error().text()));
      return fail(answer.error());
    }
    if (answer->status != 200) {
      return fail(Error("update_unavailable", "archive answered " + std::to_string(answer->status)));
    }
    // Closed by hand since a delayed write error may show only here; release() keeps UniqueFd from
    // closing the descriptor a second time.
    if (::close(sink->fd.release()) != 0) return fail(SysError("close", part, errno));
    const auto digest = sink->hash.Final();
    const std::string got = crypto::HexEncode(ByteView(digest.data(), digest.size()));
    // The count catches a short transfer: 900 bytes received for a signed size of 1,000 is
    // refused.
    if (sink->received != file.size || got != Lower(file.sha256)) {
      return fail(
          Error("update_checksum", "got " + got + " in " + std::to_string(sink->received) + " bytes"));
    }
    // Both names are in one directory, so the rename is atomic and replaces an older archive of
    // that name.
    if (::rename(part.c_str(), final_path.c_str()) != 0) return fail(SysError("rename", part, errno));
    return final_path;
  };
  auto out = co_await runtime::OffLoad(deps_.workers, std::move(finish));
  co_return out;
}

}  // namespace vumo::app::update
