// Mod icons from a real file server (nginx on a loopback port, TLS, HTTP/2,
// started by the benchmark): one refresh of 16 icons of 16 to 200 KB with
// an empty cache, side by side in turns with curl fetching the same 16
// addresses four at a time; then the warm refresh that the cache answers,
// and the peak memory of the whole run.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF -DKESTROVE_BENCH=ON
//   cmake --build build/bench --target mod_icons_bench && build/bench/bench/mod_icons_bench
//
// Every icon of ours is sniffed, base64-encoded and written to the cache
// through an atomic write (flushed to the disk), which curl does none of.
//
// Targets: cold refresh <= 1.5x curl's time; warm refresh < 10 ms; peak
// memory < 40 MB.
//
// A refresh's peak is the growth of this process's resident set while it
// runs: the kernel's peak (VmHWM) is reset through /proc/self/clear_refs
// before it, and the resident set then (VmRSS) is subtracted from the peak
// after it. Cold and warm refreshes are measured alike; the first of each
// kind carries one-time costs (the TLS library's set-up, the first use of
// each pool thread's heap), so it is reported beside the median, and the
// target holds for the largest. The peak of the whole run (getrusage)
// follows for context: it holds the program, its libraries, the set-up and
// what the heaps keep between rounds.

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "core/content/icons/mod_icons.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kIcons = 16;
constexpr int kRounds = 7;

// A PNG head of 64 x 64 followed by filler, `size` bytes in all.
std::string icon_bytes(std::size_t size, int seed) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x40\0\0\0\x40", 24);
  bytes.reserve(size);
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(seed);
  while (bytes.size() < size) {
    state = state * 16777619u + 1;
    bytes.push_back(static_cast<char>(state >> 24));
  }
  return bytes;
}

std::vector<std::string> addresses() {
  std::vector<std::string> out;
  for (int i = 0; i < kIcons; ++i)
    out.push_back("https://" + std::string(net::kModrinthCdnHost) + "/data/p" + std::to_string(i) +
                  "/icon.png");
  return out;
}

double curl_parallel(std::uint16_t port, const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::string> args = {"curl",           "-sS",
                                   "--fail",         "--parallel",
                                   "--parallel-max", "4",
                                   "--connect-to",   "::127.0.0.1:" + std::to_string(port),
                                   "--cacert",       test_support::test_ca_file().string()};
  int i = 0;
  for (const auto& url : addresses()) {
    args.push_back("-o");
    args.push_back((folder / ("icon-" + std::to_string(i++))).string());
    args.push_back(url);
  }
  const auto start = Clock::now();
  const bool ok = bench::run_tool(args);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? seconds : -1;
}

// This process's resident set now and its peak, in KiB, from /proc/self/status.
struct Resident {
  long now_kb = -1;
  long peak_kb = -1;
};

Resident resident() {
  Resident out;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) out.now_kb = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) out.peak_kb = std::stol(line.substr(6));
  }
  return out;
}

// Sets the kernel's peak back to the resident set now.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

