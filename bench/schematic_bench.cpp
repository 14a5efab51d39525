// Schematic files at size, beside a peer on the same input in the same run:
// - parsing a 128 x 64 x 128 Sponge v2 file (1,048,576 cells, a stone slab of
//   15 layers: 245,760 blocks) under the medium detail budget, beside
//   prismarine-schematic reading the same file (target: at most 0.25 times
//   its time);
// - the colour mesh of that file's grid (40,448 visible faces) under the
//   same budget;
// - the library listing of 4,096 schematics (median under 60 ms);
// - a precise bake of 64 block states against a client jar written for the
//   run (median under 500 ms);
// - the peak memory of that parse, of a colour preview of that file through
//   the grid cache and of that bake, each in a process of its own (under
//   160 MB).
// Each piece of work on the file is one entry of kWork, run in the same
// process by the timing benchmarks and alone in a child for its memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/smoke.h"
#include "bench/timing.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "core/worlds/nbt.h"
#include "core/worlds/schematic_assets.h"
#include "core/worlds/schematic_cache.h"
#include "core/worlds/schematic_grid.h"
#include "core/worlds/schematic_library.h"
#include "core/worlds/schematic_models.h"
#include "core/worlds/schematic_preview_mesh.h"
#include "tests/support/block_assets.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace schematics = worlds::schematics;

namespace {

using bench::output_of;
using bench::seconds_since;

struct Slab {
  std::uint16_t width, height, length, layers;
};

Slab slab() {
  return bench::smoke() ? Slab{16, 8, 16, 2} : Slab{128, 64, 128, 15};
}

// A gzip Sponge v2 file laid out as prismarine-schematic writes one: air and
// stone in the palette, the lowest layers stone.
std::string sponge_slab(const Slab& size) {
  using namespace worlds;
  const std::size_t layer = std::size_t{size.width} * size.length;
  std::string data(layer * size.height, '\0');
  std::memset(data.data(), 1, layer * size.layers);
  Compound palette;
  palette.entries.push_back({"minecraft:air", Tag{std::int32_t{0}}});
  palette.entries.push_back({"minecraft:stone", Tag{std::int32_t{1}}});
  Compound offset;
  for (const char* axis : {"WEOffsetX", "WEOffsetY", "WEOffsetZ"})
    offset.entries.push_back({axis, Tag{std::int32_t{0}}});
  Compound root;
  root.entries.push_back({"PaletteMax", Tag{std::int32_t{2}}});
  root.entries.push_back({"Palette", Tag{std::move(palette)}});
  root.entries.push_back({"Version", Tag{std::int32_t{2}}});
  root.entries.push_back({"Length", Tag{static_cast<std::int16_t>(size.length)}});
  root.entries.push_back({"Metadata", Tag{std::move(offset)}});
  root.entries.push_back({"Height", Tag{static_cast<std::int16_t>(size.height)}});
  root.entries.push_back({"DataVersion", Tag{std::int32_t{2586}}});
  root.entries.push_back({"BlockData", Tag{ByteArray{std::move(data)}}});
  root.entries.push_back({"Width", Tag{static_cast<std::int16_t>(size.width)}});
  return compress(document("Schematic", Tag{std::move(root)}), Compression::gzip, 6);
}

// One piece of work on the file's bytes; an empty text on success.
struct Work {
  const char* name;
  std::function<std::string(const std::string& bytes)> run;
};

std::string parse_slab(const std::string& bytes) {
  const schematics::BudgetGuard detail(schematics::kMediumDetailBudget);
  auto grid = schematics::parse(bytes, "schem");
  if (!grid) return grid.error().sentence;
  if (grid->blocks == 0 ||
      grid->blocks != grid->cells.size() - std::count(grid->colors.begin(), grid->colors.end(), 0u))
    return "wrong block count";
  return {};
}

// The slab's faces: top and bottom, and the four sides of its stone layers.
std::uint64_t slab_faces(const Slab& size) {
  return 2 * std::uint64_t{size.width} * size.length +
         2 * (std::uint64_t{size.width} + size.length) * size.layers;
}

// 64 block states (4 in the quick mode), each a cube of a texture of its
// own, in one row.
int cube_count() {
  return bench::sized(64, 4);
}

schematics::Grid cube_row() {
  const int cubes = cube_count();
  schematics::Grid grid;
  grid.format = "Sponge v2";
  grid.dimensions = {static_cast<std::uint32_t>(cubes), 1, 1};
  grid.palette = {"minecraft:air"};
  for (int i = 0; i < cubes; ++i) {
    grid.palette.push_back("minecraft:cube_" + std::to_string(i));
    grid.cells.push_back(static_cast<std::uint16_t>(i + 1));
    grid.colors.push_back(*schematics::color(grid.palette.back()));
  }
  grid.blocks = cubes;
  grid.faces = 4 * cubes + 2;
  return grid;
}

std::string bake_cubes(const fs::path& dir, const schematics::Grid& grid) {
  schematics::Assets assets = schematics::Assets::for_instance(dir / "game", dir / "client.jar");
  auto rendered = schematics::render_assets(assets, grid, schematics::kMediumDetailBudget);
  if (!rendered) return rendered.error();
  return rendered->faces == grid.faces ? "" : "unexpected face count";
}

// The colour preview's load as the command runs it: read, hashed, parsed
// and meshed through the grid cache.
std::string colour_preview(const std::string& bytes) {
  test_support::TempDir dir;
  test_support::write_file(dir / "game" / "schematics" / "slab.schem", bytes);
  const schematics::BudgetGuard detail(schematics::kMediumDetailBudget);
  auto loaded = schematics::grid_file(dir / "game", "slab.schem", true);
  if (!loaded) return loaded.error().sentence;
  const std::uint64_t mesh_bytes = loaded->grid->faces * schematics::kColorFaceBytes;
  return loaded->mesh && loaded->mesh->size() == (mesh_bytes + 2) / 3 * 4 ? "" : "no mesh";
}

std::string precise_bake(const std::string&) {
  test_support::TempDir dir;
  test_support::write_client_jar(dir / "client.jar", cube_count());
  std::filesystem::create_directories(dir / "game");
  return bake_cubes(dir.path(), cube_row());
}

const Work kWork[] = {
    {"parse", parse_slab},
    {"colour_preview", colour_preview},
    {"precise_bake", precise_bake},
};

const Work* work_named(std::string_view name) {
  for (const Work& work : kWork)
    if (name == work.name) return &work;
  return nullptr;
}

void BM_SpongeParseBesidePrismarineSchematic(benchmark::State& bench) {
  test_support::TempDir dir;
  const std::string bytes = sponge_slab(slab());
  test_support::write_file(dir / "slab.schem", bytes);
  double ours = 0, peer = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    if (const std::string error = parse_slab(bytes); !error.empty()) {
      bench.SkipWithError(error.c_str());
      return;
    }
    ours += seconds_since(start);
    if (bench::smoke()) continue;
    const std::string ms = output_of("node '" KESTROVE_NBT_PEER_DIR "/peer.js' sponge-time '" +
                                     (dir / "slab.schem").string() + "'");
    if (ms.empty()) {
      bench.SkipWithError("prismarine-schematic did not read the file");
      return;
    }
    peer += std::atof(ms.c_str()) / 1000;
  }
  bench.counters["file_KB"] = static_cast<double>(bytes.size()) / 1e3;
  bench.counters["ours_ms"] = 1000 * ours / bench.iterations();
  if (peer > 0) {
    bench.counters["prismarine_ms"] = 1000 * peer / bench.iterations();
    bench.counters["ratio"] = ours / peer;
  }
}
BENCHMARK(BM_SpongeParseBesidePrismarineSchematic)
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

