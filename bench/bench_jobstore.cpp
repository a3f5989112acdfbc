// Job store with 100,000 jobs: the latency of a progress update (Update
// without an early save) on its own, and while saves run back to back on
// another thread. The saves encode and write outside the store's lock, so
// the two should be close; the counters give the median, the 99th percentile
// and the worst update seen.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/store/jobstore.hpp"

namespace {

using vumo::app::Job;
using vumo::app::JobStore;

constexpr int kJobs = 100000;

struct Fixture {
  std::string dir;
  std::unique_ptr<JobStore> store;
  std::vector<std::string> ids;

  Fixture() {
    char tmpl[] = "/tmp/vumo-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = std::make_unique<JobStore>(dir + "/jobs.json", nullptr);
    (void)store->Init();
    std::vector<Job> jobs;
    jobs.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      Job j;
      j.id = vumo::app::NewJobID();
      j.direction = "out";
      j.vumo_id = "abcdefghijklmnop";
      j.name = "Photos/2026/holiday/IMG_" + std::to_string(i) + ".jpg";
      j.source_path = "/home/someone/" + j.name;
      j.size = 4'000'000 + i;
      j.mtime = 1766000000000 + i;
      j.group_id = "0123456789abcdef0123456789abcdef";
      j.group_name = "Photos";
      j.state = i < kJobs / 2 ? "done" : "queued";
      ids.push_back(j.id);
      jobs.push_back(std::move(j));
    }
    store->Add(std::move(jobs));
    (void)store->Flush();  // encodes every line once
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Report(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000;
  state.counters["max_us"] = ns.back() / 1000;
}

void RunUpdates(benchmark::State& state, Fixture& f) {
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string& id = f.ids[kJobs / 2 + static_cast<std::size_t>(n % 64)];
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.store->Update(id, false, [n](Job& j) {
      j.state = "running";
      j.transferred = n;
      j.rate = 1.5e6;
    });
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    ns.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    ++n;
  }
  Report(state, ns);
}

void BM_UpdateIdle(benchmark::State& state) { RunUpdates(state, Shared()); }
BENCHMARK(BM_UpdateIdle)->UseRealTime()->MinTime(2.0);

void BM_UpdateDuringSaves(benchmark::State& state) {
  Fixture& f = Shared();
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    while (!stop) {
      // Progress marks the store dirty, so every Flush is a full save.
      (void)f.store->Update(f.ids[0], false, [](Job& j) { j.attempts++; });
      (void)f.store->Flush();
      saves++;
    }
  });
  // Let the first save start before measuring.
  while (saves.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RunUpdates(state, f);
  stop = true;
  saver.join();
  state.counters["saves"] = saves.load();
}
BENCHMARK(BM_UpdateDuringSaves)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
