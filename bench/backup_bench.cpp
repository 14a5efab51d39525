// The backup of a 2,000-file, 200 MB world (region-like data that
// compresses) into the loopback backup service, beside `7zz a -tzip
// -mem=AES256 -mx=9` packing the same files one archive each; a second
// backup of the unchanged world; the restore beside `7zz x` of the same
// objects; and the peak memory of the process.
//
//   cmake --build build/test --target backup_bench
//   build/test/bench/backup_bench [--smoke]
//
// Beside them the same world as one stream: `tar | gzip -9 | openssl enc
// -aes-256-ctr`, and back through `openssl enc -d | gunzip`.
//
// Targets: packing at most 0.3 times the stream (and 1.2 times 7zz); the
// second backup at most 0.15 times the first with nothing uploaded;
// restore at most 2 times the stream's way back (and 1.3 times 7zz x);
// peak memory under 64 MB. The service stand-in runs in this process and
// holds every uploaded object in memory, so the peak printed includes the
// objects it keeps; the figure without them is printed beside it.
// --smoke: 20 small files, one round, no peer and no timing claim.
// --no-7zz: the stream rows alone (7zz takes minutes over the 2,000 files).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "bench/timing.h"
#include "core/base/base64.h"
#include "core/services/backup/commands.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/jobs.h"
#include "core/services/backup/objects.h"
#include "core/services/backup/remote.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "tests/support/backup_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace backup = services::backup;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Region-like bytes: runs of repeated block data with some noise between.
std::string region_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    bytes[i] = (i % 64) < 48 ? static_cast<char>((i / 4096) & 0x0f) : static_cast<char>(seed >> 24);
  }
  return bytes;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The peak memory of a child process that packs every file of `world` into