double refresh(state::AppState& state, std::size_t& icons) {
  std::vector<json::value> sources;
  for (const auto& url : addresses()) sources.push_back(json::value(url));
  const auto start = Clock::now();
  auto result = test_support::run_task(content::icons::mod_icons_refresh(state, sources));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  icons = result ? result->size() : 0;
  if (!result) std::fprintf(stderr, "refresh failed: %s\n", result.error().c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::take_smoke_flag(argc, argv);
  bench::require_programs({"nginx", "curl"});
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  test_support::TempDir site, data, downloads, memory_data{"/dev/shm"};
  for (int i = 0; i < kIcons; ++i)
    bench::place(site / "www", {"/data/p" + std::to_string(i) + "/icon.png"},
                 icon_bytes(16'384 + static_cast<std::size_t>(i) * 12'000, i));
  bench::NginxServer server(site / "www", {std::string(net::kModrinthCdnHost)});
  test_support::TestEndpoints endpoints(server.port());
  auto state = state::AppState::create(data / "data");
  auto memory_state = state::AppState::create(memory_data / "data");
  if (!state || !memory_state) {
    std::fprintf(stderr, "no state\n");
    return 1;
  }
  struct rusage started {};
  getrusage(RUSAGE_SELF, &started);
  // One refresh and the growth of the resident set at its peak, in MB;
  // negative when the kernel's peak cannot be reset.
  auto measured = [](state::AppState& on, std::size_t& icons, double& growth_mb) {
    const bool reset = reset_peak();
    const Resident start = resident();
    const double seconds = refresh(on, icons);
    const Resident end = resident();
    // The kernel's counts of resident pages lag per thread by a few pages, so
    // a refresh that grew nothing can read a peak just under the start.
    growth_mb = reset && start.now_kb >= 0 && end.peak_kb >= 0
                    ? static_cast<double>(std::max(0L, end.peak_kb - start.now_kb)) / 1024.0
                    : -1;
    return seconds;
  };
  if (quick) {
    std::size_t icons = 0;
    double growth = 0;
    measured(**state, icons, growth);
    return icons == kIcons ? 0 : 1;
  }

  // The cache on disk (every file flushed) and on tmpfs, in turns with curl.
  std::vector<double> cold, cold_tmpfs, theirs, warm, growth, warm_growth;
  std::size_t icons = 0;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(data / "data" / "cache" / "mod-icons");
    fs::remove_all(memory_data / "data" / "cache" / "mod-icons");
    double grown = 0;
    cold.push_back(measured(**state, icons, grown));
    growth.push_back(grown);
    if (icons != kIcons) std::fprintf(stderr, "only %zu icons\n", icons);
    cold_tmpfs.push_back(measured(**memory_state, icons, grown));
    growth.push_back(grown);
    theirs.push_back(curl_parallel(server.port(), downloads / "curl"));
    warm.push_back(measured(**state, icons, grown));
    warm_growth.push_back(grown);
  }
  const double a = bench::median(cold), t = bench::median(cold_tmpfs), b = bench::median(theirs),
               c = bench::median(warm);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const double peak_mb = usage.ru_maxrss / 1024.0;
  const double first_growth = growth.front(), first_warm_growth = warm_growth.front();
  const double most_growth = std::max(*std::max_element(growth.begin(), growth.end()),
                                      *std::max_element(warm_growth.begin(), warm_growth.end()));
  const bool growth_known =
      std::none_of(growth.begin(), growth.end(), [](double mb) { return mb < 0; }) &&
      std::none_of(warm_growth.begin(), warm_growth.end(), [](double mb) { return mb < 0; });
  const double median_growth = bench::median(growth),
               median_warm_growth = bench::median(warm_growth);
  std::printf(
      "16 icons, empty cache on disk: ours %.1f ms; on tmpfs: ours %.1f ms; curl "
      "--parallel-max 4: %.1f ms (ratios %.2f and %.2f, target <= 1.5)\n",
      a * 1000, t * 1000, b * 1000, b > 0 ? a / b : 0, b > 0 ? t / b : 0);
  std::printf("16 icons, warm cache: %.2f ms (target < 10 ms)\n", c * 1000);
  std::printf(
      "peak growth of the resident set during a refresh: cold %.1f MB the first, %.1f MB the "
      "median of %zu; warm %.1f MB the first, %.1f MB the median of %zu; %.1f MB the largest "
      "(target < 40 MB)\n",
      first_growth, median_growth, growth.size(), first_warm_growth, median_warm_growth,
      warm_growth.size(), most_growth);
  std::printf(
      "peak resident set of the whole run: %.1f MB; %.1f MB before the first refresh, %.1f MB "
      "at start\n",
      peak_mb, started.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0);
  const bool met = b > 0 && a / b <= 1.5 && c < 0.010 && growth_known && most_growth < 40;
  std::printf("%s\n", met ? "targets met" : "targets NOT met");
  return met ? 0 : 2;
}
