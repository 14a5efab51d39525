// Collecting Java candidates over a tree of 2,000 folders (the probes, one
// "java -version" each, come on top and are bounded by their own limit).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/smoke.h"
#include "core/game/java/java_discovery.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// 10 × 10 × 19 leaf folders under 110 inner ones: 2,010 folders, every
// folder within the per-folder and depth limits of a scan.
struct Tree {
  test_support::TempDir dir;
  std::size_t folders = 0;
  Tree() {
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 10; ++b)
        for (int c = 0; c < 19; ++c)
          fs::create_directories(dir / ("vm" + std::to_string(a)) / ("home" + std::to_string(b)) /
                                 ("lib" + std::to_string(c)));
    for (auto it = fs::recursive_directory_iterator(dir.path());
         it != fs::recursive_directory_iterator(); ++it)
      folders += it->is_directory();
  }
};

void BM_CollectOverFolderTree(benchmark::State& state) {
  Tree tree;
  game::java::java_discovery::Sources sources;
  sources.fixed_folders = {tree.dir.path()};
  for (auto _ : state) benchmark::DoNotOptimize(game::java::java_discovery::collect(sources));
  state.counters["folders"] = static_cast<double>(tree.folders);
}

}  // namespace

BENCHMARK(BM_CollectOverFolderTree)->Unit(benchmark::kMillisecond);
KESTROVE_BENCH_MAIN();
