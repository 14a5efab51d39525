// The mod inventory of 1,000 JARs (each with fabric.mod.json and
// META-INF/mods.toml among some class files): cold, with every archive
// read, beside a python3 zipfile script that reads the same entries in the
// same run; and warm, every record served from a cache file written by
// save_cache. Peak memory of the whole run is reported as well.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/smoke.h"
#include "bench/timing.h"
#include "core/content/catalog/inventory.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using bench::seconds_since;

const int kJars = bench::sized(1000, 10);

bool write_jar(const fs::path& path, int n) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  std::vector<std::string> contents;
  contents.push_back(R"({"schemaVersion":1,"id":"mod)" + std::to_string(n) + R"(","name":"Mod )" +
                     std::to_string(n) + R"(","version":"1.0.)" + std::to_string(n) + R"("})");
  contents.push_back("modLoader=\"javafml\"\n[[mods]]\nmodId=\"mod" + std::to_string(n) +
                     "\"\ndisplayName=\"Mod " + std::to_string(n) + "\"\n");
  const char* names[] = {"fabric.mod.json", "META-INF/mods.toml"};
  for (int i = 0; i < 2; ++i) {
    zip_source_t* source = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
    if (zip_file_add(archive, names[i], source, 0) < 0) return false;
  }
  std::string klass(4096, 'c');
  for (int i = 0; i < 20; ++i) {
    zip_source_t* source = zip_source_buffer(archive, klass.data(), klass.size(), 0);
    if (zip_file_add(archive, ("a/b/C" + std::to_string(i) + ".class").c_str(), source, 0) < 0)
      return false;
  }
  return zip_close(archive) == 0;
}

constexpr const char* kScript = R"(
import json, os, sys, time, zipfile
folder = sys.argv[1]
start = time.perf_counter()
ids = []
for name in os.listdir(folder):
    if not name.endswith('.jar'):
        continue
    with zipfile.ZipFile(os.path.join(folder, name)) as jar:
        meta = json.loads(jar.read('fabric.mod.json').decode('utf-8'))
        ids.append(meta.get('id'))
        for line in jar.read('META-INF/mods.toml').decode('utf-8').split('\n'):
            key, _, value = line.strip().partition('=')
            if key.strip() == 'modId':
                ids.append(value.strip().strip('"\''))
print(time.perf_counter() - start, len(ids))
)";

double script_seconds(const fs::path& folder, const fs::path& script) {
  FILE* pipe =
      ::popen(("python3 '" + script.string() + "' '" + folder.string() + "'").c_str(), "r");
  if (!pipe) return -1;
  double seconds = -1;
  int ids = 0;
  if (std::fscanf(pipe, "%lf %d", &seconds, &ids) != 2) seconds = -1;
  ::pclose(pipe);
  return seconds;
}

struct Setup {
  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  fs::path mods;
  Setup() {
    state = *state::AppState::create(dir / "data");
    const fs::path game = dir / "game";
    mods = game / "mods";
    fs::create_directories(mods);
    for (int i = 0; i < kJars; ++i) write_jar(mods / ("mod" + std::to_string(i) + ".jar"), i);
    (void)state->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = "inst", .name = "Big", .game_dir = game.string(), .managed = true}};
    });
    test_support::write_file(dir / "script.py", kScript);
  }
};

Setup& setup() {
  static Setup shared;
  return shared;
}

void report_memory(benchmark::State& bench) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  bench.counters["peak_mb"] = benchmark::Counter(static_cast<double>(usage.ru_maxrss) / 1024);
}

void BM_InventoryColdBesidePython(benchmark::State& bench) {
  Setup& s = setup();
  double ours = 0, script = 0;
  for (auto _ : bench) {
    fs::remove(content::catalog::cache_path(s.state->data_dir(), "inst"));
    auto start = std::chrono::steady_clock::now();
    auto listed = content::catalog::inventory(*s.state, "inst");
    const double seconds = seconds_since(start);
    if (!listed || listed->size() != static_cast<std::size_t>(kJars) ||
        listed->front().ids.size() != 2)
      bench.SkipWithError("inventory");
    const double python = script_seconds(s.mods, s.dir / "script.py");
    if (python <= 0) bench.SkipWithError("python3 zipfile script");
    bench.SetIterationTime(seconds);
    ours += seconds;
    script += python;
  }
  bench.counters["ours_ms"] = benchmark::Counter(ours * 1000 / bench.iterations());
  bench.counters["python_ms"] = benchmark::Counter(script * 1000 / bench.iterations());
  bench.counters["ratio_to_python"] = benchmark::Counter(ours / script);
  report_memory(bench);
}
BENCHMARK(BM_InventoryColdBesidePython)
    ->UseManualTime()
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

void BM_InventoryWarm(benchmark::State& bench) {
  Setup& s = setup();
  auto listed = content::catalog::inventory(*s.state, "inst");
  if (!listed || !content::catalog::save_cache(s.state->data_dir(), "inst", *listed)) {
    bench.SkipWithError("cache");
    return;
  }
  for (auto _ : bench) {
    auto again = content::catalog::inventory(*s.state, "inst");
    if (!again || again->size() != static_cast<std::size_t>(kJars))
      bench.SkipWithError("inventory");
    benchmark::DoNotOptimize(again);
  }
  report_memory(bench);
}
BENCHMARK(BM_InventoryWarm)->Iterations(bench::iterations(20))->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVE_BENCH_MAIN();
