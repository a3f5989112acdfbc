// Listing a shared folder of 100,000 entries for another device: the first
// page (the folder read through the confined root, every entry's status,
// lower-cased names and the sort), by name and newest first, and a later
// page served from the listing cache. The folder is made under
// VUMO_BENCH_DIR (else the current folder) and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shares/listing.hpp"
#include "runtime/clock.hpp"

namespace {

using vumo::app::Share;
using vumo::app::shares::listingCache;
using vumo::app::shares::listSharePaged;

constexpr int kEntries = 100000;

struct Fixture {
  std::string dir;
  Share share;

  Fixture() {
    const char* base = std::getenv("VUMO_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : ".") + "/vumo-bench-listing-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = std::filesystem::absolute(tmpl).string();
    share.id = "0123456789abcdef0123456789abcdef";
    share.path = dir;
    const std::string folder = dir + "/Photos";
    std::filesystem::create_directories(folder);
    // Names as a camera roll has them, some with capitals and accents, a
    // few folders among them.
    for (int i = 0; i < kEntries; ++i) {
      char name[64];
      if (i % 500 == 0) {
        std::snprintf(name, sizeof name, "Album %05d", i);
        std::filesystem::create_directory(folder + "/" + name);
        continue;
      }
      std::snprintf(name, sizeof name, i % 3 ? "IMG_%06d.JPG" : "\xC3\xA9t\xC3\xA9-%06d.jpg", i);
      const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      const timespec times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
      ::futimens(fd, times);
      ::close(fd);
    }
    // Settled: a later page may come from the cache.
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, folder.c_str(), times, 0);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void FirstPage(benchmark::State& state, const char* sort) {
  Fixture& f = Shared();
  listingCache cache;
  for (auto _ : state) {
    auto page = listSharePaged("Photos", 0, sort, vumo::runtime::Clock::System(), f.share, cache, {});
    if (!page || page->total != kEntries || page->entries.size() != 1000) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}

void BM_FirstPageByName(benchmark::State& state) { FirstPage(state, ""); }
void BM_FirstPageNewest(benchmark::State& state) { FirstPage(state, "newest"); }

void BM_LaterPageFromTheCache(benchmark::State& state) {
  Fixture& f = Shared();
  listingCache cache;
  auto& clock = vumo::runtime::Clock::System();
  if (!listSharePaged("Photos", 0, "", clock, f.share, cache, {})) {
    state.SkipWithError("listing failed");
    return;
  }
  for (auto _ : state) {
    auto page = listSharePaged("Photos", 50000, "", clock, f.share, cache, {});
    if (!page || page->next != 51000) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}

BENCHMARK(BM_FirstPageByName)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirstPageNewest)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LaterPageFromTheCache)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;  // the folder goes with the fixture, at exit
}
