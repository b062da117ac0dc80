// Speed of secret masking on 4 MiB of realistic tool output, without
// secrets and with one every 4 KiB.
#include <benchmark/benchmark.h>

#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/testing/sample_output.hpp"

namespace {

constexpr std::size_t kSize = 4 * 1024 * 1024;

void run(benchmark::State& state, std::size_t secret_every) {
  const std::string text = zarn::tools::testing::sample_output(kSize, secret_every);
  for (auto _ : state) {
    auto out = zarn::tools::redact::redact_if_needed(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_RedactNoSecrets(benchmark::State& state) { run(state, 0); }
void BM_RedactSecretEvery4KiB(benchmark::State& state) { run(state, 4096); }

BENCHMARK(BM_RedactNoSecrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactSecretEvery4KiB)->Unit(benchmark::kMillisecond);

}  // namespace
