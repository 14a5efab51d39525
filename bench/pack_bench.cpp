// Modpack downloads from a real file server (nginx on a loopback port, TLS,
// HTTP/2, started by the benchmark): 300 files of 500 KiB, six at a time,
// each verified by size, SHA-1 and SHA-512 while it streams and flushed to
// the disk before it is renamed into place, beside aria2c -j6 checking SHA-1
// over the same list, in turns, on tmpfs and on disk. Also the peak memory
// of this process.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF -DKESTROVE_BENCH=ON
//   cmake --build build/bench --target pack_bench && build/bench/bench/pack_bench
//
// Target: ours at most 1.2 times aria2c's time; peak memory under 80 MB.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "core/base/json.h"
#include "core/content/packs/file_drop_manifest.h"
#include "core/content/packs/pack_install.h"
#include "core/content/packs/pack_transfer.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "tests/support/digests.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The quick mode fetches a handful of small files.
std::size_t files_count() {
  return bench::smoke() ? 6 : 300;
}
std::size_t file_bytes() {
  // A full run moves 300 files of 512,000 bytes, 153.6 MB each way and round; the quick mode moves
  // 6 files of 4,096 bytes, 24 KiB in all.
  return bench::smoke() ? 4 * 1024 : 500 * 1024;
}

// What both contenders share: the served folder, the two media and the list of files with their
// digests. Members are destroyed in reverse order, so the endpoints and the server end before the
// folder they serve from is removed.
struct World {
  test_support::TempDir site;
  test_support::TempDir disk;
  test_support::TempDir tmpfs{"/dev/shm"};
  std::unique_ptr<bench::NginxServer> server;
  std::unique_ptr<test_support::TestEndpoints> endpoints;
  std::vector<content::packs::PackFile> files;
  std::vector<std::string> sha1s;

  World() {
    for (std::size_t i = 0; i < files_count(); ++i) {
      const std::string body = test_support::noise(file_bytes(), i + 1);
      // The same path is used on disk under `www` and in the URL: file 0 is served as
      // /data/p0/versions/1/mod-0.jar and installed as mods/mod-0.jar.
      const std::string path =
          "/data/p" + std::to_string(i) + "/versions/1/mod-" + std::to_string(i) + ".jar";
      bench::place(site / "www", {path}, body);
      content::packs::PackFile file;
      file.path = "mods/mod-" + std::to_string(i) + ".jar";
      // Both digests come from the bytes in memory, not from the placed file, so they don't depend
      // on what the server later sends.
      file.sha1 = test_support::sha1_hex(body);
      file.sha512 = test_support::sha512_hex(body);
      file.downloads = {"https://cdn.modrinth.com" + path};
      file.file_size = body.size();
      files.push_back(std::move(file));
    }
    // Started once every file is in place. It needs both names: the pack's URLs say
    // cdn.modrinth.com, while the list written for aria2c says localhost.
    server = std::make_unique<bench::NginxServer>(
        site / "www", std::vector<std::string>{"cdn.modrinth.com", "localhost"});
    // Needs the port the server got, so it can only be made after it.
    endpoints = std::make_unique<test_support::TestEndpoints>(server->port());
  }
};

// Built on the first call. main makes that call before either contender starts its clock, so
// creating and hashing the files is not timed.
World& world() {
  static World instance;
  return instance;
}

// Drops every event, so that reporting progress costs the timed transfer next to nothing.
class QuietApp : public state::App {
 public:
  state::AppState* state() const override { return nullptr; }

 protected:
  void deliver(std::string_view, const json::value&) const override {}
};

// Answers the seconds of one round, or -1 when the transfer failed. The folder is emptied before
// and after, so no round finds files of an earlier one, and the client is made before the clock
// starts.
double ours(const fs::path& medium) {
  const fs::path game = medium / "ours";
  fs::remove_all(game);
  fs::create_directories(game);
  QuietApp app;
  auto client = content::packs::pack_client();
  // Nothing sets this flag; the transfer just requires one.
  const base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  auto done = test_support::run_task(content::packs::fetch_pack_files(
      jobs::Reporter(app, "bench"), *client, game, cancel, world().files));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done) std::fprintf(stderr, "ours failed: %s\n", done.error().c_str());
  fs::remove_all(game);
  return done ? seconds : -1;
}

