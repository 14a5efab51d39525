// Schematic files at size, beside a peer on the same input in the same run:
// - parsing a 128 x 64 x 128 Sponge v2 file (1,048,576 cells, a stone slab of
//   15 layers: 245,760 blocks) under the medium detail budget, beside
//   prismarine-schematic reading the same file (target: at most 0.25 times
//   its time);
// - the peak memory of that parse in a process of its own (under 160 MB).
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
#include "core/worlds/compression.h"
#include "core/worlds/nbt.h"
#include "core/worlds/schematic_grid.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace schematics = worlds::schematics;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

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

const Work kWork[] = {
    {"parse", parse_slab},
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
