// Save formats and world archives at size, each beside a peer on the same
// input in the same run:
// - decoding and re-encoding a 20 MB NBT document beside prismarine-nbt
//   (target: at most 0.3 times its time);
// - a ZIP export of a 300 MB save beside `zip -r -6 -q` (at most 1.1 times)
//   and its import beside `unzip -q` (at most 1.2 times);
// - the peak memory of the export and of the import, each in a process of
//   its own (under 64 MB);
// - a 1 GB save (2,000 region files) moved from tmpfs to disk beside `cp -a`
//   followed by `sha1sum` of both trees (at most 1.3 times), with the move's
//   peak memory in a process of its own (under 64 MB);
// - the world list of 500 saves with icons (median under 150 ms);
// - the map preview at span 256 over 289 full chunks (median under 200 ms),
//   with its peak memory in a process of its own (under 64 MB).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench/smoke.h"
#include "bench/timing.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "core/worlds/nbt.h"
#include "core/worlds/preview_images.h"
#include "core/worlds/world_import.h"
#include "core/worlds/world_list.h"
#include "core/worlds/world_map_preview.h"
#include "core/worlds/world_moves.h"
#include "core/worlds/zip_export.h"
#include "platform/spawn.h"
#include "tests/support/region_files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using bench::output_of;
using bench::seconds_since;

// Wall time in seconds, the start of the shell included, or -1 when the command exits with
// anything but 0. Callers test for a negative value before they form a ratio.
double timed_shell(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

// About 20 MB of chunk-like NBT: compounds of mixed values and long arrays.
std::string big_document() {
  using namespace worlds;
  // A fixed seed gives the same document in every run, so times from different runs compare the
  // same work.
  std::mt19937_64 random(7);
  List chunks{10, {}};
  // Counts the serialized chunks only. The check comes after a chunk is added, so the document
  // ends slightly above the target, not below it.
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
      // 256 longs make 2,048 random bytes, and the light array adds 2,048 equal ones, so the eight
      // sections bring a chunk to 32 KiB before its palettes.
      for (int i = 0; i < 256; ++i) data.values.push_back(static_cast<std::int64_t>(random()));
      section.entries.push_back({"palette", Tag{std::move(palette)}});
      section.entries.push_back({"data", Tag{std::move(data)}});
      section.entries.push_back({"SkyLight", Tag{ByteArray{std::string(2048, '\x0f')}}});
      sections.items.push_back(Tag{std::move(section)});
    }
    chunk.entries.push_back({"sections", Tag{std::move(sections)}});
    Tag whole{std::move(chunk)};
    std::string payload;
    // Written out just to learn its length; the tag itself is then moved into the list and
    // serialized again with the whole document.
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
  // The peer reads the document from this file, while our side decodes the copy in memory.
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
    // Added up before the comparison below, so checking the bytes is not part of our time.
    ours += seconds_since(start);
    if (again != doc) bench.SkipWithError("not byte for byte");
    // The peer prints its own figure in milliseconds, which is taken instead of timing the command
    // from here; dividing by 1000 brings it to the seconds that `ours` uses.
    const std::string ms = output_of("node '" KESTROVE_NBT_PEER_DIR "/peer.js' time '" +
                                     (dir / "big.nbt").string() + "'");
    peer += std::atof(ms.c_str()) / 1000;
  }
  bench.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
  bench.counters["ours_s"] = ours / bench.iterations();
  bench.counters["prismarine_s"] = peer / bench.iterations();
  // Both sums cover the same iterations, so the totals give the same ratio as the averages would.
  bench.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_NbtBesidePrismarine)->Iterations(bench::iterations(3))->Unit(benchmark::kMillisecond);

