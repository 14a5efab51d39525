// Instance management at size: deleting a managed instance of 20,000 files
// in 2,000 folders beside `rm -rf` of an identical copy in the same run, and
// reading 1,000 archive records while 500 instances are listed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/smoke.h"
#include "bench/timing.h"
#include "core/instances/archives.h"
#include "core/instances/instance_delete.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using bench::seconds_since;

const int kFolders = bench::sized(2000, 10);
constexpr int kFilesPerFolder = 10;

// 2,000 folders of 10 small files, ten folders to a parent, as a game folder grows.
void make_tree(const fs::path& root) {
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path path =
        root / ("group" + std::to_string(folder / 10)) / ("f" + std::to_string(folder));
    fs::create_directories(path);
    for (int file = 0; file < kFilesPerFolder; ++file)
      test_support::write_file(path / ("file" + std::to_string(file) + ".dat"), "0123456789abcdef");
  }
}

void BM_DeleteInstanceBesideRm(benchmark::State& bench) {
  test_support::TempDir dir;
  const fs::path data = dir / "data";
  auto state = *state::AppState::create(data);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path game_dir = data / "instances" / id;
  const fs::path copy = dir / "copy";
  // Sums over the whole run, kept so the counters after the loop can report averages and one
  // overall ratio.
  double delete_total = 0, rm_total = 0;
  for (auto _ : bench) {
    // Both trees are rebuilt on each pass because the two deletions below consume them. This setup
    // stays outside the timed spans.
    make_tree(game_dir);
    make_tree(copy);
    (void)state->update_db_blocking([&](state::Database& db) {
      // Assigning the whole list, rather than appending, leaves exactly one managed record for
      // this id at the start of each pass.
      db.instances = {{.id = id, .name = "Big", .game_dir = game_dir.string(), .managed = true}};
    });
    ::sync();

    auto start = std::chrono::steady_clock::now();
    auto removed = instances::delete_instance_core(*state, id, game_dir.string());
    const double delete_seconds = seconds_since(start);
    if (!removed) bench.SkipWithError(removed.error().c_str());

    start = std::chrono::steady_clock::now();
    // The single quotes keep a path with spaces as one argument. The measured time includes
    // starting the shell and rm.
    if (std::system(("rm -rf '" + copy.string() + "'").c_str()) != 0)
      bench.SkipWithError("rm failed");
    const double rm_seconds = seconds_since(start);

    // UseManualTime takes the iteration time from here, so only the instance deletion counts as
    // the benchmark's own result; rm shows up just in the counters.
    bench.SetIterationTime(delete_seconds);
    delete_total += delete_seconds;
    rm_total += rm_seconds;
  }
  bench.counters["rm_ms"] = benchmark::Counter(rm_total * 1000 / bench.iterations());
  bench.counters["delete_ms"] = benchmark::Counter(delete_total * 1000 / bench.iterations());
  // A ratio of totals, so slow passes weigh more than in a mean of per-pass ratios. Above 1 means
  // the deletion took longer than rm.
  bench.counters["ratio_to_rm"] = benchmark::Counter(delete_total / rm_total);
}
BENCHMARK(BM_DeleteInstanceBesideRm)
    ->UseManualTime()
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

void BM_ArchivedReader(benchmark::State& bench) {
  test_support::TempDir dir;
  auto state = *state::AppState::create(dir / "data");
  // One record is reused by both loops below; only id, name and game_dir change, and the other
  // fields stay the same throughout.
  state::Instance record{.version = "1.20.1",
                         .loader = "Fabric",
                         .memory_mb = 4096,
                         .last_played = 1700000000,
                         .created_at = 1690000000};
  (void)state->update_db_blocking([&](state::Database& db) {
    for (int i = 0; i < 500; ++i) {
      record.id = "listed-" + std::to_string(i);
      record.name = "实例 " + std::to_string(i);
      record.game_dir = "/Users/player/Library/Application Support/games/" + record.id;
      db.instances.push_back(record);
    }
  });
  // Half of the records belong to listed instances, the rest are archived,
  // some of them more than once.
  for (int i = 0; i < 1000; ++i) {
    // Odd i covers listed-0 to listed-499 once each. Even i gives archived-0 to archived-249 twice
    // each: i = 4 and i = 6 both yield archived-1.
    record.id = i % 2 ? "listed-" + std::to_string(i / 2) : "archived-" + std::to_string(i / 4);
    record.name = "存档 " + std::to_string(1000 - i);
    record.game_dir = "/Users/player/Library/Application Support/games/" + record.id;
    // The number after the id rises with i and keeps file names distinct when an id repeats, as in
    // archived-1-1700000004.json and archived-1-1700000006.json.
    test_support::write_file(
        dir / "data/archives" / (record.id + "-" + std::to_string(1700000000 + i) + ".json"),
        state::write_instance(record));
  }
  // Declared outside the loop so the last pass's record count can be reported beside the timing.
  std::size_t kept = 0;
  for (auto _ : bench) kept = instances::archived(*state).size();
  bench.counters["records"] = benchmark::Counter(static_cast<double>(kept));
}
BENCHMARK(BM_ArchivedReader)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(bench::iterations(15))
    ->ReportAggregatesOnly(true);

}  // namespace

KESTROVE_BENCH_MAIN();
