// Schematic views at size:
// - the colour mesh of a 128 × 64 × 128 Sponge v2 box whose lowest 15
//   layers are stone (40,448 visible faces) under the medium detail budget;
// - the library listing of 4,096 schematics (median under 60 ms);
// - a precise bake of 64 block states against a client jar written for
//   the run (median under 500 ms);
// - the peak memory of a colour and a precise preview of that box and those
//   states, in a process of its own (under 160 MB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/smoke.h"
#include "core/base/runtime.h"
#include "core/state/app_state.h"
#include "core/worlds/schematic_assets.h"
#include "core/worlds/schematic_cache.h"
#include "core/worlds/schematic_grid.h"
#include "core/worlds/schematic_library.h"
#include "core/worlds/schematic_models.h"
#include "core/worlds/schematic_preview_mesh.h"
#include "tests/support/block_assets.h"
#include "tests/support/run_task.h"
#include "tests/support/schematic_files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace schem = worlds::schematics;

namespace {

constexpr const char* kInstance = "bench000-0000-4000-8000-000000000000";

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// 128 × 64 × 128 cells, the lowest 15 layers stone (8 × 2 × 8 in the quick mode).
std::string stone_slab() {
  const bool quick = bench::smoke();
  test_support::SpongeBox box{static_cast<std::uint16_t>(quick ? 8 : 128),
                              static_cast<std::uint16_t>(quick ? 2 : 64),
                              static_cast<std::uint16_t>(quick ? 8 : 128),
                              {"minecraft:air", "minecraft:stone"},
                              {}};
  const std::size_t layer = std::size_t{box.width} * box.length;
  box.cells.assign(layer * box.height, 0);
  std::fill_n(box.cells.begin(), layer * (quick ? 1 : 15), 1);
  return test_support::sponge_v2(box);
}

std::uint64_t slab_faces() {
  return bench::smoke() ? 2 * 64 + 4 * 8 : 40'448;
}

// 64 block states (4 in the quick mode), each a cube of its own texture, side by side.
int cube_count() {
  return bench::sized(64, 4);
}

schem::Grid cube_grid() {
  const int cubes = cube_count();
  schem::Grid grid;
  grid.format = "Sponge v2";
  grid.dimensions = {static_cast<std::uint32_t>(cubes), 1, 1};
  grid.palette = {"minecraft:air"};
  for (int i = 0; i < cubes; ++i) {
    grid.palette.push_back("minecraft:cube_" + std::to_string(i));
    grid.cells.push_back(static_cast<std::uint16_t>(i + 1));
    grid.colors.push_back(*schem::color(grid.palette.back()));
  }
  grid.blocks = cubes;
  grid.faces = 4 * cubes + 2;
  return grid;
}

void BM_ColourMeshOfAStoneSlab(benchmark::State& bench) {
  schem::BudgetGuard installed(schem::kMediumDetailBudget);
  auto grid = schem::parse(stone_slab(), "schem");
  if (!grid || grid->faces != slab_faces()) {
    bench.SkipWithError(grid ? "unexpected face count" : grid.error().sentence.c_str());
    return;
  }
  for (auto _ : bench) {
    auto mesh = schem::mesh(*grid);
    if (!mesh) {
      bench.SkipWithError(mesh.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(mesh->data());
  }
  bench.counters["faces"] = static_cast<double>(grid->faces);
}
BENCHMARK(BM_ColourMeshOfAStoneSlab)
    ->Repetitions(bench::iterations(15))
    ->Iterations(1)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

std::shared_ptr<state::AppState> one_instance(const fs::path& data, const fs::path& game) {
  auto state = state::AppState::create(data);
  if (!state) return nullptr;
  const bool stored = (*state)
                          ->update_db_blocking([&](state::Database& db) {
                            db.instances = {{.id = kInstance,
                                             .name = "Bench",
                                             .version = "1.20.1",
                                             .game_dir = game.string(),
                                             .managed = true}};
                          })
                          .has_value();
  return stored ? *state : nullptr;
}

void BM_ListFourThousandNinetySixSchematics(benchmark::State& bench) {
  test_support::TempDir dir;
  const int files = bench::sized(4096, 16);
  const std::string bytes = test_support::filled_sponge_v2(2, 2, 2);
  for (int i = 0; i < files; ++i)
    write(dir / "game" / "schematics" / ("build " + std::to_string(i) + ".schem"), bytes);
  auto state = one_instance(dir / "data", dir / "game");
  if (!state) {
    bench.SkipWithError("no state");
    return;
  }
  for (auto _ : bench) {
    auto listed = test_support::run_task(schem::schematic_list(*state, kInstance));
    if (!listed || listed->at("items").as_array().size() != static_cast<std::size_t>(files)) {
      bench.SkipWithError(listed ? "not every file listed" : listed.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ListFourThousandNinetySixSchematics)
    ->Repetitions(bench::iterations(15))
    ->Iterations(1)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

Result<schem::Rendered> bake(const fs::path& game, const fs::path& jar, const schem::Grid& grid) {
  schem::Assets assets = schem::Assets::for_instance(game, jar);
  return schem::render_assets(assets, grid, schem::kMediumDetailBudget);
}

void BM_PreciseBakeOfSixtyFourBlockStates(benchmark::State& bench) {
  test_support::TempDir dir;
  const fs::path jar = dir / "client.jar";
  test_support::write_client_jar(jar, cube_count());
  fs::create_directories(dir / "game");
  const schem::Grid grid = cube_grid();
  for (auto _ : bench) {
    auto rendered = bake(dir / "game", jar, grid);
    if (!rendered || rendered->faces != grid.faces) {
      bench.SkipWithError(rendered ? "unexpected face count" : rendered.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_PreciseBakeOfSixtyFourBlockStates)
    ->Repetitions(bench::iterations(15))
    ->Iterations(1)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// VmHWM of this process.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Both previews as the commands run them, in this process: the colour mesh
// of the slab through the grid cache, then the bake of the cubes.
int previews(const fs::path& dir) {
  const fs::path game = dir / "game";
  write(game / "schematics" / "slab.schem", stone_slab());
  const fs::path jar = dir / "client.jar";
  test_support::write_client_jar(jar, cube_count());
  schem::BudgetGuard installed(schem::kMediumDetailBudget);
  auto colour = schem::grid_file(game, "slab.schem", true);
  if (!colour) {
    std::fprintf(stderr, "%s\n", colour.error().sentence.c_str());
    return 1;
  }
  auto textured = bake(game, jar, cube_grid());
  if (!textured) std::fprintf(stderr, "%s\n", textured.error().c_str());
  return textured ? 0 : 1;
}

void BM_PeakMemoryOfBothPreviews(benchmark::State& bench) {
  test_support::TempDir dir;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (auto _ : bench) {
    const std::string command = "'" + self.string() + "' previews '" + dir.path().string() + "'" +
                                (bench::smoke() ? " --smoke" : "");
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    for (std::size_t got; pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, got);
    const int status = pipe ? ::pclose(pipe) : -1;
    const auto at = out.find("peak_kib ");
    if (status != 0 || at == std::string::npos) {
      bench.SkipWithError("the preview process failed");
      return;
    }
    bench.counters["peak_MB"] = std::atol(out.c_str() + at + 9) / 1024.0;
  }
}
BENCHMARK(BM_PeakMemoryOfBothPreviews)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "previews") == 0) {
    bench::take_smoke_flag(argc, argv);
    const int status = previews(argv[2]);
    std::printf("peak_kib %ld\n", peak_kib());
    return status;
  }
  return bench::benchmark_main(argc, argv);
}
