// A core in the middle of a large install whose files trickle in: the other
// requests are answered within their own limits, the thread count stays at
// the event loop's and the blocking pool's, and the end of input saves and
// exits without waiting for a transfer. And a large install whose host stops
// reading for a while: the transfers go on meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer_timing.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kAssets = 3000;
constexpr int kDownloadThreads = 32;

std::size_t threads_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

class InstallUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every asset object takes about eight seconds: slow, but below the
    // ten seconds after which the low-speed rule would measure it.
    start(1000, kAssets);
  }

  // Serves a release of `assets` objects, each at `asset_pace` bytes per
  // second (0: as fast as the loopback goes), and starts the core.
  void start(std::size_t asset_pace, std::size_t assets) {
    release = test_support::make_release({.assets = assets,
                                          .asset_min_bytes = 7000,
                                          .asset_max_bytes = 8000,
                                          .shared_assets = 0,
                                          .libraries = 4,
                                          .client_jar_bytes = 32768});
    test_support::serve_online(fake);
    for (std::size_t i = 0; i < release.files.size(); ++i) {
      const auto& file = release.files[i];
      test_support::FakeRoute route;
      route.body = file.body;
      if (file.url.starts_with("https://" + std::string(net::kGameAssetHost)))
        route.bytes_per_second = asset_pace;
      test_support::serve_everywhere(fake, file.url, route, i == 0);
    }
    fs::create_directories(data_dir);
    test_support::write_file(
        data_dir / "state.json",
        json::compact(json::value{{"settings", {{"download_threads", kDownloadThreads}}},
                                  {"instances", json::array()},
                                  {"format_version", 4}}));
    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data_dir.string()},
                  {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = home.path();
    core = std::make_unique<test_support::CoreProcess>(KESTROVE_CORE_EXE, launch);
    ASSERT_TRUE(core->read_line().has_value());
  }

  // Sends a request and answers how long its response took (events in between are skipped).
  std::pair<json::value, Clock::duration> ask(int id, std::string command,
                                              json::value arguments = json::object()) {
    const auto start = Clock::now();
    EXPECT_TRUE(core->send(json::compact(
        json::value{{"id", id}, {"command", command}, {"arguments", std::move(arguments)}})));
    while (true) {
      auto frame = core->read_frame(60s);
      if (!frame) return {json::value(), Clock::now() - start};
      if (at(*frame, "type") == "response" && at(*frame, "id") == id)
        return {std::move(*frame), Clock::now() - start};
    }
  }

  // Requests for asset objects: their last path segment is the object's hash.
  std::size_t asset_requests() const {
    std::size_t count = 0;
    for (const auto& request : fake.requests()) {
      const auto name = request.path.substr(request.path.rfind('/') + 1);
      count += name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
    }
    return count;
  }

  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir home;
  fs::path data_dir = home / "data";
  test_support::GameRelease release;
  std::unique_ptr<test_support::CoreProcess> core;
};

TEST_F(InstallUnderLoad, OtherRequestsAndTheExitDoNotWaitForTransfers) {
  // Before any blocking work: the main thread, which runs the event loop, and
  // the reader. The first transfer starts the HTTP engine's one thread.
  const std::size_t idle_threads = threads_of(core->pid());
  constexpr std::size_t kEngineThreads = 1;
  ASSERT_GT(idle_threads, 0u);

  auto [job, job_time] =
      ask(1, "install_instance",
          {{"name", "Busy"}, {"version", release.version}, {"loader", "vanilla"}});
  ASSERT_TRUE(at(job, "result").is_string()) << job;
  for (int i = 0; i < 3000 && asset_requests() < kDownloadThreads; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(asset_requests(), static_cast<std::size_t>(kDownloadThreads)) << "the batch is running";

  std::atomic<bool> sampling{true};
  std::size_t most_threads = 0;
  std::thread sampler([&] {
    while (sampling.load()) {
      most_threads = std::max(most_threads, threads_of(core->pid()));
      std::this_thread::sleep_for(10ms);
    }
  });

  // Well within its own limit, and far below the eight seconds a wait for a
  // transfer (a thread, a connection) would take.
  const net::Timing limits;
  auto [versions, versions_time] = ask(2, "versions");
  EXPECT_TRUE(at(versions, "result").is_object()) << versions;
  EXPECT_LT(versions_time, std::min<Clock::duration>(limits.metadata_attempt, 4s));

  // A second install asks the connectivity probe first and answers once it is done.
  auto [second, probe_time] =
      ask(3, "install_instance",
          {{"name", "Queued"}, {"version", release.version}, {"loader", "vanilla"}});
  EXPECT_TRUE(at(second, "result").is_string()) << second;
  EXPECT_LT(probe_time, limits.reachability);

  sampling.store(false);
  sampler.join();
  EXPECT_LE(most_threads, idle_threads + kEngineThreads + base::blocking_threads())
      << "transfers hold no thread of their own, whatever download_threads says";
  EXPECT_LT(asset_requests(), kAssets) << "the install is still running";

  fs::remove(data_dir / "state.json");
  const auto closed = Clock::now();
  core->close_input();
  EXPECT_EQ(core->wait(10s), 0);
  EXPECT_LT(Clock::now() - closed, 3s);
  EXPECT_TRUE(fs::is_regular_file(data_dir / "state.json")) << "the state was saved on the way out";
}

class InstallWithAStalledHost : public InstallUnderLoad {
 protected:
  static constexpr std::size_t kFiles = 600;
  void SetUp() override {
    start(0, kFiles);
    // A pipe of one page: a host that does not read is soon felt.
    ASSERT_TRUE(core->set_output_capacity(4096));
  }
};

// The host stops reading the core's output during an install, long after
// the pipe has filled: every transfer is still made meanwhile, and once the
// host reads again the install's reports come, merged, up to the last.
TEST_F(InstallWithAStalledHost, TransfersGoOnAndTheLastReportComesWhenTheHostReadsAgain) {
  auto [job, job_time] =
      ask(1, "install_instance",
          {{"name", "Stalled"}, {"version", release.version}, {"loader", "vanilla"}});
  ASSERT_TRUE(at(job, "result").is_string()) << job;
  const json::value job_id = at(job, "result");

  // Not a frame read from here on, for as long as the transfers take.
  for (int i = 0; i < 2000 && asset_requests() < kFiles; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(asset_requests(), kFiles) << "the transfers waited for the host";

  std::vector<json::value> reports;
  for (;;) {
    auto frame = core->read_frame(60s);
    ASSERT_TRUE(frame) << "no last report: " << core->error_output();
    if (at(*frame, "event") != "job-progress" || at(*frame, "payload", "id") != job_id) continue;
    reports.push_back(at(*frame, "payload"));
    if (at(reports.back(), "done") == true) break;
  }
  EXPECT_EQ(at(reports.back(), "error"), nullptr) << reports.back();
  // The install reports every twelfth file: fewer came, as the host was away.
  EXPECT_LT(reports.size(), kFiles / 12) << "every report waited for the host";
}

}  // namespace

}  // namespace rpc
