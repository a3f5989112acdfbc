/*
 * Builds the tables of callbacks that tie services and background loops to the application object.
 * Most entries are lambdas that receive the App when called and only then create their service or
 * run their loop, so storing them starts nothing. ProgramStartupTasks does the same for thumbnail
 * warming and the search index. Loops also take a context, which is moved on into the call.
 */
#include <cstdlib>

#include "app/backup/backup.hpp"
#include "app/direct/link.hpp"
#include "app/direct/route.hpp"
#include "app/engine/engine.hpp"
#include "app/family/family.hpp"
#include "app/invites/enroll.hpp"
#include "app/invites/store.hpp"
#include "app/media/kinds.hpp"
#include "app/media/thumbs/cache.hpp"
#include "app/media/thumbs/render.hpp"
#include "app/media/thumbs/warm.hpp"
#include "app/nearby/service/nearby.hpp"
#include "app/net/app_relay.hpp"
#include "app/netwatch/watch.hpp"
#include "app/once/once.hpp"
#include "app/pairing/pairing.hpp"
#include "app/pipe/opener.hpp"
#include "app/shares/index_keeper.hpp"
#include "app/shares/owner_ops.hpp"
#include "app/shares/owner_search.hpp"
#include "app/shares/registry.hpp"
#include "app/shares/sessions.hpp"
#include "app/transfer/clipboard.hpp"
#include "app/transfer/service.hpp"
#include "app/transfer/sweep.hpp"
#include "serve.hpp"

namespace vumo::cmd {

// Every service and loop of the application object that exists is named
// here; an empty member stands for one that is not there yet (the
// application object then uses its do-nothing form).
app::Wiring ProgramWiring() {
  app::Wiring w;
  w.shares = [](app::App& a) { return app::shares::NewShareStore(a.root() + "/" + app::kSharesFile); };
  // The return type is spelled out because the cache is handed over as a pointer to its
  // app::ThumbCache interface inside a Result.
  w.thumbs = [](app::App& a) -> Result<std::shared_ptr<app::ThumbCache>> {
    app::media::thumbCache::Options o;
    o.dir = a.root() + "/" + app::kThumbsDir;
    // Read when the cache is built, not when the table is. getenv gives null for an unset
    // variable, so thumbCacheLimit has to take null as well as text.
    o.limit = app::media::thumbCacheLimit(std::getenv("VUMO_THUMB_CACHE_MB"));
    o.log = a.logger();
    // The cache gets a pointer to the application's clock, so the application must outlive it.
    o.clock = &a.clock();
    o.workers = a.workers();
    return std::shared_ptr<app::ThumbCache>(app::media::thumbCache::New(std::move(o)));
  };
  app::shares::ShareOps share_ops;
  share_ops.list = app::shares::ListOp();
  share_ops.search = app::shares::answerSearch;
  share_ops.range = app::shares::RangeOp();
  share_ops.clip = app::transfer::ClipOp(desktop::SystemClipboard);
  // ffmpegBinary runs now, while the table is filled, so its result is settled before any image
  // request arrives.
  share_ops.image = app::media::ImageOp({app::media::ffmpegBinary()});
  // share_ops is moved away here; every operation must be set above this call.
  app::shares::WireShareSessions(w, std::move(share_ops));
  w.tune = [](app::App& a, runtime::Context ctx) { return app::tuneLoop(a, std::move(ctx)); };
  // Before the scheduler starts, and before any upload is let in.
  w.clean_spool = [](app::App& a) { a.engine().CleanSpool(); };
  w.schedule = [](app::App& a, runtime::Context ctx) { return a.engine().scheduleLoop(std::move(ctx)); };
  w.relay = [](app::App& a) { return app::net::NewAppRelay(a); };
  // The direct route is created first, as an argument, and passed to the pipes.
  w.pipes = [](app::App& a) { return app::pipe::NewAppPipes(a, app::direct::NewAppDirectRoute(a)); };
  w.pairing = [](app::App& a) { return app::pairing::NewAppPairing(a); };
  w.backup = [](app::App& a) { return app::backup::NewAppPhotoBackup(a); };
  w.once = [](app::App& a) { return app::once::NewAppOnce(a); };
  w.invites = [](app::App& a) { return app::invites::NewAppInvites(a); };
  w.family = [](app::App& a) { return app::family::NewAppFamily(a); };
  w.nearby = [](app::App& a) { return app::nearby::NewAppNearby(a); };
  w.enroll = [](app::App& a, runtime::Context ctx) { return app::invites::AutoEnrollApp(a, std::move(ctx)); };
  // Goes through the invites service of the application, so that service must exist before this
  // loop is started.
  w.demo = [](app::App& a, runtime::Context ctx) { return a.invites().RunDemo(std::move(ctx)); };
  w.watch_relay = [](app::App& a, runtime::Context ctx) { return a.watchRelay(std::move(ctx)); };
  w.watch_network = [](app::App& a, runtime::Context ctx) {
    return app::netwatch::watchApp(a, std::move(ctx));
  };
  w.direct = [](app::App& a) { return app::direct::NewDirectLink(a); };
  w.start_direct = [](app::App& a, runtime::Context ctx) {
    return app::direct::startDirect(a, std::move(ctx));
  };
  w.ready = [](app::App& a, runtime::Context ctx) { return app::direct::readyLoop(a, std::move(ctx)); };
  w.part_sweep = [](app::App& a, runtime::Context ctx) {
    return app::transfer::partSweepLoop(a, std::move(ctx));
  };
  app::transfer::WireTransfers(w);
  return w;
}

StartupTasks ProgramStartupTasks() {
  StartupTasks t;
  t.warm_thumbnails = [](app::App& a, runtime::Context ctx) {
    return app::media::WarmThumbnails(a, std::move(ctx));
  };
  // The delay variable is read once, here, and the times are captured by value; changing the
  // environment later does not affect the running task.
  const app::shares::keeperTimes keep =
      app::shares::keeperTimesFrom(std::getenv(app::shares::kKeeperDelayEnv));
  t.keep_search_index = [keep](app::App& a, runtime::Context ctx) {
    return app::shares::KeepSearchIndex(a, std::move(ctx), keep);
  };
  return t;
}

}  // namespace vumo::cmd
