// Transfer speed against the loopback HTTPS fake, side by side with the curl
// command-line tool fetching the same file in the same run, and SHA-1 speed.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF -DKESTROVE_BENCH=ON
//   cmake --build build/bench --target net_bench && build/bench/bench/net_bench
//
// Files go to the system's temporary folder. Every finished transfer is
// flushed to the disk before it replaces its target, which curl does not do;
// TMPDIR=/dev/shm compares the transfers alone.
//
// Targets: single stream >= 0.9 of curl; segmented client jar with a per-
// connection rate limit >= 1.5x curl's single stream; SHA-1 >= 1 GB/s.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/state/allow_list.h"
#include "core/state/app_state.h"
#include "core/state/file_hash.h"
#include "core/state/http_transport.h"
#include "core/state/service_addresses.h"
#include "core/state/transfer.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::FakeRoute;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kHashBytes = 1u << 30;
constexpr std::size_t kRatePerConnection = 64u << 20;  // bytes per second

const std::string kPlainPath = "/maven2/org/example/big/1.0/big-1.0.jar";
const std::string kJarPath = "/v1/objects/big/client.jar";
const std::string kLimitedPlainPath = "/maven2/org/example/limited/1.0/limited-1.0.jar";

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto* words = reinterpret_cast<std::uint64_t*>(bytes.data());
  for (std::size_t i = 0; i < size / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
  return bytes;
}

struct World {
  test_support::TempDir dir;
  std::unique_ptr<test_support::HttpsFake> fake;
  std::unique_ptr<test_support::TestEndpoints> endpoints;
  std::string sha1;

  World() {
    auto listed = network::allowed_hosts();
    fake = std::make_unique<test_support::HttpsFake>(
        std::vector<std::string>(listed.begin(), listed.end()));
    const std::string body = pattern(kFileBytes);
    test_support::write_file(dir / "source", body);
    sha1 = *network::file_hash(dir / "source");
    FakeRoute plain;
    plain.body = body;
    fake->route("", kPlainPath, plain);
    FakeRoute limited = plain;
    limited.bytes_per_second = kRatePerConnection;
    fake->route("", kJarPath, limited);
    fake->route("", kLimitedPlainPath, limited);
    fs::remove(dir / "source");
    endpoints = std::make_unique<test_support::TestEndpoints>(*fake);
  }
};

World& world() {
  static World instance;
  return instance;
}

http_transport::Client client() {
  HttpClientSettings settings{"Vantlock/0.6.22", 10, 120, 4};
  return *http_transport::state_client(settings);
}

std::string url(std::string_view host, const std::string& path) {
  return "https://" + std::string(host) + path;
}

void kestrove_fetch(benchmark::State& state, const std::string& address, const fs::path& target) {
  auto& w = world();
  for (auto _ : state) {
    fs::remove(target);
    auto result =
        test_support::run_task(network::download_once(client(), address, target, w.sha1, nullptr));
    if (!result) state.SkipWithError(result.error().c_str());
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void curl_tool_fetch(benchmark::State& state, const std::string& address, const fs::path& target) {
  auto& w = world();
  const std::string connect_to = "::127.0.0.1:" + std::to_string(w.fake->port());
  std::vector<std::string> args = {
      "curl",         "-sS",           "--fail",   "--http1.1",
      "--connect-to", connect_to,      "--cacert", test_support::test_ca_file().string(),
      "-o",           target.string(), address};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    fs::remove(target);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("curl failed");
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_SingleStream_Kestrove(benchmark::State& state) {
  kestrove_fetch(state, url(services::kMavenCentralHost, kPlainPath),
                 world().dir / "libraries/big.jar");
}
void BM_SingleStream_CurlTool(benchmark::State& state) {
  curl_tool_fetch(state, url(services::kMavenCentralHost, kPlainPath),
                  world().dir / "curl-big.jar");
}
void BM_RateLimited_Segmented_Kestrove(benchmark::State& state) {
  kestrove_fetch(state, url(services::kGameDownloadHost, kJarPath),
                 world().dir / "versions/big/big.jar");
}
void BM_RateLimited_CurlTool(benchmark::State& state) {
  curl_tool_fetch(state, url(services::kMavenCentralHost, kLimitedPlainPath),
                  world().dir / "curl-limited.jar");
}

void BM_Sha1_1GiB(benchmark::State& state) {
  test_support::TempDir dir;
  {
    const std::string block = pattern(64u << 20);
    std::FILE* out = std::fopen((dir / "big").c_str(), "wb");
    for (std::size_t written = 0; written < kHashBytes; written += block.size())
      std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  network::file_hash(dir / "big");  // into the page cache
  for (auto _ : state) {
    auto hash = network::file_hash(dir / "big");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHashBytes));
}

BENCHMARK(BM_SingleStream_Kestrove)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SingleStream_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RateLimited_Segmented_Kestrove)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_RateLimited_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Sha1_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Prints the ratios the targets are stated in after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) speed_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* ours, const char* theirs) {
      double a = speed_[std::string(ours) + "/iterations:5/real_time"];
      double b = speed_[std::string(theirs) + "/iterations:5/real_time"];
      if (a == 0) a = speed_[std::string(ours) + "/iterations:2/real_time"];
      if (b == 0) b = speed_[std::string(theirs) + "/iterations:2/real_time"];
      return b > 0 ? a / b : 0.0;
    };
    std::printf("single stream vs curl: %.2f (target >= 0.9)\n",
                ratio("BM_SingleStream_Kestrove", "BM_SingleStream_CurlTool"));
    std::printf(
        "segmented, %zu MiB/s per connection, vs curl single stream: %.2f (target >= 1.5)\n",
        kRatePerConnection >> 20,
        ratio("BM_RateLimited_Segmented_Kestrove", "BM_RateLimited_CurlTool"));
    std::printf("SHA-1: %.2f GB/s (target >= 1)\n",
                speed_["BM_Sha1_1GiB/iterations:3/real_time"] / 1e9);
  }

 private:
  std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
