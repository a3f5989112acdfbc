// One file sent from one application object to another through a
// vumo-relay process on loopback, with the program's own scheduler,
// sending pipeline and receiver, in one run beside the single-core SHA-256
// rate of this machine (every byte is hashed on both sides, so that rate
// bounds the transfer):
// - MB/s of the transfer, from the queueing of the job to the sender's
//   "done" (the receiver has verified and published the file by then);
// - MB/s of SHA-256 over the same amount in memory, and the ratio;
// - the resident memory of this process (both devices) and of the relay.
// Options: --mib N (file size, default 1024); VUMO_RELAY_BIN runs another
// relay build.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_pair.hpp"
#include "crypto/hash.hpp"

namespace vumo {
namespace {

using namespace bench;

double Sha256Rate(std::size_t bytes) {
  std::vector<std::uint8_t> buf(1 << 20, 0x5a);
  crypto::Sha256 h;
  const auto t0 = Clock::now();
  for (std::size_t done = 0; done < bytes; done += buf.size()) h.Update(ByteView(buf.data(), buf.size()));
  volatile std::uint8_t keep = h.Final()[0];  // the hash is not dropped
  (void)keep;
  return static_cast<double>(bytes) / 1e6 / Seconds(Clock::now() - t0);
}

int Main(int argc, char** argv) {
  std::size_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
  }
  const std::size_t size = mib << 20;

  AppPair pair("bench_send");
  Device& a = pair.a();
  Device& b = pair.b();

  const std::string path = a.root + "/source.bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    for (std::size_t done = 0; done < size; done += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
  }

  const auto t0 = Clock::now();
  Result<int> queued = runtime::testing::BlockOn(
      pair.io().executor(), a.app->engine().EnqueuePaths(b.app->identity().ID(), {path}));
  if (!queued.ok()) Die("bench_send", "queue: " + queued.error().text());
  std::string id;
  auto jobs = a.app->jobs().Select([](const app::Job&) { return true; });
  if (jobs.empty()) Die("bench_send", "no job");
  id = jobs.front().id;
  long peak_self = 0, peak_relay = 0;
  bool done = WaitFor(
      [&] {
        peak_self = std::max(peak_self, RssKiB(0));
        peak_relay = std::max(peak_relay, RssKiB(pair.relayPid()));
        auto j = a.app->jobs().Get(id);
        if (j && (j->state == app::kJobFailed || j->state == app::kJobCanceled))
          Die("bench_send", "job " + j->state + " " + j->error);
        return j && j->state == app::kJobDone;
      },
      std::chrono::seconds(3600));
  const double secs = Seconds(Clock::now() - t0);
  if (!done) Die("bench_send", "the file never arrived");
  auto in = b.app->jobs().Get(id);
  if (!in || in->state != app::kJobDone) Die("bench_send", "the receiver has not finished");

  const double rate = static_cast<double>(size) / 1e6 / secs;
  const double sha = Sha256Rate(size);
  std::printf("file                      %zu MiB\n", mib);
  std::printf("transfer through relay    %.1f MB/s (%.2f s)\n", rate, secs);
  std::printf("sha-256, one core         %.1f MB/s\n", sha);
  std::printf("transfer / sha-256        %.2f (goal: at least 0.5)\n", rate / sha);
  std::printf("resident memory           devices (this process) %.1f MiB peak, relay %.1f MiB peak\n",
              peak_self / 1024.0, peak_relay / 1024.0);
  ::unlink(path.c_str());
  ::unlink(in->saved_as.c_str());
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
