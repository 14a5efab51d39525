// Save formats and world archives at size, each beside a peer on the same
// input in the same run:
// - decoding and re-encoding a 20 MB NBT document beside prismarine-nbt
//   (target: at most 0.3 times its time);
// - a ZIP export of a 300 MB save beside `zip -r -6 -q` (at most 1.1 times)
//   and its import beside `unzip -q` (at most 1.2 times);
// - the peak memory of the export and of the import, each in a process of
//   its own (under 64 MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench/smoke.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "core/worlds/nbt.h"
#include "core/worlds/world_import.h"
#include "core/worlds/zip_export.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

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

double timed_shell(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

// About 20 MB of chunk-like NBT: compounds of mixed values and long arrays.
std::string big_document() {
  using namespace worlds;
  std::mt19937_64 random(7);
  List chunks{10, {}};
  std::size_t size = 0;
  while (true) {
    Compound chunk;
    chunk.entries.push_back({"DataVersion", Tag{std::int32_t{3465}}});
    chunk.entries.push_back({"Status", Tag{String{"minecraft:full"}}});
    List sections{10, {}};
    for (int s = 0; s < 8; ++s) {
      Compound section;
      section.entries.push_back({"Y", Tag{static_cast<std::int8_t>(s - 4)}});
      List palette{10, {}};
      for (int p = 0; p < 12; ++p) {
        Compound entry;
        entry.entries.push_back({"Name", Tag{String{"minecraft:block_" + std::to_string(p)}}});
        palette.items.push_back(Tag{std::move(entry)});
      }
      LongArray data;
      for (int i = 0; i < 256; ++i) data.values.push_back(static_cast<std::int64_t>(random()));
      section.entries.push_back({"palette", Tag{std::move(palette)}});
      section.entries.push_back({"data", Tag{std::move(data)}});
      section.entries.push_back({"SkyLight", Tag{ByteArray{std::string(2048, '\x0f')}}});
      sections.items.push_back(Tag{std::move(section)});
    }
    chunk.entries.push_back({"sections", Tag{std::move(sections)}});
    Tag whole{std::move(chunk)};
    std::string payload;
    write(payload, whole);
    size += payload.size();
    chunks.items.push_back(std::move(whole));
    if (size >= static_cast<std::size_t>(bench::sized(20'000'000, 200'000))) break;
  }
  Compound root;
  root.entries.push_back({"chunks", Tag{std::move(chunks)}});
  return document("", Tag{std::move(root)});
}

void BM_NbtBesidePrismarine(benchmark::State& bench) {
  test_support::TempDir dir;
  const std::string doc = big_document();
  test_support::write_file(dir / "big.nbt", doc);
  double ours = 0, peer = 0;
  for (auto _ : bench) {
    auto start = std::chrono::steady_clock::now();
    auto decoded = worlds::decode_bounded(doc, 16'000'000);
    if (!decoded) {
      bench.SkipWithError(decoded.error().c_str());
      return;
    }
    std::string again = worlds::document(decoded->name, decoded->root);
    ours += seconds_since(start);
    if (again != doc) bench.SkipWithError("not byte for byte");
    const std::string ms = output_of("node '" KESTROVE_NBT_PEER_DIR "/peer.js' time '" +
                                     (dir / "big.nbt").string() + "'");
    peer += std::atof(ms.c_str()) / 1000;
  }
  bench.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
  bench.counters["ours_s"] = ours / bench.iterations();
  bench.counters["prismarine_s"] = peer / bench.iterations();
  bench.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_NbtBesidePrismarine)->Iterations(bench::iterations(3))->Unit(benchmark::kMillisecond);

// A save of about 300 MB: 60 region files of 4 MiB (half random, half
// zero runs, as chunk sectors are) and 2,000 small files of 30 KB.
void make_save(const fs::path& save) {
  std::mt19937_64 random(11);
  fs::create_directories(save / "region");
  fs::create_directories(save / "data");
  std::string region(4 << 20, '\0');
  for (int r = 0; r < bench::sized(60, 2); ++r) {
    for (std::size_t i = 0; i < region.size(); i += 8192)
      for (std::size_t j = 0; j < 4096; j += 8) {
        std::uint64_t v = random();
        std::memcpy(region.data() + i + j, &v, 8);
      }
    test_support::write_file(save / "region" / ("r." + std::to_string(r) + ".0.mca"), region);
  }
  std::string small(30'000, 'a');
  for (int f = 0; f < bench::sized(2000, 20); ++f) {
    for (std::size_t i = 0; i < small.size(); i += 64) small[i] = static_cast<char>(random());
    test_support::write_file(save / "data" / ("f" + std::to_string(f) + ".dat"), small);
  }
  test_support::write_file(save / "level.dat", worlds::compress(std::string("\x0a\x00\x00\x00", 4),
                                                                worlds::Compression::gzip, 6));
}

// Runs this program anew in `mode`: its time, and the peak memory (KiB)
// that the child itself reports, counting only its own address space.
std::pair<double, long> child(const std::string& mode, const fs::path& a, const fs::path& b) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto start = std::chrono::steady_clock::now();
  const std::string out =
      output_of("'" + self.string() + "' " + mode + " '" + a.string() + "' '" + b.string() + "'");
  const double seconds = seconds_since(start);
  const auto at = out.find("peak_kib ");
  if (at == std::string::npos) return {-1, 0};
  return {seconds, std::atol(out.c_str() + at + 9)};
}

void BM_ZipExportAndImportBesideZipAndUnzip(benchmark::State& bench) {
  test_support::TempDir dir;
  make_save(dir / "World");
  ::sync();
  for (auto _ : bench) {
    fs::remove_all(dir / "ours.zip");
    fs::remove_all(dir / "peer.zip");
    fs::remove_all(dir / "game");
    fs::remove_all(dir / "unzipped");
    auto [export_s, export_kib] = child("export", dir / "World", dir / "ours.zip");
    const double zip_s =
        timed_shell("cd '" + dir.path().string() + "' && zip -r -6 -q peer.zip World");
    fs::create_directories(dir / "game");
    fs::create_directories(dir / "unzipped");
    ::sync();
    auto [import_s, import_kib] = child("import", dir / "ours.zip", dir / "game");
    const double unzip_s = timed_shell("unzip -q '" + (dir / "ours.zip").string() + "' -d '" +
                                       (dir / "unzipped").string() + "'");
    if (export_s < 0 || import_s < 0 || zip_s < 0 || unzip_s < 0) {
      bench.SkipWithError("a run failed");
      return;
    }
    bench.counters["export_s"] = export_s;
    bench.counters["zip_s"] = zip_s;
    bench.counters["export_ratio"] = export_s / zip_s;
    bench.counters["import_s"] = import_s;
    bench.counters["unzip_s"] = unzip_s;
    bench.counters["import_ratio"] = import_s / unzip_s;
    bench.counters["export_peak_MB"] = export_kib / 1024.0;
    bench.counters["import_peak_MB"] = import_kib / 1024.0;
    bench.counters["save_MB"] = 0;
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "World"))
      if (entry.is_regular_file()) total += entry.file_size();
    bench.counters["save_MB"] = total / 1e6;
  }
}
BENCHMARK(BM_ZipExportAndImportBesideZipAndUnzip)
    ->Iterations(bench::iterations(1))
    ->Unit(benchmark::kSecond);

class QuietApp : public App {
 public:
  explicit QuietApp(AppState* state) : state_(state) {}
  AppState* state() const override { return state_; }

 protected:
  void deliver(std::string_view, const json::value&) const override {}

 private:
  AppState* state_;
};

// VmHWM of this process.
long peak_kib() {
  const std::string status = test_support::read_file("/proc/self/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

int work(const std::string& mode, const fs::path& a, const fs::path& b) {
  if (mode == "export") {
    auto done = worlds::zip_world(a, b, b.parent_path(), "overworld", std::nullopt, nullptr, {});
    return done ? 0 : 1;
  }
  test_support::TempDir data;
  auto state = AppState::create(data / "data");
  if (!state) return 1;
  QuietApp app(state->get());
  auto imported = worlds::world_import::import_job(
      jobs::Reporter(app, "bench000-0000-4000-8000-000000000000"), "bench", b, a, "",
      std::make_shared<std::atomic<bool>>(false));
  if (!imported) std::fprintf(stderr, "%s\n", imported.error().c_str());
  return imported ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::strcmp(argv[1], "export") == 0 || std::strcmp(argv[1], "import") == 0)) {
    const int status = work(argv[1], argv[2], argv[3]);
    std::printf("peak_kib %ld\n", peak_kib());
    return status;
  }
  return bench::benchmark_main(argc, argv);
}
