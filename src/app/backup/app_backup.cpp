// The photo backup attached to the application object.

#include <boost/asio/post.hpp>

#include "app/backup/backup.hpp"
#include "app/core/app.hpp"
#include "app/shares/remote.hpp"

namespace vumo::app::backup {

namespace asio = boost::asio;

namespace {

// Owns its copy of the id, since it may run after the caller's string is gone. The removal's
// result is dropped because discard has no way to report it.
asio::awaitable<void> RemoveJob(App& app, std::string id) {
  (void)co_await app.engine().Remove(std::move(id));
}

}  // namespace

Result<std::shared_ptr<PhotoBackup>> NewAppPhotoBackup(App& app) {
  // The application object owns the backup, so the links may hold it by
  // reference; the engine is built after the backup and reached only
  // through calls made later.
  BackupLinks l;
  l.vumo = [&app](std::string_view id) { return app.linkedVumo(id); };
  l.online = [&app](std::string_view id) { return app.isOnline(id); };
  l.fresh_path = [&app](std::string_view id, runtime::Duration window) {
    return app.direct().VumoPathWithin(id, window);
  };
  l.enqueue = [&app](std::string device, std::string name, std::optional<ShareDest> dest, std::string key,
                     BodyReader& body) {
    // The body is passed on by reference, so the caller must keep it alive until the returned
    // awaitable has finished.
    return app.engine().enqueueBackup(std::move(device), std::move(name), std::move(dest), false,
                                      std::move(key), body);
  };
  l.discard = [&app](const std::string& id) { app.spawn("backup job removal", RemoveJob(app, id)); };
  l.job_exists = [&app](const std::string& id) { return app.jobs().Get(id).has_value(); };
  l.shares = [&app](std::string device) { return shares::RemoteShares(app, std::move(device)); };
  // This lambda is itself a coroutine and reaches app through its closure, so the stored function
  // must still exist while a call runs.
  l.list_dir = [&app](std::string device, std::string share,
                      std::string dir) -> asio::awaitable<vumo::Status> {
    auto listed =
        co_await shares::RemoteList(app, std::move(device), std::move(share), std::move(dir), 0, "");
    if (!listed) co_return listed.error();
    co_return Ok();
  };
  l.device_name = [&app] { return app.settings().Get().device_name; };
  l.clock = &app.clock();
  l.later = [&app](std::function<void()> fn) {
    // Without a pool the work runs at once on the calling thread, so a caller must not hold a lock
    // that the work takes.
    if (runtime::WorkerPool* pool = app.workers()) {
      asio::post(pool->executor(), std::move(fn));
    } else {
      fn();
    }
  };
  // The store derives from enable_shared_from_this, so it has to be created under a shared_ptr.
  return std::shared_ptr<PhotoBackup>(
      std::make_shared<PhotoBackupStore>(app.root() + "/" + kPhotoBackupFile, app.logger(), std::move(l)));
}

// The pointer form of dynamic_cast yields null for another implementation instead of throwing, so
// callers must check it.
PhotoBackupStore* Of(App& app) { return dynamic_cast<PhotoBackupStore*>(&app.backup()); }

}  // namespace vumo::app::backup