// A save of about 300 MB: 60 region files of 4 MiB (half random, half
// zero runs, as chunk sectors are) and 2,000 small files of 30 KB.
void make_save(const fs::path& save) {
  // Seeded with a constant, so each run archives the same bytes.
  std::mt19937_64 random(11);
  fs::create_directories(save / "region");
  fs::create_directories(save / "data");
  std::string region(4 << 20, '\0');
  for (int r = 0; r < bench::sized(60, 2); ++r) {
    // Steps through the region in blocks of 8 KiB and fills the first 4 KiB of each; the second
    // half keeps the zeros from the constructor. The buffer is reused, but every random half is
    // overwritten, so no region carries over the last one's data.
    for (std::size_t i = 0; i < region.size(); i += 8192)
      for (std::size_t j = 0; j < 4096; j += 8) {
        std::uint64_t v = random();
        std::memcpy(region.data() + i + j, &v, 8);
      }
    test_support::write_file(save / "region" / ("r." + std::to_string(r) + ".0.mca"), region);
  }
  std::string small(30'000, 'a');
  for (int f = 0; f < bench::sized(2000, 20); ++f) {
    // One byte in 64 changes, 469 of the 30,000, and the rest stays 'a', so these files compress
    // well, unlike the random halves of the regions.
    for (std::size_t i = 0; i < small.size(); i += 64) small[i] = static_cast<char>(random());
    test_support::write_file(save / "data" / ("f" + std::to_string(f) + ".dat"), small);
  }
  test_support::write_file(save / "level.dat", worlds::compress(std::string("\x0a\x00\x00\x00", 4),
                                                                worlds::Compression::gzip, 6));
}

// Runs this program anew in `mode`: its time, and the peak memory (KiB)
// that the child itself reports, counting only its own address space.
std::pair<double, long> child(const std::string& mode, const fs::path& a, const fs::path& b) {
  // The link is resolved to a real path first, because inside the shell that runs the command
  // /proc/self/exe would name another program.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto start = std::chrono::steady_clock::now();
  // The peak that the kernel keeps never falls during normal running, so measuring in this process
  // would count what earlier benchmarks and the setup had used. The time includes starting the new
  // process.
  const std::string out =
      output_of("'" + self.string() + "' " + mode + " '" + a.string() + "' '" + b.string() + "'");
  const double seconds = seconds_since(start);
  // main prints this line once the work returns, so a child that dies earlier leaves none and
  // yields -1. The 9 is the length of "peak_kib ", which puts atol on the number.
  const auto at = out.find("peak_kib ");
  if (at == std::string::npos) return {-1, 0};
  return {seconds, std::atol(out.c_str() + at + 9)};
}

void BM_ZipExportAndImportBesideZipAndUnzip(benchmark::State& bench) {
  test_support::TempDir dir;
  // The save is built once and only read afterwards. The sync that follows writes it out before
  // timing starts, so its write-back does not slow the first tool.
  make_save(dir / "World");
  ::sync();
  for (auto _ : bench) {
    // Every output of the last iteration goes, so both packers create their archive and both
    // unpackers fill an empty directory. zip in particular would update an existing peer.zip
    // instead of starting anew.
    fs::remove_all(dir / "ours.zip");
    fs::remove_all(dir / "peer.zip");
    fs::remove_all(dir / "game");
    fs::remove_all(dir / "unzipped");
    auto [export_s, export_kib] = child("export", dir / "World", dir / "ours.zip");
    // Run from the parent directory so that the entry names start with World/ and not with the
    // path of the temporary directory.
    const double zip_s =
        timed_shell("cd '" + dir.path().string() + "' && zip -r -6 -q peer.zip World");
    fs::create_directories(dir / "game");
    // Made before the sync below, which also flushes the two new archives, so that writing them
    // back does not fall into the import's time.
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
    // The child reports KiB, so this divides by 1024: 65,536 KiB shows as 64. The size of the save
    // below is in units of a million bytes.
    bench.counters["export_peak_MB"] = export_kib / 1024.0;
    bench.counters["import_peak_MB"] = import_kib / 1024.0;
    bench.counters["save_MB"] = 0;
    // Summed from the files on disk, so it also holds for a smoke run. At full size the regions
    // give 60 × 4 MiB, about 252 MB, and the small files 60 MB.
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "World"))
      if (entry.is_regular_file()) total += entry.file_size();
    bench.counters["save_MB"] = total / 1e6;
  }
}
BENCHMARK(BM_ZipExportAndImportBesideZipAndUnzip)
    ->Iterations(bench::iterations(1))
    ->Unit(benchmark::kSecond);

// Has to be the same id in one_instance and in the calls that look the instance up,
// list_worlds_now and move_world_now.
constexpr const char* kBenchInstance = "bench-instance";

// A state whose one instance plays in `game_dir`.
std::shared_ptr<state::AppState> one_instance(const fs::path& data_dir, const fs::path& game_dir) {
  // Gives null when either the state cannot be created or the instance cannot be stored; callers
  // check for that before use. The assignment below replaces the whole instance list, so exactly
  // one remains.
  auto state = state::AppState::create(data_dir);
  if (!state) return nullptr;
  state::Instance instance;
  instance.id = kBenchInstance;
  instance.name = "Bench";
  instance.game_dir = game_dir.string();
  if (!(*state)->update_db_blocking([&](state::Database& db) { db.instances = {instance}; }))
    return nullptr;
  return *state;
}

