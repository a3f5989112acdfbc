// A phone's photo backup, played by this program as the host application
// would: Alpha's backup towards Beta through a vumo-relay process on
// loopback, plans asked and every photo asked for uploaded, until each is
// marked done on Alpha (received, verified and published by Beta). Prints
// photos per second and the resident memory of this process (both
// application objects: the uploads into Alpha's spool, the sends and Beta's
// receiving) before, at its peak and at the end: flat when no photo is
// held whole in memory on the way; and how many batches carried them.
// Options: --photos N (default 1000), --mib M (photo size, default 3).
// VUMO_RELAY_BIN runs another relay build.

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/backup/backup.hpp"
#include "app_pair.hpp"

namespace vumo {
namespace {

using namespace bench;

constexpr const char* kProgram = "bench_backup";

// A photo's bytes made on the way, different for every photo (no twins).
class PhotoBody final : public app::BodyReader {
 public:
  PhotoBody(int index, std::size_t size) : index_(static_cast<std::uint32_t>(index)), left_(size) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), left_);
    for (std::size_t i = 0; i < n; ++i) {
      x_ = x_ * 1664525u + 1013904223u + index_;
      buf[i] = static_cast<std::uint8_t>(x_ >> 24);
    }
    left_ -= n;
    co_return n;
  }

 private:
  std::uint32_t index_;
  std::uint32_t x_ = 12345;
  std::size_t left_;
};

int Main(int argc, char** argv) {
  int photos = 1000;
  std::size_t mib = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--photos")) photos = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--mib")) mib = static_cast<std::size_t>(std::atoi(argv[i + 1]));
  }
  AppPair pair(kProgram, [](app::Wiring& w) {
    w.backup = [](app::App& a) { return app::backup::NewAppPhotoBackup(a); };
    // Uploads are let in once the spool has been cleared.
    w.clean_spool = [](app::App& a) { a.engine().CleanSpool(); };
  });
  auto* backup = app::backup::Of(*pair.a().app);
  if (!backup) Die(kProgram, "no photo backup");
  const Context ctx = Context::Root();
  const auto run = [&](auto task) {
    return runtime::testing::BlockOn(pair.io().executor(), std::move(task));
  };

  app::backup::BackupSettingsUpdate on;
  on.vumo_id = pair.b().app->identity().ID();
  on.enabled = true;
  on.existing = true;
  auto set = run(backup->Update(on));
  if (!set.ok()) Die(kProgram, "switching on: " + set.error().text());

  std::vector<app::backup::BackupItem> items;
  for (int i = 0; i < photos; ++i)
    items.push_back({"photo-" + std::to_string(i), static_cast<std::int64_t>(mib << 20), 1});
  const long idle = RssKiB(0);
  long peak = idle;
  int uploads = 0;
  int plans = 0;
  const auto t0 = Clock::now();
  for (;;) {
    const app::backup::BackupStatus st = backup->Status(ctx);
    peak = std::max(peak, RssKiB(0));
    if (st.sent >= photos) break;
    if (Seconds(Clock::now() - t0) > 1800) Die(kProgram, "not done within 30 minutes");
    app::backup::BackupPlan plan =
        run(backup->PlanCounted(ctx, {"all", true, true}, items, true, photos, photos - st.sent));
    ++plans;
    for (const std::string& key : plan.upload) {
      const int index = std::atoi(key.c_str() + 6);
      PhotoBody body(index, mib << 20);
      auto job = run(backup->Upload(ctx, key, "DCIM/IMG_" + std::to_string(index) + ".jpg", body));
      if (!job.ok()) Die(kProgram, "upload " + key + ": " + job.error().text());
      ++uploads;
      peak = std::max(peak, RssKiB(0));
    }
    if (plan.upload.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double secs = Seconds(Clock::now() - t0);
  const long end = RssKiB(0);
  std::printf("%d photos of %zu MiB backed up in %.1f s: %.1f photos/s (%.1f MiB/s); %d uploads, %d plans\n",
              photos, mib, secs, photos / secs, photos * static_cast<double>(mib) / secs, uploads, plans);
  int batches = 0;
  for (const std::string& line : pair.a().log->Lines())
    batches += line.find("batch sent") != std::string::npos;
  std::printf("sent in %d batches (%.1f photos each)\n", batches,
              batches ? photos / static_cast<double>(batches) : 0.0);
  std::printf("resident memory (both devices): before %.1f MiB, peak %.1f MiB (+%.1f MiB), end %.1f MiB\n",
              idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0, end / 1024.0);
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
