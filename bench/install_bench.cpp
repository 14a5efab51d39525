// The whole install of a realistic game version from a loopback fake
// (3,000 assets of 1 to 20 KB, 40 libraries, a 20 MB client jar), timed end
// to end through the core's protocol, beside aria2c fetching the same files
// with the same parallelism from the same server. Also reports the core's
// peak memory. Build with -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF
// -DKESTROVE_BENCH=ON -DCMAKE_BUILD_TYPE=Release.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/state/json.h"
#include "core/state/service_addresses.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

Run ours(const test_support::GameRelease& release) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  fs::create_directories(data);
  const json::value file = {{"settings", {{"download_threads", kThreads}}},
                            {"instances", json::array()},
                            {"format_version", 4}};
  test_support::write_file(data / "state.json", json::pretty(file));
  test_support::CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
  launch.working_dir = home.path();
  test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
  core.read_line();
  Run run;
  const auto start = Clock::now();
  const json::value request = {
      {"id", 1},
      {"command", "install_instance"},
      {"arguments", {{"name", "Bench"}, {"version", release.version}, {"loader", "vanilla"}}}};
  core.send(json::compact(request));
  while (true) {
    const std::optional<json::value> frame = core.read_frame(std::chrono::seconds(600));
    if (!frame) break;
    const json::value* payload = json::member(*frame, "payload");
    if (json::text_member(*frame, "event") == "job-progress" && payload &&
        json::bool_member(*payload, "done") == true) {
      run.seconds = seconds_since(start);
      const json::value* error = json::member(*payload, "error");
      run.ok = !error || error->is_null();
      if (!run.ok) std::fprintf(stderr, "install failed: %s\n", json::compact(*error).c_str());
      break;
    }
    if (json::text_member(*frame, "type") == "response" && json::member(*frame, "error")) {
      std::fprintf(stderr, "install refused: %s\n", json::compact(*frame).c_str());
      break;
    }
  }
  run.peak_kib = peak_kib(core.pid());
  return run;
}

Run aria2c(const test_support::GameRelease& release, std::uint16_t port) {
  test_support::TempDir home;
  std::string list;
  for (const auto& file : release.files) {
    const std::string path = file.url.substr(file.url.find('/', 8));
    list += "https://localhost:" + std::to_string(port) + path + "\n";
    list += "  out=" + path.substr(1) + "\n";
    list += "  checksum=sha-1=" + test_support::sha1_hex(file.body) + "\n";
  }
  test_support::write_file(home / "list", list);
  const std::string command =
      "aria2c -q -i '" + (home / "list").string() + "' -j " + std::to_string(kThreads) +
      " --dir='" + (home / "out").string() + "' --ca-certificate='" +
      test_support::test_ca_file().string() +
      "' --file-allocation=none --auto-file-renaming=false --allow-overwrite=true";
  Run run;
  const auto start = Clock::now();
  int status = std::system(command.c_str());
  run.seconds = seconds_since(start);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace

int main() {
  test_support::ReleaseShape shape{.version = "1.20.1",
                                   .assets = 3000,
                                   .asset_min_bytes = 1024,
                                   .asset_max_bytes = 20 * 1024,
                                   .shared_assets = 0,
                                   .libraries = 40,
                                   .library_bytes = 64 * 1024,
                                   .client_jar_bytes = 20 * 1024 * 1024};
  auto release = test_support::make_release(shape);
  std::vector<std::string> hosts = {"localhost", "www.baidu.com", "www.google.com"};
  hosts = test_support::service_hosts();
  hosts.push_back("localhost");
  test_support::HttpsFake fake(hosts);
  test_support::serve_online(fake);
  // One route per path on every host, so the core (by host name) and aria2c
  // (by localhost) reach the same bytes.
  for (const auto& file : release.files) {
    test_support::FakeRoute route;
    route.body = file.body;
    fake.route("", file.url.substr(file.url.find('/', 8)), std::move(route));
  }
  test_support::TestEndpoints endpoints(fake);

  std::size_t bytes = 0;
  for (const auto& file : release.files) bytes += file.body.size();
  std::printf("files: %zu, %.1f MB, parallelism %d\n", release.files.size(), bytes / 1e6, kThreads);

  std::vector<double> ours_times, aria_times;
  long peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    Run a = aria2c(release, fake.port());
    Run o = ours(release);
    if (!a.ok || !o.ok) {
      std::printf("round %d failed (ours %d, aria2c %d)\n", round, o.ok, a.ok);
      return 1;
    }
    std::printf("round %d: ours %.2f s (peak %ld KiB), aria2c %.2f s\n", round, o.seconds,
                o.peak_kib, a.seconds);
    ours_times.push_back(o.seconds);
    aria_times.push_back(a.seconds);
    peak = std::max(peak, o.peak_kib);
  }
  std::sort(ours_times.begin(), ours_times.end());
  std::sort(aria_times.begin(), aria_times.end());
  const double ratio = ours_times[kRounds / 2] / aria_times[kRounds / 2];
  std::printf(
      "median: ours %.2f s, aria2c %.2f s, ratio %.2f (target <= 1.10); peak memory %.1f MB "
      "(target < 100)\n",
      ours_times[kRounds / 2], aria_times[kRounds / 2], ratio, peak / 1024.0);
  return ratio <= 1.10 && peak < 100 * 1024 ? 0 : 2;
}
