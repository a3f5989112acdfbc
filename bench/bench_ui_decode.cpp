// Decoding a request body of the local server: one body of about a
// megabyte holding 110,000 distinct keys, the shape a client without login
// can send to the login route. The decode is linear in the body, so this
// takes milliseconds; a reader that looked at every key before each new one
// took seconds.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/http.hpp"

namespace {

std::string ManyKeys(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    std::string key;
    for (std::size_t v = i;; v /= 26) {
      key += static_cast<char>('a' + v % 26);
      if (v < 26) break;
    }
    text += (i ? ",\"" : "\"") + key + "\":0";
  }
  return text + R"(,"password":"x"})";
}

void BM_DecodeManyKeys(benchmark::State& state) {
  const std::string body = ManyKeys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = vumo::ui::DecodeFirstValue(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeManyKeys)->Arg(11'000)->Arg(110'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