// `cache` and nothing else (no service, no stand-in holding objects), or
// with `pack` false does nothing: the difference is the core's own work.
// Answers KiB, or -1 when the packing failed.
long packing_peak_kib(const backup::Identity& identity, const fs::path& world,
                      const fs::path& cache, bool pack) {
  std::vector<backup::PackedFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(world))
    if (entry.is_regular_file())
      files.push_back({entry.path().lexically_relative(world).string(), entry.path()});
  fs::create_directories(cache);
  const pid_t child = ::fork();
  if (child == 0) {
    std::atomic<bool> cancel{false};
    const bool ok = !pack || backup::compress_files(identity, cancel, files, cache, {});
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  fs::remove_all(cache);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::take_smoke_flag(argc, argv);
  bool no_7zz = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--no-7zz") no_7zz = true;
  const std::size_t files = quick ? 20 : 2000;
  const std::size_t file_bytes = quick ? 16 << 10 : 100'000;

  test_support::TempDir temp(fs::current_path());
  const fs::path game = temp / "data" / "instances" / kId;
  const fs::path world = game / "saves" / "World";
  write(world / "level.dat",
        worlds::compress(std::string("\x0a\x00\x00\x00", 4), worlds::Compression::gzip, 6));
  for (std::size_t i = 0; i < files; ++i)
    write(world / "region" / ("r." + std::to_string(i) + ".0.mca"),
          region_bytes(file_bytes, static_cast<std::uint32_t>(i + 1)));

  // The core's own memory while packing, before anything else runs in this
  // process: the bench's world, and one of fewer files of 5 MB each.
  {
    backup::crypto::Key key;
    key.fill(0x5a);
    const backup::Identity packer = *backup::Identity::from_secret(key, std::string(64, 'b'));
    const fs::path big = temp / "big";
    const std::size_t big_files = quick ? 2 : 40;
    for (std::size_t i = 0; i < big_files; ++i)
      write(big / ("r." + std::to_string(i) + ".0.mca"),
            region_bytes(5'000'000, static_cast<std::uint32_t>(i + 7)));
    const long idle = packing_peak_kib(packer, world, temp / "scratch", false);
    const long small = packing_peak_kib(packer, world, temp / "scratch", true);
    const long large = packing_peak_kib(packer, big, temp / "scratch", true);
    fs::remove_all(big);
    std::printf(
        "packing alone, peak memory: %.1f MB for %zu files of %zu bytes, %.1f MB for "
        "%zu files of 5 MB (%.1f MB for a process that packs nothing; target <= 64)\n",
        small / 1024.0, files + 1, file_bytes, large / 1024.0, big_files, idle / 1024.0);
    if (small < 0 || large < 0) return 1;
  }

  auto state = *state::AppState::create(temp / "data");
  (void)state->update_db_blocking([&](state::Database& db) {
    db.instances = {{.id = kId, .name = "Main", .game_dir = game.string(), .managed = true}};
  });
  auto app = std::make_shared<state::BasicApp>(state, [](std::string_view, const json::value&) {});
  // Connections kept, as the real service keeps them: a fresh TLS handshake
  // for every object would time the stand-in instead of the restore.
  test_support::HttpsFake https({test_support::kBackupHost}, true, true);
  test_support::TestEndpoints endpoints(https);
  test_support::BackupFake service(https);

  backup::crypto::Key secret;
  secret.fill(0x5a);
  const backup::Identity identity = *backup::Identity::from_secret(secret, std::string(64, 'b'));
  auto registered = test_support::run_task([&]() -> boost::asio::awaitable<Result<void>> {
    KS_CO_TRY_ASSIGN(backup::Remote open, backup::Remote::open(backup::settings_url()));
    json::object body;
    body["code"] = "";
    body["device"] = identity.id;
    body["fingerprint"] = identity.fingerprint;
    body["public_key"] = base::encode(identity.pair().public_key);
    body["signature"] = identity.sign(backup::registration_text(identity.id, identity.fingerprint));
    const json::value sent(std::move(body));
    KS_CO_TRY(co_await open.post("register", sent));
    co_return Result<void>{};
  }());
  if (!registered) {
    std::fprintf(stderr, "registration failed: %s\n", registered.error().c_str());
    return 1;
  }
  const base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  auto back_up = [&] {
    return test_support::run_task(
        backup::upload_bound(app, *state, identity, kId, "World", "bench", cancel));
  };

  const long before = peak_kib();
  auto start = Clock::now();
  auto first = back_up();
  const double first_seconds = bench::seconds_since(start);
  if (!first) {
    std::fprintf(stderr, "backup failed: %s\n", first.error().c_str());
    return 1;
  }
  const std::size_t pieces = service.chunks().size();
  start = Clock::now();
  auto second = back_up();
  const double second_seconds = bench::seconds_since(start);
  if (!second || service.chunks().size() != pieces) {
    std::fprintf(stderr, "the second backup sent pieces or failed\n");
    return 1;
  }
  const std::string snapshot(service.committed().back());
  auto restore = [&]() -> double {
    start = Clock::now();
    auto restored = test_support::run_task(
        backup::restore_bound(app, *state, identity, kId, snapshot, "bench", cancel));
    const double seconds = bench::seconds_since(start);
    if (!restored) {
      std::fprintf(stderr, "restore failed: %s\n", restored.error().c_str());
      return -1;
    }
    // The restored world goes again, so the rounds do not fill the disk.
    for (const auto& entry : fs::directory_iterator(game / "saves"))
      if (entry.path().filename() != "World") fs::remove_all(entry.path());
    return seconds;
  };
  const double restore_seconds = restore();
  if (restore_seconds < 0) return 1;
  const long peak = peak_kib();
  std::uint64_t held = 0;
  const fs::path cache = temp / "data" / "backup-cache" / identity.id;
  for (const auto& entry : fs::directory_iterator(cache))
    if (entry.path().extension() == ".zip") held += entry.file_size();

  std::printf("backup of %zu files of %zu bytes\n", files + 1, file_bytes);
  std::printf("first backup (pack + upload) %.2f s; second %.2f s (%.3f of the first)\n",
              first_seconds, second_seconds, second_seconds / first_seconds);
  std::printf("restore %.2f s\n", restore_seconds);
  std::printf("peak memory %.1f MB (%.1f MB before; the stand-in holds %.1f MB of objects)\n",
              peak / 1024.0, before / 1024.0, static_cast<double>(held) / 1048576.0);
  std::fflush(stdout);
  if (quick) return 0;

  // Ours is timed packing only: the same files into a fresh cache. The
  // stream peers take turns with ours, round by round: the whole world
  // through gzip -9 and AES-256-CTR, and back.
  const std::string password = identity.password("bench");
  const std::string sealed = (temp / "peer.tar.gz.enc").string();
  auto pack = [&]() -> double {
    fs::remove_all(cache);
    start = Clock::now();
    auto repacked = back_up();
    const double seconds = bench::seconds_since(start);
    return repacked ? seconds : -1;
  };
  auto stream_pack = [&] {
    start = Clock::now();
    bench::output_of("tar -cf - -C '" + world.string() +
                     "' . | gzip -9 | openssl enc -aes-256-ctr -pbkdf2 -pass pass:" + password +
                     " -out '" + sealed + "'");
    return bench::seconds_since(start);
  };
  auto stream_unpack = [&] {
    start = Clock::now();
    bench::output_of("openssl enc -d -aes-256-ctr -pbkdf2 -pass pass:" + password + " -in '" +
                     sealed + "' | gunzip > /dev/null");
    return bench::seconds_since(start);
  };
  constexpr int kRounds = 5;
  std::vector<double> ours_packs, stream_packs, ours_restores, stream_unpacks;
  for (int round = 0; round < kRounds; ++round) {
    ours_packs.push_back(pack());
    stream_packs.push_back(stream_pack());
    ours_restores.push_back(restore());
    stream_unpacks.push_back(stream_unpack());
    if (ours_packs.back() < 0 || ours_restores.back() < 0) return 1;
  }
  const double ours_pack = bench::median(ours_packs);
  const double ours_restore = bench::median(ours_restores);
  const double stream_pack_seconds = bench::median(stream_packs);
  const double stream_unpack_seconds = bench::median(stream_unpacks);
  std::printf("\n%-34s %10s %10s %8s  (medians of %d rounds, taking turns)\n", "", "ours", "stream",
              "ratio", kRounds);
  std::printf("%-34s %9.2fs %9.2fs %8.2f  (target <= 0.30)\n", "pack / tar|gzip -9|openssl enc",
              ours_pack, stream_pack_seconds, ours_pack / stream_pack_seconds);
  std::printf("%-34s %9.2fs %9.2fs %8.2f  (target <= 2.00)\n", "restore / openssl -d|gunzip",
              ours_restore, stream_unpack_seconds, ours_restore / stream_unpack_seconds);
  std::fflush(stdout);
  if (no_7zz) return 0;

  // The peer packs the same files one archive each, then opens them again.
  const fs::path peer = temp / "peer";
  fs::create_directories(peer);
  start = Clock::now();
  for (const auto& entry : fs::recursive_directory_iterator(world)) {
    if (!entry.is_regular_file()) continue;
    const std::string out = (peer / (entry.path().filename().string() + ".zip")).string();
    bench::output_of("7zz a -tzip -mem=AES256 -mx=9 -p" + password + " '" + out + "' '" +
                     entry.path().string() + "' >/dev/null 2>&1");
  }
  const double peer_pack = bench::seconds_since(start);
  const fs::path unpacked = temp / "peer-out";
  start = Clock::now();
  for (const auto& entry : fs::directory_iterator(peer))
    bench::output_of("7zz x -y -p" + password + " -o'" + unpacked.string() + "' '" +
                     entry.path().string() + "' >/dev/null 2>&1");
  const double peer_unpack = bench::seconds_since(start);

  std::printf("\n%-34s %10s %10s %8s  (7zz once)\n", "", "ours", "7zz", "ratio");
  std::printf("%-34s %9.2fs %9.2fs %8.2f  (target <= 1.20)\n", "pack (backup with cache rebuilt)",
              ours_pack, peer_pack, ours_pack / peer_pack);
  std::printf("%-34s %9.2fs %9.2fs %8.2f  (target <= 1.30)\n", "restore / 7zz x", ours_restore,
              peer_unpack, ours_restore / peer_unpack);
  std::printf("%-34s %9.3f %10s %8s  (target <= 0.15)\n", "second backup / first",
              second_seconds / first_seconds, "-", "-");
  return 0;
}
