// The core over its pipes, as the desktop host drives it, beside a minimal
// C line server (bench/line_server_peer.c) driven the same way: start to
// ready frame, one "__capabilities" round trip, sustained requests from
// 8 writers, and the memory a burst of 500,000 requests takes. Core and peer take turns within each
// benchmark, so their ratio holds while the machine's speed drifts. Medians are reported as
// counters (microseconds), with the core's figure over the peer's.
//
// The round trip and the burst also drive the same C server with a reader
// thread of its own that hands the lines to a second thread ("floor_"): what
// the protocol's reader thread costs by itself, without the rest of the core.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// The two servers every benchmark drives in turn.
constexpr const char* kServers[] = {KESTROVE_CORE_EXE, KESTROVE_LINE_PEER_EXE};

// The peer as the floor: the same server with the core's reader thread.
CoreLaunch floor_launch() {
  CoreLaunch floor = launch();
  floor.args = {"--reader-thread"};
  return floor;
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void report(benchmark::State& state, const char* unit, const std::vector<double> (&samples)[2]) {
  const double core = median(samples[0]), peer = median(samples[1]);
  state.counters[std::string("core_") + unit] = core;
  state.counters[std::string("peer_") + unit] = peer;
  state.counters["core_over_peer"] = peer > 0 ? core / peer : 0;
}

void report_floor(benchmark::State& state, const char* unit, const std::vector<double>& samples,
                  const std::vector<double>& core_samples) {
  const double floor = median(samples), core = median(core_samples);
  state.counters[std::string("floor_") + unit] = floor;
  state.counters["core_over_floor"] = floor > 0 ? core / floor : 0;
}

// The host waits for the ready frame once per window, which takes far
// longer to paint; the core's start is held to this.
constexpr double kReadyTargetUs = 25000;

void StartToReadyFrame(benchmark::State& state) {
  for (const char* server : kServers) {
    CoreProcess warm(server, launch());
    (void)warm.read_line();
  }  // warm disk and state.json
  std::vector<double> samples[2];
  for (auto _ : state) {
    double elapsed_total = 0;
    for (int which = 0; which < 2; ++which) {
      auto started = Clock::now();
      CoreProcess server(kServers[which], launch());
      auto ready = server.read_line();
      auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
      if (!ready) state.SkipWithError("no ready frame");
      samples[which].push_back(elapsed);
      if (which == 0) elapsed_total = elapsed;
      server.close_input();
      server.wait();
    }
    state.SetIterationTime(elapsed_total / 1e6);
  }
  report(state, "us", samples);
  state.counters["target_us"] = kReadyTargetUs;
}
BENCHMARK(StartToReadyFrame)
    ->UseManualTime()
    ->Iterations(bench::iterations(100))
    ->Unit(benchmark::kMillisecond);

void CapabilitiesRoundTrip(benchmark::State& state) {
  CoreProcess core(kServers[0], launch());
  CoreProcess peer(kServers[1], launch());
  CoreProcess floor(KESTROVE_LINE_PEER_EXE, floor_launch());
  (void)core.read_line();
  (void)peer.read_line();
  (void)floor.read_line();
  CoreProcess* servers[] = {&core, &peer, &floor};
  std::vector<double> samples[2], floor_samples;
  samples[0].reserve(100000), samples[1].reserve(100000), floor_samples.reserve(100000);
  std::size_t round = 0;
  for (auto _ : state) {
    // Turns of 100 requests each, so each side's pipes stay warm within a turn.
    const int which = static_cast<int>(round++ / 100 % 3);
    auto started = Clock::now();
    servers[which]->send(R"([1,"__capabilities"])");
    auto answer = servers[which]->read_line();
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (!answer) state.SkipWithError("no answer");
    state.SetIterationTime(elapsed / 1e6);
    (which < 2 ? samples[which] : floor_samples).push_back(elapsed);
  }
  report(state, "us", samples);
  report_floor(state, "us", floor_samples, samples[0]);
  for (CoreProcess* server : servers) server->close_input(), server->wait();
}
BENCHMARK(CapabilitiesRoundTrip)
    ->UseManualTime()
    ->Iterations(bench::iterations(40000))
    ->Unit(benchmark::kMicrosecond);

// A field of /proc/PID/status in MiB ("VmHWM": the peak resident set).
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

struct Burst {
  double rate = 0;                     // requests per second
  double peak_mib = 0, after_mib = 0;  // resident set: its peak, and once all is answered
  bool complete = false;
};

// 8 threads write requests, line by line, into the one pipe while this one
// reads every answer.
Burst burst(const char* server_exe, const CoreLaunch& how, int per_writer) {
  constexpr int kWriters = 8;
  CoreProcess server(server_exe, how);
  (void)server.read_line();
  auto started = Clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&server, w, per_writer] {
      std::string line;
      for (int i = 0; i < per_writer; ++i) {
        line = "[";
        line += std::to_string(w * per_writer + i);
        line += ",\"__capabilities\"]";
        server.send(line);
      }
    });
  int answers = 0;
  while (answers < kWriters * per_writer && server.read_line()) ++answers;
  for (auto& writer : writers) writer.join();
  auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  Burst result{.rate = answers / seconds,
               .peak_mib = status_mib(server.pid(), "VmHWM"),
               .after_mib = status_mib(server.pid(), "VmRSS"),
               .complete = answers == kWriters * per_writer};
  server.close_input();
  server.wait();
  return result;
}

void SustainedRequestsEightWriters(benchmark::State& state) {
  const int kPerWriter = bench::sized(25000, 10);
  std::vector<double> rates[2], floor_rates;
  for (auto _ : state) {
    double core_seconds = 0;
    for (int which = 0; which < 3; ++which) {
      const Burst run = which < 2 ? burst(kServers[which], launch(), kPerWriter)
                                  : burst(KESTROVE_LINE_PEER_EXE, floor_launch(), kPerWriter);
      if (!run.complete) state.SkipWithError("answers missing");
      const double rate = run.rate;
      (which < 2 ? rates[which] : floor_rates).push_back(rate);
      if (which == 0) core_seconds = 8.0 * kPerWriter / rate;
    }
    state.SetIterationTime(core_seconds);
  }
  report(state, "requests_per_s", rates);
  report_floor(state, "requests_per_s", floor_rates, rates[0]);
  state.SetItemsProcessed(state.iterations() * 8 * kPerWriter);
}
BENCHMARK(SustainedRequestsEightWriters)
    ->UseManualTime()
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

// 500,000 requests from 8 writers, as fast as they go: the resident set of
// each server at its peak and once everything is answered (MiB).
void BurstPeakMemory(benchmark::State& state) {
  const int kPerWriter = bench::sized(62500, 10);
  std::vector<double> peaks[2], after[2];
  for (auto _ : state) {
    double core_seconds = 0;
    for (int which = 0; which < 2; ++which) {
      const Burst run = burst(kServers[which], launch(), kPerWriter);
      if (!run.complete) state.SkipWithError("answers missing");
      peaks[which].push_back(run.peak_mib);
      after[which].push_back(run.after_mib);
      if (which == 0) core_seconds = 8.0 * kPerWriter / run.rate;
    }
    state.SetIterationTime(core_seconds);
  }
  report(state, "peak_mib", peaks);
  state.counters["core_after_mib"] = median(after[0]);
  state.counters["peer_after_mib"] = median(after[1]);
}
BENCHMARK(BurstPeakMemory)
    ->UseManualTime()
    ->Iterations(bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVE_BENCH_MAIN();
