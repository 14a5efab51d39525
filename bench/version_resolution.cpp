// Resolving a loader version through three parents with 150 libraries in all,
// and producing its list of files to fetch: once before install (no library
// on disk) and once at launch (every library present).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/smoke.h"
#include "core/base/json.h"
#include "core/game/versions/version_files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The index sets both the version and the file name, so each index gives its own path: "lib5" in
// group "org/example5" with index 5 becomes org/example5/lib5/1.5/lib5-1.5.jar.
json::value library(const std::string& group, const std::string& artifact, int index,
                    bool with_rules) {
  std::string version = "1." + std::to_string(index);
  std::string path =
      group + "/" + artifact + "/" + version + "/" + artifact + "-" + version + ".jar";
  json::value entry = {{"name", group + ":" + artifact + ":" + version},
                       {"downloads",
                        {{"artifact",
                          {{"path", path},
                           {"sha1", "0123456789abcdef0123456789abcdef01234567"},
                           {"size", 1000 + index},
                           {"url", "https://libraries.minecraft.net/" + path}}}}}};
  if (with_rules)
    entry.as_object()["rules"] = {{{"action", "allow"}},
                                  {{"action", "disallow"}, {"os", {{"name", "windows"}}}}};
  return entry;
}

// root ← mid ← loader ← modpack; 120 libraries in the root, 10 in each child.
struct Chain {
  // Both trees, versions and libraries, sit under this directory, and its path is the root handed
  // to resolve_version and libraries.
  test_support::TempDir dir;
  std::vector<fs::path> library_files;
  // The four version documents are written in either case; `installed` decides only whether the
  // library files exist as well.
  Chain(bool installed) {
    const char* ids[] = {"1.20.1", "mid", "loader", "pack"};
    // Runs on across the levels, so no child repeats a library of its parent: 0 to 119 belong to
    // the root, then 120 to 129, 130 to 139 and 140 to 149.
    int index = 0;
    for (int level = 0; level < 4; ++level) {
      json::object document = {
          {"id", ids[level]}, {"mainClass", "Main"}, {"libraries", json::array()}};
      // The root gets no inheritsFrom, which ends the chain there.
      if (level > 0) document["inheritsFrom"] = ids[level - 1];
      document["arguments"] = {
          {"game", {"--version", "${version_name}"}},
          {"jvm",
           {{{"rules", {{{"action", "allow"}, {"os", {{"arch", "x86"}}}}}}, {"value", "-Xss1M"}}}}};
      int count = level == 0 ? 120 : 10;
      for (int i = 0; i < count; ++i, ++index) {
        // Seven groups share the libraries, and every third index carries rules: 0, 3, up to 147,
        // so 50 of the 150.
        json::value entry = library("org/example" + std::to_string(index % 7),
                                    "lib" + std::to_string(index), index, index % 3 == 0);
        // A reference into `entry`, so the path has to be copied out before the entry is moved
        // into the document below.
        const json::value& artifact = entry.at("downloads").at("artifact");
        library_files.push_back(dir / "libraries" / std::string(artifact.at("path").as_string()));
        document["libraries"].as_array().push_back(std::move(entry));
      }
      fs::path file = dir / "versions" / ids[level] / (std::string(ids[level]) + ".json");
      fs::create_directories(file.parent_path());
      // The temporary stream closes at the end of the statement, so the document is flushed before
      // a benchmark reads it.
      std::ofstream(file) << json::compact(document);  // published version files are compact
    }
    if (installed)
      for (const auto& file : library_files) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "jar";
      }
  }
};

void BM_ResolveAndListFiles(benchmark::State& state) {
  // Built ahead of the loop, so writing the chain does not count towards the measured time.
  Chain chain(state.range(0) != 0);
  std::size_t files = 0;
  for (auto _ : state) {
    auto resolved = game::versions::resolve_version(chain.dir.path(), "pack");
    // The loop must be left at once after SkipWithError, hence the return.
    if (!resolved) {
      state.SkipWithError(resolved.error().c_str());
      return;
    }
    auto set = game::versions::libraries(chain.dir.path(), resolved->document);
    if (!set) {
      state.SkipWithError(set.error().c_str());
      return;
    }
    files = set->files.size();
    benchmark::DoNotOptimize(set);
  }
  state.counters["files"] = static_cast<double>(files);
}

// The two halves on their own.
void BM_ResolveOnly(benchmark::State& state) {
  // No library files are written here; the version documents are the same with or without them.
  Chain chain(false);
  for (auto _ : state)
    benchmark::DoNotOptimize(game::versions::resolve_version(chain.dir.path(), "pack"));
}

void BM_ListFilesOnly(benchmark::State& state) {
  Chain chain(state.range(0) != 0);
  // Resolved once outside the loop, which leaves only the listing in the measured time.
  auto resolved = game::versions::resolve_version(chain.dir.path(), "pack");
  for (auto _ : state)
    benchmark::DoNotOptimize(game::versions::libraries(chain.dir.path(), resolved->document));
}

}  // namespace

BENCHMARK(BM_ResolveOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFilesOnly)
    ->ArgName("libraries_on_disk")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveAndListFiles)
    ->ArgName("libraries_on_disk")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
KESTROVE_BENCH_MAIN();