// Runs a tool through the spawn layer and waits for it; whether it succeeded.
bool run_tool(const std::string& program, std::vector<std::string> arguments,
              const fs::path& working_dir = {}) {
  // Arguments go over as a list with no shell between, so thousands of paths need no quoting.
  platform::SpawnRequest request;
  request.program = program;
  request.arguments = std::move(arguments);
  request.working_dir = working_dir;
  // sha1sum prints one line for each file, thousands in all, and nobody reads them.
  request.standard_output = platform::StandardStream::null();
  auto started = platform::spawn(request);
  if (!started) return false;
  auto status = platform::reap(started->pid);
  // A tool ended by a signal has no exit status, so WIFEXITED is asked first and such an end
  // counts as failure.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The regular files below `root`, as sha1sum takes them.
std::vector<std::string> files_below(const fs::path& root) {
  // Directories are left out because sha1sum exits with an error when given one, which would fail
  // the whole peer run.
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  return files;
}

// About 1 GB: 2,000 region files of 512 KiB, half random and half zeros.
void make_big_save(const fs::path& save) {
  std::mt19937_64 random(13);
  fs::create_directories(save / "region");
  // 512 KiB, or 64 blocks of 8 KiB with random first halves. 2,000 such files come to
  // 1,048,576,000 bytes.
  std::string region(512 << 10, '\0');
  for (int r = 0; r < bench::sized(2000, 4); ++r) {
    for (std::size_t i = 0; i < region.size(); i += 8192)
      for (std::size_t j = 0; j < 4096; j += 8) {
        std::uint64_t v = random();
        std::memcpy(region.data() + i + j, &v, 8);
      }
    test_support::write_file(save / "region" / ("r." + std::to_string(r) + ".0.mca"), region);
  }
  test_support::write_file(save / "level.dat", worlds::compress(std::string("\x0a\x00\x00\x00", 4),
                                                                worlds::Compression::gzip, 6));
}

void BM_MoveAcrossFileSystemsBesideCopyAndSha1sum(benchmark::State& bench) {
  struct stat shm {};
  // The benchmark needs a tmpfs mount as its source, so it is skipped where this directory is
  // absent.
  if (::stat("/dev/shm", &shm) != 0) {
    bench.SkipWithError("no /dev/shm");
    return;
  }
  // `volume` lives on tmpfs and `disk` in the default temporary directory; the two must be
  // different file systems, or a plain rename could do the move.
  test_support::TempDir volume(fs::path("/dev/shm")), disk;
  for (auto _ : bench) {
    const fs::path game = volume / "game";
    fs::remove_all(game);
    fs::remove_all(disk / "ours");
    fs::remove_all(disk / "peer");
    // Built inside the loop because the move takes the save away from its source.
    make_big_save(game / "saves" / "World");
    fs::create_directories(disk / "ours");
    ::sync();
    auto [move_s, move_kib] = child("move", game, disk / "ours");
    // Looks for the result as well as the time, since the child prints its peak, and so gets a
    // time of 0 or more, even when its work returned an error.
    if (move_s < 0 || !fs::exists(disk / "ours" / "World" / "level.dat")) {
      bench.SkipWithError("the move failed");
      return;
    }
    // The peer needs the source again. The seed is fixed inside make_big_save, so it copies the
    // very bytes that the move had.
    make_big_save(game / "saves" / "World");
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    // disk/peer does not exist at this point, so cp makes it the copy of World itself instead of
    // putting a World directory inside it.
    bool peer =
        run_tool("cp", {"-a", (game / "saves" / "World").string(), (disk / "peer").string()});
    // Both trees are hashed in one call: 2,001 files on each side at full size, 4,002 paths
    // together. Listing them counts towards the peer's time.
    std::vector<std::string> both = files_below(game / "saves" / "World");
    for (auto& file : files_below(disk / "peer")) both.push_back(std::move(file));
    peer = peer && run_tool("sha1sum", both);
    const double peer_s = seconds_since(start);
    if (!peer) {
      bench.SkipWithError("cp or sha1sum failed");
      return;
    }
    bench.counters["move_s"] = move_s;
    bench.counters["cp_sha1sum_s"] = peer_s;
    bench.counters["ratio"] = move_s / peer_s;
    bench.counters["move_peak_MB"] = move_kib / 1024.0;
  }
}
BENCHMARK(BM_MoveAcrossFileSystemsBesideCopyAndSha1sum)
    ->Iterations(bench::iterations(1))
    ->Unit(benchmark::kSecond);

// 500 saves, each with a level.dat of 40 rules and a 64 × 64 icon.
void make_saves(const fs::path& saves) {
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  // Encoded once and written to every save, so setup does not repeat the work. A failed encoding
  // leaves an empty icon file.
  const std::string icon = worlds::encode(64, 64, rgba).value_or("");
  for (int s = 0; s < bench::sized(500, 5); ++s) {
    using namespace worlds;
    Compound rules;
    for (int r = 0; r < 40; ++r)
      rules.entries.push_back({"rule" + std::to_string(r), Tag{String{r % 2 ? "true" : "3"}}});
    Compound data;
    data.entries.push_back({"LevelName", Tag{String{"World " + std::to_string(s)}}});
    // Each save gets its own time, one millisecond after the last, so no two tie if they are
    // ordered by it.
    data.entries.push_back({"LastPlayed", Tag{std::int64_t{1'700'000'000'000} + s}});
    data.entries.push_back({"allowCommands", Tag{std::int8_t{1}}});
    data.entries.push_back({"GameRules", Tag{std::move(rules)}});
    Compound root;
    root.entries.push_back({"Data", Tag{std::move(data)}});
    const fs::path save = saves / ("World " + std::to_string(s));
    test_support::write_file(save / "level.dat",
                             compress(document("", Tag{std::move(root)}), Compression::gzip, 6));
    test_support::write_file(save / "icon.png", icon);
  }
}

void BM_ListFiveHundredSaves(benchmark::State& bench) {
  test_support::TempDir dir;
  // The saves go below "game" because that is the directory the instance is given next.
  make_saves(dir / "game" / "saves");
  auto state = one_instance(dir / "data", dir / "game");
  if (!state) {
    bench.SkipWithError("no state");
    return;
  }
  for (auto _ : bench) {
    auto listed = worlds::list_worlds_now(*state, kBenchInstance);
    // A listing that dropped saves would look faster than it is, so the count must match what
    // make_saves wrote: 500, or 5 in a smoke run.
    if (!listed || listed->as_array().size() != static_cast<std::size_t>(bench::sized(500, 5))) {
      bench.SkipWithError("the listing failed");
      return;
    }
  }
}
// The median is taken over repetitions, not iterations, so each listing is a repetition of its own
// with a single iteration.
BENCHMARK(BM_ListFiveHundredSaves)
    ->Repetitions(bench::iterations(15))
    ->Iterations(1)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// 17 × 17 chunks of the 1.18 layout: 24 sections from y -64, the lower
// twelve of 16 states (4 bits an index), the upper twelve air.
int map_side() {
  return bench::sized(17, 2);
}

void make_map_save(const fs::path& save) {
  using namespace worlds;
  std::mt19937_64 random(17);
  std::vector<test_support::RegionChunk> chunks;
  const int side = map_side();
  for (int cz = 0; cz < side; ++cz)
    for (int cx = 0; cx < side; ++cx) {
      List sections{10, {}};
      // Section s starts at block 16 × s, so -4 to 19 covers y -64 to 319. Those below 8, up to y
      // 127, get the 16 states.
      for (int s = -4; s < 20; ++s) {
        Compound states;
        List palette{10, {}};
        const int entries = s < 8 ? 16 : 1;
        for (int p = 0; p < entries; ++p) {
          Compound entry;
          entry.entries.push_back(
              {"Name", Tag{String{entries == 1 ? "minecraft:air"
                                               : "minecraft:block_" + std::to_string(p)}}});
          palette.items.push_back(Tag{std::move(entry)});
        }
        states.entries.push_back({"palette", Tag{std::move(palette)}});
        // With a single palette entry every block is that entry, so the section stores no index
        // array.
        if (entries > 1) {
          LongArray data;
          // 16 × 16 × 16 blocks at 4 bits each are 16,384 bits, which fill exactly 256 longs. All
          // 16 values of an index exist in the palette, so random bits are always valid.
          for (int i = 0; i < 256; ++i) data.values.push_back(static_cast<std::int64_t>(random()));
          states.entries.push_back({"data", Tag{std::move(data)}});
        }
        Compound section;
        section.entries.push_back({"Y", Tag{static_cast<std::int8_t>(s)}});
        section.entries.push_back({"block_states", Tag{std::move(states)}});
        sections.items.push_back(Tag{std::move(section)});
      }
      Compound root;
      root.entries.push_back({"DataVersion", Tag{std::int32_t{3465}}});
      root.entries.push_back({"sections", Tag{std::move(sections)}});
      // The slot of a chunk in its region file, 32 to a row: chunk (16, 16) lands in slot 528. A
      // side of 17 stays below 32, so one region file holds the whole map.
      chunks.push_back(
          {cx + 32 * cz, test_support::chunk_payload(document("", Tag{std::move(root)}), 2)});
    }
  test_support::write_file(save / "region" / "r.0.0.mca", test_support::region_file(chunks));
}

void BM_MapPreviewOverTwoHundredEightyNineChunks(benchmark::State& bench) {
  test_support::TempDir dir;
  make_map_save(dir / "World");
  // A span of 256 around 136 runs from block 8 to 263, which is chunk 0 to chunk 16 on each axis,
  // or 17 × 17 = 289.
  for (auto _ : bench) {
    // Not aligned to chunks, so the region touches 17 along each side.
    auto map = worlds::render_map(dir / "World", 136, 136, 256);
    // Ties the time to a full map: fewer known chunks than were written, 289 or 4 in a smoke run,
    // means that less work was timed.
    if (!map || map->at("known_chunks") != map_side() * map_side()) {
      bench.SkipWithError(map ? "not every chunk read" : map.error().c_str());
      return;
    }
  }
  // Measured once after the timed loop, so starting the child adds nothing to the time. The
  // preview ignores its second path, but main accepts a mode only with two, so the directory fills
  // the place.
  if (!bench::smoke()) {
    auto [seconds, kib] = child("preview", dir / "World", dir.path());
    bench.counters["preview_peak_MB"] = kib / 1024.0;
  }
}
BENCHMARK(BM_MapPreviewOverTwoHundredEightyNineChunks)
    ->Repetitions(bench::iterations(15))
    ->Iterations(1)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The least App that import_job's Reporter can work with: it hands out the state and drops every
// message, so nothing is delivered during the measured import. It only borrows the state, which
// must outlive it.
class QuietApp : public state::App {
 public:
  explicit QuietApp(state::AppState* state) : state_(state) {}
  state::AppState* state() const override { return state_; }

 protected:
  void deliver(std::string_view, const json::value&) const override {}

 private:
  state::AppState* state_;
};

// VmHWM of this process.
long peak_kib() {
  const std::string status = test_support::read_file("/proc/self/status");
  // Skips the six characters of the label; atol then passes over the blanks and stops at the unit.
  // 0 means that the line was not found.
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// The body of a child process; 0 is success. The paths depend on the mode: save and archive for
// export, archive and game directory for import, game directory and destination for move, save
// alone for preview. Whatever is not one of the first three modes tested runs as an import, so
// main lets only known names through.
int work(const std::string& mode, const fs::path& a, const fs::path& b) {
  if (mode == "move") {
    // Declared before the state, so the directory is destroyed after it. The child builds its own
    // state here and shares none with the parent.
    test_support::TempDir data;
    auto state = one_instance(data / "data", a);
    if (!state) return 1;
    auto moved = worlds::move_world_now(*state, kBenchInstance, "World", b.string());
    if (!moved) std::fprintf(stderr, "%s\n", moved.error().c_str());
    return moved ? 0 : 1;
  }
  if (mode == "preview") return worlds::render_map(a, 136, 136, 256) ? 0 : 1;
  if (mode == "export") {
    auto done = worlds::zip_world(a, b, b.parent_path(), "overworld", std::nullopt, nullptr, {});
    return done ? 0 : 1;
  }
  // The import is given its game directory directly, so this state needs no instance.
  test_support::TempDir data;
  auto state = state::AppState::create(data / "data");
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
  // A mode name with exactly two paths marks a child run; any other command line goes to the
  // benchmark runner with its flags intact.
  if (argc == 4 && (std::strcmp(argv[1], "export") == 0 || std::strcmp(argv[1], "import") == 0 ||
                    std::strcmp(argv[1], "move") == 0 || std::strcmp(argv[1], "preview") == 0)) {
    const int status = work(argv[1], argv[2], argv[3]);
    // Read after the work so that the peak covers all of it, and printed whatever the status,
    // since child() searches the output for this line.
    std::printf("peak_kib %ld\n", peak_kib());
    return status;
  }
  return bench::benchmark_main(argc, argv);
}
