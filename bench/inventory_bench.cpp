// The mod inventory of 1,000 JARs (each with fabric.mod.json and
// META-INF/mods.toml among some class files): cold, with every archive
// read, beside a python3 zipfile script that reads the same entries in the
// same run; and warm, every record served from a cache file written by
// save_cache. Peak memory of the whole run is reported as well.
//
// Cold means the JARs' pages are out of the page cache: the files are
// flushed once when written, and before each side's turn every JAR's pages
// are evicted with posix_fadvise(DONTNEED) (the whole machine's cache is
// left alone, other work shares it). `resident_kb` is what mincore still
// finds of the JARs after an eviction, the check that it took. The sides
// take turns at going first, so neither always finds the disk's own cache
// warmed by the other. The figures are medians of the rounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

// The JARs of `folder`.
std::vector<fs::path> jars_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".jar") out.push_back(entry.path());
  return out;
}

// Flushes each file, so that its pages are clean and can be evicted.
void flush_all(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
}

// The bytes of `file` that are in the page cache.
std::size_t resident_bytes(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t resident = 0;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      std::vector<unsigned char> pages((size + page - 1) / page);
      if (::mincore(map, size, pages.data()) == 0)
        for (unsigned char bit : pages) resident += (bit & 1) ? page : 0;
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return resident;
}

// Drops the files' pages from the page cache; the bytes still resident after.
std::size_t evict(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  std::size_t resident = 0;
  for (const auto& file : files) resident += resident_bytes(file);
  return resident;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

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
  std::vector<fs::path> jars;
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
    jars = jars_in(mods);
    flush_all(jars);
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
  std::vector<double> ours, script;
  std::size_t resident = 0;
  auto run_ours = [&] {
    fs::remove(content::catalog::cache_path(s.state->data_dir(), "inst"));
    resident = std::max(resident, evict(s.jars));
    auto start = std::chrono::steady_clock::now();
    auto listed = content::catalog::inventory(*s.state, "inst");
    const double seconds = seconds_since(start);
    if (!listed || listed->size() != static_cast<std::size_t>(kJars) ||
        listed->front().ids.size() != 2)
      bench.SkipWithError("inventory");
    ours.push_back(seconds);
  };
  auto run_script = [&] {
    resident = std::max(resident, evict(s.jars));
    const double python = script_seconds(s.mods, s.dir / "script.py");
    if (python <= 0) bench.SkipWithError("python3 zipfile script");
    script.push_back(python);
  };
  for (auto _ : bench) {
    // Even rounds ours first, odd rounds the script first.
    if (ours.size() % 2 == 0) {
      run_ours();
      run_script();
    } else {
      run_script();
      run_ours();
    }
    bench.SetIterationTime(ours.back());
  }
  const double a = median(ours), b = median(script);
  bench.counters["ours_ms"] = benchmark::Counter(a * 1000);
  bench.counters["python_ms"] = benchmark::Counter(b * 1000);
  bench.counters["ratio_to_python"] = benchmark::Counter(b > 0 ? a / b : 0);
  bench.counters["resident_kb"] = benchmark::Counter(static_cast<double>(resident) / 1024);
  report_memory(bench);
}
BENCHMARK(BM_InventoryColdBesidePython)
    ->UseManualTime()
    ->Iterations(bench::iterations(7))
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