// Answers seconds or -1, as ours() does. Its time includes starting the shell and aria2c itself,
// but not writing the list.
double aria2c(const fs::path& medium) {
  const fs::path folder = medium / "aria2c";
  fs::remove_all(folder);
  fs::create_directories(folder / "mods");
  const fs::path list = medium / "aria2c.txt";
  {
    // The inner block closes the stream, so the list is fully written before aria2c reads it.
    std::ofstream out(list);
    const std::string base = "https://localhost:" + std::to_string(world().server->port());
    for (const auto& file : world().files) {
      const std::string path =
          file.downloads[0].substr(std::string("https://cdn.modrinth.com").size());
      // In aria2's input format, the indented lines are options of the URI above them; without the
      // indent they would be read as further downloads.
      out << base << path << "\n  checksum=sha-1=" << file.sha1 << "\n  out=" << file.path << "\n";
    }
  }
  // Six files at a time with one connection per server for each, to match the six at a time of
  // ours.
  const std::string command =
      "aria2c -q -j6 -x1 --ca-certificate=" + test_support::test_ca_file().string() +
      " --dir=" + folder.string() + " --input-file=" + list.string() +
      " --allow-overwrite=true --auto-file-renaming=false";
  const auto start = Clock::now();
  const bool ok = bench::run_command(command);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove_all(folder);
  return ok ? seconds : -1;
}

std::pair<double, double> side_by_side(const char* what, const fs::path& medium, int rounds) {
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    const double mine = ours(medium);
    const double theirs = aria2c(medium);
    // One failure gives up the whole comparison. The zeros make main use a ratio of 99, which
    // misses the target.
    if (mine < 0 || theirs < 0) return {0, 0};
    a.push_back(mine);
    b.push_back(theirs);
  }
  const double x = bench::median(a), y = bench::median(b);
  std::printf("%s: ours %.2f s, aria2c %.2f s, ratio %.2f (medians of %d)\n", what, x, y,
              y > 0 ? x / y : 0, rounds);
  return {x, y};
}

}  // namespace

int main(int argc, char** argv) {
  // The quick mode leaves before the program check and never runs aria2c; only a failed transfer
  // of ours makes it exit with 1.
  if (bench::take_smoke_flag(argc, argv)) return ours(world().tmpfs.path()) >= 0 ? 0 : 1;
  bench::require_programs({"nginx", "aria2c"});
  auto& w = world();
  std::printf("%zu files of %zu KiB from nginx on port %u (TLS)\n", files_count(),
              file_bytes() / 1024, w.server->port());
  auto [tmpfs_ours, tmpfs_aria] = side_by_side("tmpfs", w.tmpfs.path(), 5);
  auto [disk_ours, disk_aria] = side_by_side("disk (ours flushes every file)", w.disk.path(), 3);
  // Read after both media, so the peak covers every round. RUSAGE_SELF leaves out child processes
  // such as aria2c.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB: 81,920 becomes 80.0, which already misses the target.
  const double peak_mb = usage.ru_maxrss / 1024.0;
  std::printf("peak memory of this process: %.1f MB (target < 80)\n", peak_mb);
  const double ratio = tmpfs_aria > 0 ? tmpfs_ours / tmpfs_aria : 99;
  std::printf("time vs aria2c, tmpfs: %.2f (target <= 1.2); disk: %.2f\n", ratio,
              disk_aria > 0 ? disk_ours / disk_aria : 99);
  // The disk ratio is only printed. 2.75 s against 2.5 s on tmpfs is 1.1 and passes if the memory
  // does too; a missed target exits with 2.
  return ratio <= 1.2 && peak_mb < 80 ? 0 : 2;
}
