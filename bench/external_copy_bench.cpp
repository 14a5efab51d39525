// The copy of a 1 GB instance from another launcher's folder (a release, its
// libraries and a save of 1,000 files of 1 MiB, in the public layout) beside
// `cp -a` of the same folder and a `sync`, in turns, on disk. Ours flushes every file and
// checks that no source file changed while it was read.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF -DKESTROVE_BENCH=ON
//   cmake --build build/bench --target external_copy_bench
//
// Target: ours at most 1.2 times the time of cp -a.
// --smoke: a few small files, one round of ours only, no timing claim.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/external_import/external_copy.h"
#include "core/worlds/external_import/external_scan.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The quick mode copies a few small files once.
std::size_t files_count() {
  return bench::smoke() ? 8 : 1000;
}
std::size_t file_bytes() {
  return bench::smoke() ? 64 << 10 : 1 << 20;
}

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::take_smoke_flag(argc, argv);
  test_support::TempDir source(fs::current_path());
  test_support::TempDir target(fs::current_path());
  const fs::path launcher = source / ".minecraft";
  write(launcher / "versions/1.20.1/1.20.1.json",
        R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main","libraries":[]})");
  write(launcher / "versions/1.20.1/1.20.1.jar", test_support::noise(file_bytes(), 0));
  for (std::size_t i = 0; i < files_count(); ++i)
    write(launcher / "saves/World/region" / ("r." + std::to_string(i) + ".mca"),
          test_support::noise(file_bytes(), i + 1));
  write(launcher / "saves/World/level.dat", "level");

  auto state = *state::AppState::create(target / "data");
  auto app = std::make_shared<state::BasicApp>(state, [](std::string_view, const json::value&) {});
  auto scanned = worlds::external_import::scan_external_core(*state, launcher.string());
  auto candidates = worlds::external_import::candidates_from(*json::member(*scanned, "items"));
  const base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  std::vector<double> ours, theirs;
  for (int round = 0; round < (quick ? 1 : 5); ++round) {
    // Each side starts with nothing of the other's (or of the setup's) left
    // to write back.
    if (!quick && !bench::run_command("sync")) return 1;
    auto start = Clock::now();
    auto copied = worlds::external_import::copy_candidates(jobs::Reporter(*app, "bench"), *state,
                                                           *candidates, "copy", cancel);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!copied) {
      std::fprintf(stderr, "ours failed: %s\n", copied.error().c_str());
      return 1;
    }
    fs::remove_all(target / "data/instances");
    if (quick) return 0;
    if (!bench::run_command("sync")) return 1;
    start = Clock::now();
    if (!bench::run_command("cp -a " + launcher.string() + " " + (target / "cp").string() +
                            " && sync"))
      return 1;
    theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    fs::remove_all(target / "cp");
    std::printf("round %d: ours %.2f s, cp -a + sync %.2f s\n", round + 1, ours.back(),
                theirs.back());
  }
  const double a = bench::median(ours), b = bench::median(theirs);
  std::printf("1 GB instance: ours %.2f s, cp -a + sync %.2f s, ratio %.2f (target <= 1.2)\n", a, b,
              a / b);
  return a / b <= 1.2 ? 0 : 2;
}