void BM_ColourMeshOfTheSlab(benchmark::State& bench) {
  const schematics::BudgetGuard detail(schematics::kMediumDetailBudget);
  auto grid = schematics::parse(sponge_slab(slab()), "schem");
  if (!grid || grid->faces != slab_faces(slab())) {
    bench.SkipWithError(grid ? "unexpected face count" : grid.error().sentence.c_str());
    return;
  }
  for (auto _ : bench) {
    auto mesh = schematics::mesh(*grid);
    if (!mesh) {
      bench.SkipWithError(mesh.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(mesh->data());
  }
  bench.counters["faces"] = static_cast<double>(grid->faces);
}
BENCHMARK(BM_ColourMeshOfTheSlab)
    ->Repetitions(bench::iterations(15))
    ->Iterations(1)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

constexpr const char* kInstance = "bench000-0000-4000-8000-000000000000";

void BM_ListFourThousandNinetySixSchematics(benchmark::State& bench) {
  test_support::TempDir dir;
  const std::size_t files = bench::sized(4096, 16);
  const std::string bytes = sponge_slab({2, 2, 2, 1});
  for (std::size_t i = 0; i < files; ++i)
    test_support::write_file(
        dir / "game" / "schematics" / ("build " + std::to_string(i) + ".schem"), bytes);
  auto state = state::AppState::create(dir / "data");
  if (!state || !(*state)->update_db_blocking([&](state::Database& db) {
        db.instances = {{.id = kInstance, .name = "Bench", .game_dir = (dir / "game").string()}};
      })) {
    bench.SkipWithError("no state");
    return;
  }
  for (auto _ : bench) {
    auto listed = test_support::run_task(schematics::schematic_list(**state, kInstance));
    if (!listed || listed->at("items").as_array().size() != files) {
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

void BM_PreciseBakeOfSixtyFourBlockStates(benchmark::State& bench) {
  test_support::TempDir dir;
  test_support::write_client_jar(dir / "client.jar", cube_count());
  std::filesystem::create_directories(dir / "game");
  const schematics::Grid grid = cube_row();
  for (auto _ : bench) {
    if (const std::string error = bake_cubes(dir.path(), grid); !error.empty()) {
      bench.SkipWithError(error.c_str());
      return;
    }
  }
}
BENCHMARK(BM_PreciseBakeOfSixtyFourBlockStates)
    ->Repetitions(bench::iterations(15))
    ->Iterations(1)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// This program run anew on one piece of work: the peak memory (KiB) the
// child reports for its own address space, or -1.
long child_peak_kib(const std::string& work, const fs::path& file) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string out = output_of("'" + self.string() + "' " + work + " '" + file.string() + "'");
  const auto at = out.find("peak_kib ");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 9);
}

void BM_PeakMemory(benchmark::State& bench) {
  test_support::TempDir dir;
  test_support::write_file(dir / "slab.schem", sponge_slab(slab()));
  for (auto _ : bench) {
    for (const Work& work : kWork) {
      const long kib = child_peak_kib(work.name, dir / "slab.schem");
      if (kib < 0) {
        bench.SkipWithError((std::string(work.name) + " failed").c_str());
        return;
      }
      bench.counters[std::string(work.name) + "_peak_MB"] = kib / 1024.0;
    }
  }
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

long peak_kib() {
  const std::string status = test_support::read_file("/proc/self/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    if (const Work* work = work_named(argv[1])) {
      const std::string error = work->run(test_support::read_file(argv[2]));
      if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
      std::printf("peak_kib %ld\n", peak_kib());
      return error.empty() ? 0 : 1;
    }
  }
  return bench::benchmark_main(argc, argv);
}
