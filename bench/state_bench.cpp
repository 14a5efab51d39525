// Loading, migrating and saving a large state: 500 instances, 50 accounts.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "bench/smoke.h"
#include "core/base/strict_json.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds the same records on each call, so runs stay comparable. The version is only stamped on
// the result: formats 0 and 4 differ in that number alone before they are serialised.
state::Database large_database(std::uint32_t format_version) {
  state::Database db = state::Database::defaults();
  db.format_version = format_version;
  // The index sets the variation: instance 0 gets "原版" and last_played 1700000000, instance 499
  // gets "Fabric" and 1700000499.
  for (int i = 0; i < 500; ++i)
    db.instances.push_back(
        {.id = "instance-" + std::to_string(i),
         .name = "实例 " + std::to_string(i),
         .version = "1.20.1",
         .loader = i % 2 ? "Fabric" : "原版",
         .game_dir = "/Users/player/Library/Application Support/games/" + std::to_string(i),
         .managed = true,
         .memory_mb = 2048,
         .last_played = 1700000000u + i,
         .created_at = 1690000000u + i});
  for (int i = 0; i < 50; ++i)
    db.accounts.push_back({.id = "account-" + std::to_string(i),
                           .kind = "offline",
                           .name = "Player" + std::to_string(i),
                           .uuid = std::string(32, 'a')});
  return db;
}

// The file is written once, before timing. Each pass opens the folder afresh and also destroys the
// result inside the timed statement, so teardown counts.
void BM_LoadCurrentFormat(benchmark::State& bench) {
  test_support::TempDir dir;
  test_support::write_file(dir / "state.json", state::write_database(large_database(4)));
  for (auto _ : bench) benchmark::DoNotOptimize(state::AppState::create(dir.path()));
}
BENCHMARK(BM_LoadCurrentFormat)->Unit(benchmark::kMillisecond);

// Format 0: every migration runs, with its backups and saves (each save flushes to disk).
void BM_LoadAndMigrateFromFormat0(benchmark::State& bench) {
  test_support::TempDir dir;
  const std::string original = state::write_database(large_database(0));
  for (auto _ : bench) {
    bench.PauseTiming();
    // A load leaves the migrated file behind, so the old text has to be put back before each pass;
    // otherwise only the first pass would migrate anything.
    test_support::write_file(dir / "state.json", original);
    bench.ResumeTiming();
    benchmark::DoNotOptimize(state::AppState::create(dir.path()));
  }
}
BENCHMARK(BM_LoadAndMigrateFromFormat0)->Unit(benchmark::kMillisecond);

void BM_UpdateOneField(benchmark::State& bench) {
  test_support::TempDir dir;
  test_support::write_file(dir / "state.json", state::write_database(large_database(4)));
  auto state = *state::AppState::create(dir.path());
  // Counts up from 512 so that each update stores a value different from the one before it.
  std::uint32_t memory = 512;
  for (auto _ : bench)
    benchmark::DoNotOptimize(
        state->update_db_blocking([&](state::Database& db) { db.settings.memory_mb = memory++; }));
}
BENCHMARK(BM_UpdateOneField)->Unit(benchmark::kMillisecond);

// The same change without the flush, to separate our cost from the disk's.
void BM_SerialiseOnly(benchmark::State& bench) {
  state::Database db = large_database(4);
  for (auto _ : bench) {
    // The copy of all 550 records is timed together with the serialising.
    state::Database copy = db;
    copy.settings.memory_mb = 1024;
    benchmark::DoNotOptimize(state::write_database(copy));
  }
}
BENCHMARK(BM_SerialiseOnly)->Unit(benchmark::kMillisecond);

// Works on text in memory, leaving out the file access and AppState setup that
// BM_LoadCurrentFormat includes.
void BM_ParseOnly(benchmark::State& bench) {
  const std::string text = state::write_database(large_database(4));
  for (auto _ : bench) benchmark::DoNotOptimize(state::read_database(text));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// The strict reader against the library's own plain reading of the same text,
// which checks neither duplicate members nor the depth we allow.
void BM_StrictReader(benchmark::State& bench) {
  const std::string text = state::write_database(large_database(4));
  for (auto _ : bench) benchmark::DoNotOptimize(base::parse(text));
  // Set after the loop, when the iteration count is final: 1,000 passes over a 200,000-byte text
  // would report 200,000,000 bytes, which the library turns into a rate.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_StrictReader)->Unit(benchmark::kMicrosecond);

void BM_PlainLibraryParse(benchmark::State& bench) {
  const std::string text = state::write_database(large_database(4));
  for (auto _ : bench) {
    // Selects the overload that reports a parse failure through this variable instead of throwing.
    boost::json::error_code error;
    benchmark::DoNotOptimize(boost::json::parse(text, error));
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_PlainLibraryParse)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main, so it stands outside the unnamed namespace; the semicolon completes the macro's
// closing static_assert.
KESTROVE_BENCH_MAIN();
