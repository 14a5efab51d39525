// The core over its pipes, as the desktop host drives it: start to ready
// frame, one "__capabilities" round trip, and sustained requests from 8
// writers. Medians are reported as counters (microseconds).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "tests/support/core_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::CoreLaunch;
using test_support::CoreProcess;

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrove-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern) / "data";
  }();
  return dir;
}

CoreLaunch launch() {
  return {.env = {{"KESTROVE_CORE_DATA_DIR", data_dir().string()},
                  {"KESTROVE_LEGACY_GUI", std::nullopt}},
          .working_dir = data_dir().parent_path()};
}

double median_us(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void StartToReadyFrame(benchmark::State& state) {
  {
    CoreProcess warm(KESTROVE_CORE_EXE, launch());
    (void)warm.read_line();
  }  // warm disk and state.json
  std::vector<double> samples;
  for (auto _ : state) {
    auto started = Clock::now();
    CoreProcess core(KESTROVE_CORE_EXE, launch());
    auto ready = core.read_line();
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (!ready) state.SkipWithError("no ready frame");
    state.SetIterationTime(elapsed / 1e6);
    samples.push_back(elapsed);
    state.PauseTiming();
    core.close_input();
    core.wait();
    state.ResumeTiming();
  }
  state.counters["median_us"] = median_us(samples);
}
BENCHMARK(StartToReadyFrame)
    ->UseManualTime()
    ->Iterations(bench::iterations(200))
    ->Unit(benchmark::kMillisecond);

void CapabilitiesRoundTrip(benchmark::State& state) {
  CoreProcess core(KESTROVE_CORE_EXE, launch());
  (void)core.read_line();
  std::vector<double> samples;
  samples.reserve(100000);
  for (auto _ : state) {
    auto started = Clock::now();
    core.send(R"([1,"__capabilities"])");
    auto answer = core.read_line();
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (!answer) state.SkipWithError("no answer");
    state.SetIterationTime(elapsed / 1e6);
    samples.push_back(elapsed);
  }
  state.counters["median_us"] = median_us(samples);
  core.close_input();
  core.wait();
}
BENCHMARK(CapabilitiesRoundTrip)
    ->UseManualTime()
    ->Iterations(bench::iterations(20000))
    ->Unit(benchmark::kMicrosecond);

// 8 threads write requests, line by line, into the one pipe while this one
// reads every answer.
void SustainedRequestsEightWriters(benchmark::State& state) {
  constexpr int kWriters = 8;
  const int kPerWriter = bench::sized(25000, 10);
  for (auto _ : state) {
    state.PauseTiming();
    CoreProcess core(KESTROVE_CORE_EXE, launch());
    (void)core.read_line();
    state.ResumeTiming();
    auto started = Clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&core, w, kPerWriter] {
        std::string line;
        for (int i = 0; i < kPerWriter; ++i) {
          line = "[";
          line += std::to_string(w * kPerWriter + i);
          line += ",\"__capabilities\"]";
          core.send(line);
        }
      });
    int answers = 0;
    while (answers < kWriters * kPerWriter && core.read_line()) ++answers;
    for (auto& writer : writers) writer.join();
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    if (answers != kWriters * kPerWriter) state.SkipWithError("answers missing");
    state.counters["requests_per_s"] = answers / seconds;
    state.PauseTiming();
    core.close_input();
    core.wait();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWriters * kPerWriter);
}
BENCHMARK(SustainedRequestsEightWriters)
    ->UseManualTime()
    ->Iterations(bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVE_BENCH_MAIN();
