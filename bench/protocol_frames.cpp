// One request and its answer as the core handles them, without the pipes:
// reading the request line and writing the response frame for a typical
// result (one instance record).

#include <benchmark/benchmark.h>

#include <string>

#include "bench/smoke.h"
#include "core/base/json.h"
#include "core/rpc/frames.h"
#include "core/rpc/request_parse.h"
#include "core/state/records.h"

namespace {

const std::string kRequest =
    R"({"id":42,"command":"get_instance","arguments":{"instance_id":"instance-17","refresh":true}})";

state::Instance sample_instance() {
  return {.id = "instance-17",
          .name = "实例 17",
          .version = "1.20.1",
          .loader = "Fabric",
          .game_dir = "/Users/player/Library/Application Support/games/17",
          .managed = true,
          .memory_mb = 2048,
          .last_played = 1700000017u,
          .created_at = 1690000017u};
}

void BM_DecodeRequest(benchmark::State& bench) {
  for (auto _ : bench) benchmark::DoNotOptimize(rpc::parse_request(kRequest));
}
BENCHMARK(BM_DecodeRequest)->Unit(benchmark::kMicrosecond);

void BM_EncodeResponse(benchmark::State& bench) {
  const Result<json::value> result = state::instance_value(sample_instance());
  for (auto _ : bench) benchmark::DoNotOptimize(rpc::response_frame(42, result));
}
BENCHMARK(BM_EncodeResponse)->Unit(benchmark::kMicrosecond);

// The whole round trip: the request read, its result built and the answer written.
void BM_RoundTrip(benchmark::State& bench) {
  const state::Instance instance = sample_instance();
  for (auto _ : bench) {
    auto request = rpc::parse_request(kRequest);
    const Result<json::value> result = state::instance_value(instance);
    benchmark::DoNotOptimize(rpc::response_frame(request ? request->id : 0, result));
  }
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

KESTROVE_BENCH_MAIN();
